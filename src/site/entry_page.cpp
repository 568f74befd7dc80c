#include "site/entry_page.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "config/config.h"
#include "config/project_settings.h"
#include "core/comment_generation.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/kept_by_key.h"
#include "core/path.h"
#include "core/strings.h"
#include "index/changelog_order.h"
#include "index/doc_files.h"
#include "index/entry_dates.h"
#include "index/frontmatter.h"
#include "index/indexer.h"
#include "render/markdown.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "render/unavailable.h"
#include "site/calendar.h"
#include "site/doc_paths.h"
#include "site/kept_figures.h"
#include "site/not_found.h"
#include "site/page_cache.h"
#include "site/page_views.h"
#include "site/path_helpers.h"
#include "site/project_path.h"
#include "site/portal.h"
#include "site/seo.h"
#include "site/visitor.h"
#include "site/visitor_marks.h"
#include "store/projects.h"

namespace lm {

namespace {

// Every column of an entry but the plain-text copy kept for the search
// index: the page renders the file itself, and that copy is the bulk of
// the row.
constexpr const char* kEntryPageColumns =
    "id, project_id, rel_path, url_path, title, summary, tags, categories, entry_type, entry_date, content_hash, "
    "file_mtime, file_size, status, like_count, useful_count, comment_count, badge, badge_color, prev_entry_id, "
    "next_entry_id, created_at, updated_at";

struct Neighbours {
  std::string prev_url, prev_title, next_url, next_title;
};

// The older and newer update next to entry_id in the changelog order
// (date, then version, then id, newest first). The order is by date first,
// so only this entry's day and the nearest dated days on both sides can
// hold its neighbours: those rows are read and ordered, not the whole list.
// None when the read fails.
std::optional<Neighbours> FindNeighbours(Queryer& q, const std::string& prefix, int64_t project_id, int64_t entry_id,
                                         int64_t entry_date) {
  Neighbours n;
  std::string t = prefix + "entries";
  std::string scope = " WHERE project_id = ? AND status = 1 AND entry_type = 'update'";
  auto rows = q.GetAllPrepared("SELECT id, url_path, title, tags, entry_date FROM " + t + scope +
                                   " AND (entry_date = ? OR entry_date = (SELECT MAX(entry_date) FROM " + t + scope +
                                   " AND entry_date < ?) OR entry_date = (SELECT MIN(entry_date) FROM " + t + scope +
                                   " AND entry_date > ?))",
                               {project_id, entry_date, project_id, entry_date, project_id, entry_date});
  if (!rows.ok()) return std::nullopt;
  SortChangelogEntriesDesc(rows.value);
  const Rows& list = rows.value;
  for (size_t i = 0; i < list.size(); ++i) {
    if (ToInt64(list[i], "id") != entry_id) continue;
    if (i + 1 < list.size()) {
      n.prev_url = "/" + TrimLeftChars(ToString(list[i + 1], "url_path"), "/");
      n.prev_title = ToString(list[i + 1], "title");
    }
    if (i > 0) {
      n.next_url = "/" + TrimLeftChars(ToString(list[i - 1], "url_path"), "/");
      n.next_title = ToString(list[i - 1], "title");
    }
    break;
  }
  return n;
}

// The columns of the two neighbours the indexer kept on the entry row,
// joined to it by id (pe and ne), read with the entry.
constexpr const char* kNeighbourColumns[] = {"url_path", "title", "project_id", "status", "entry_type"};

const std::string& KeptNeighbourColumnsSQL() {
  static const std::string sql = [] {
    std::string out;
    for (const std::string side : {"prev", "next"})
      for (const char* c : kNeighbourColumns) out += ", " + side.substr(0, 1) + "e." + c + " AS " + side + "_kept_" + c;
    return out;
  }();
  return sql;
}

// The kept neighbours read with the entry (their columns taken out of the
// row). None when the row has none worked out, or when one named is no
// longer an active update of the project (removed since the pass); then
// the caller orders the updates itself.
std::optional<Neighbours> KeptNeighbours(int64_t project_id, Row& entry) {
  Row side[2];
  const char* names[2] = {"prev", "next"};
  for (int i = 0; i < 2; ++i)
    for (const char* c : kNeighbourColumns) {
      const std::string key = std::string(names[i]) + "_kept_" + c;
      if (auto it = entry.find(key); it != entry.end()) {
        side[i][c] = std::move(it->second);
        entry.erase(it);
      }
    }
  const int64_t ids[2] = {ToInt64(entry, "prev_entry_id"), ToInt64(entry, "next_entry_id")};
  if (ids[0] < 0 || ids[1] < 0) return std::nullopt;
  Neighbours n;
  std::string* urls[2] = {&n.prev_url, &n.next_url};
  std::string* titles[2] = {&n.prev_title, &n.next_title};
  for (int i = 0; i < 2; ++i) {
    if (ids[i] == 0) continue;
    const Row& r = side[i];
    if (ToInt64(r, "project_id") != project_id || ToInt64(r, "status") != 1 || ToString(r, "entry_type") != "update")
      return std::nullopt;
    *urls[i] = "/" + TrimLeftChars(ToString(r, "url_path"), "/");
    *titles[i] = ToString(r, "title");
  }
  return n;
}

// The entry page's columns of entry e.
const std::string& EntryColumnsOfE() {
  static const std::string sql = [] {
    std::string out;
    for (const std::string& c : Split(kEntryPageColumns, ", ")) out += (out.empty() ? "e." : ", e.") + c;
    return out;
  }();
  return sql;
}

// The columns of an approved comment c of entry e, read with the entry.
constexpr const char* kCommentColumns =
    ", c.id AS comment_id, c.nickname AS comment_nickname, c.content AS comment_content, c.created_at AS "
    "comment_created_at";

// Whether the visitor (the next argument) gave entry e this kind of mark.
std::string VisitorMarkSQL(const std::string& prefix, const char* kind) {
  return "EXISTS (SELECT 1 FROM " + prefix + "reactions r WHERE r.entry_id = e.id AND r.kind = '" + kind +
         "' AND r.visitor_key = ?)";
}

// What an entry page reads that is the same for every visitor.
struct EntryShared {
  Row entry;  // the page's columns, without the index's bookkeeping
  int64_t views = 0;
  Rows comments;  // approved, oldest first
  Neighbours neighbours;
};

// What the page reads from the database. `err`: the project or entry
// lookup failed, so the page cannot tell what to show.
struct EntryRows {
  Error err;
  std::optional<Row> project;
  std::shared_ptr<const EntryShared> shared;  // none: no such entry
  bool liked = false, useful = false;
};

// The shared part as kept, with the comment generation read before it.
struct KeptEntry {
  int64_t entry_id = 0;
  uint64_t comments = 0;
  std::shared_ptr<const EntryShared> shared;
};

// The shared parts by entry address, valid while the content generation
// (an index pass, a badge, a hidden project), the project's engagement
// generation (views, reactions, comment counts), the comment generation of
// every entry (a comment shown or taken away anywhere) and the database
// handle are those the read began in: each writer of those moves them
// after writing. Bounded by items and bytes; an entry heavier than the
// bound is read every time.
KeptFigures<KeptEntry>& KeptEntries() {
  static KeptFigures<KeptEntry> memo(16384, 32u << 20);
  return memo;
}

// A visitor's two marks on an entry, under the same generations (a
// reaction moves the project's engagement generation).
struct VisitorMarks {
  bool liked = false, useful = false;
};

KeptFigures<VisitorMarks>& KeptMarks() {
  static KeptFigures<VisitorMarks> memo(65536);
  return memo;
}

std::string MarksKey(int64_t entry_id, const std::string& visitor) {
  return std::to_string(entry_id) + '\0' + visitor;
}

// Both reaction marks of this visitor in one lookup.
Result<VisitorMarks> ReadMarks(Queryer& q, const std::string& prefix, int64_t entry_id, const std::string& visitor) {
  auto rows = q.GetAllPrepared("SELECT kind FROM " + prefix +
                                   "reactions WHERE entry_id = ? AND visitor_key = ? AND kind IN ('like', 'useful')",
                               {entry_id, visitor});
  if (!rows.ok()) return rows.err;
  VisitorMarks out;
  for (const auto& m : rows.value) {
    std::string kind = ToString(m, "kind");
    out.liked = out.liked || kind == "like";
    out.useful = out.useful || kind == "useful";
  }
  return out;
}

// This visitor's two marks on one entry, kept by entry and visitor.
Result<VisitorMarks> KeptEntryMarks(const DatabasePtr& db, int64_t project_id, int64_t entry_id,
                                    const std::string& visitor) {
  const std::string key = MarksKey(entry_id, visitor);
  if (auto marks = KeptMarks().Find(key, db)) return *marks;
  const uint64_t content = ContentGeneration(), engagement = ProjectEngagementGeneration(project_id);
  auto marks = ReadMarks(*db, db->Prefix(), entry_id, visitor);
  if (marks.ok()) KeptMarks().Put(key, marks.value, project_id, db, content, engagement);
  return marks;
}

// What an entry's shared part takes in memory, roughly.
size_t SharedBytes(const EntryShared& e) {
  auto row_bytes = [](const Row& r) {
    size_t n = 64;
    for (const auto& [k, v] : r) n += k.size() + 48 + (v.is_text() ? v.text().size() : 0);
    return n;
  };
  size_t n = sizeof(EntryShared) + row_bytes(e.entry);
  for (const Row& c : e.comments) n += row_bytes(c);
  return n + e.neighbours.prev_url.size() + e.neighbours.prev_title.size() + e.neighbours.next_url.size() +
         e.neighbours.next_title.size();
}

EntryRows ReadRows(const DatabasePtr& db, const std::string& slug, const std::string& rel, const Row* known_project,
                   const std::string& visitor) {
  EntryRows out;
  (void)EnsurePageStatsSchema();  // creates the view tables on first use
  // Each read goes to the handle, not to one held connection: on SQLite
  // that lets the reads run on the read-only connections, beside other
  // pages, instead of queueing for the single writer.
  Queryer& q = *db;
  std::string p = db->Prefix();

  if (known_project) {
    out.project = *known_project;
  } else {
    const uint64_t content = ContentGeneration();
    auto found = FindProjectBySlug(q, p, slug);
    if (!found.ok()) {
      out.err = found.err;
      return out;
    }
    if (found.value) {
      out.project = ProjectRow(*found.value);
      RememberVisibleProject(slug, *out.project, content);
    }
  }
  // A hidden project shows nothing in public, whoever calls this page.
  if (!out.project || ToInt64(*out.project, "id") <= 0 || ToInt64(*out.project, "visible") != 1) {
    out.project.reset();
    return out;
  }
  int64_t project_id = ToInt64(*out.project, "id");
  const uint64_t content = ContentGeneration(), engagement = ProjectEngagementGeneration(project_id),
                 comments_before = AnyCommentGeneration();
  const std::string key = slug + '\0' + rel;
  if (auto last = KeptEntries().Find(key, db); last && last->comments == comments_before) {
    out.shared = last->shared;
    auto marks = KeptEntryMarks(db, project_id, last->entry_id, visitor);
    if (!marks.ok()) {
      // A database that does not answer is no page; otherwise the page
      // stands without the marks, as when they are read apart.
      if (marks.err.Is(Error::kUnavailable)) out.err = marks.err;
      return out;
    }
    out.liked = marks.value.liked;
    out.useful = marks.value.useful;
    return out;
  }
  auto shared = std::make_shared<EntryShared>();
  // The entry with the views of the path the indexer gives it, this
  // visitor's two marks, the neighbours the indexer kept and its approved
  // comments, in one statement: a row per comment, the entry's columns in
  // each (entries have few comments, and the page shows them all), or one
  // row without a comment. Should that fail, the entry is read alone and
  // the rest apart, each failing on its own as before.
  const std::string view_path = normalizePageViewPath("/" + slug + "/" + rel);
  auto both = q.GetAllPrepared(
      "SELECT " + EntryColumnsOfE() + ", (SELECT s.view_count FROM " + p +
          "page_stats s WHERE s.url_path = ?) AS page_views, " + VisitorMarkSQL(p, "like") + " AS visitor_liked, " +
          VisitorMarkSQL(p, "useful") + " AS visitor_useful" + KeptNeighbourColumnsSQL() + kCommentColumns +
          " FROM " + p + "entries e LEFT JOIN " + p + "entries pe ON pe.id = e.prev_entry_id LEFT JOIN " + p +
          "entries ne ON ne.id = e.next_entry_id LEFT JOIN " + p +
          "comments c ON c.entry_id = e.id AND c.status = 'approved' WHERE e.project_id = ? AND e.rel_path = ? "
          "AND e.status = 1",
      {view_path, visitor, visitor, project_id, rel});
  const bool together = both.ok();
  Result<std::optional<Row>> entry{std::optional<Row>()};
  if (together) {
    for (Row& row : both.value) {
      if (!row["comment_id"].is_null()) {
        Row comment;
        for (const char* c : {"id", "nickname", "content", "created_at"})
          comment[c] = std::move(row[std::string("comment_") + c]);
        shared->comments.push_back(std::move(comment));
      }
      for (const char* c : {"comment_id", "comment_nickname", "comment_content", "comment_created_at"}) row.erase(c);
      if (!entry.value) entry.value = std::move(row);
    }
    std::stable_sort(shared->comments.begin(), shared->comments.end(),
                     [](const Row& a, const Row& b) { return ToInt64(a, "id") < ToInt64(b, "id"); });
  } else {
    entry.err = both.err;
  }
  // A database that did not answer in time is not asked again.
  if (!together && !both.err.Is(Error::kUnavailable))
    entry = q.GetRowPrepared("SELECT " + std::string(kEntryPageColumns) + " FROM " + p +
                                 "entries WHERE project_id = ? AND rel_path = ? AND status = 1",
                             {project_id, rel});
  if (!entry.ok()) {
    out.err = entry.err;
    return out;
  }
  if (!entry.value) return out;
  shared->entry = std::move(*entry.value);
  Row& row = shared->entry;
  int64_t entry_id = ToInt64(row, "id");

  std::string url_path = ToString(row, "url_path");
  if (!StartsWith(url_path, "/")) url_path.insert(url_path.begin(), '/');
  const std::string counted = normalizePageViewPath(url_path);
  // Kept only when every part came from the one statement.
  bool keep = together;
  if (together) {
    auto take = [&](const char* column) {
      const int64_t v = ToInt64(row, column);
      row.erase(column);
      return v;
    };
    shared->views = take("page_views");
    out.liked = take("visitor_liked") != 0;
    out.useful = take("visitor_useful") != 0;
    // A row whose path is not in the indexer's form counts under its own.
    if (counted != view_path) {
      shared->views = getPageViewCountOn(q, p, counted);
      keep = false;
    }
  } else {
    shared->views = getPageViewCountOn(q, p, counted);
    if (auto marks = ReadMarks(q, p, entry_id, visitor); marks.ok()) {
      out.liked = marks.value.liked;
      out.useful = marks.value.useful;
    }
  }
  if (!together) {
    auto comments = q.GetAllPrepared("SELECT id, nickname, content, created_at FROM " + p +
                                         "comments WHERE entry_id = ? AND status = 'approved' ORDER BY id ASC",
                                     {entry_id});
    if (comments.ok()) shared->comments = std::move(comments.value);
    if (!comments.ok() && comments.err.Is(Error::kUnavailable)) {
      out.err = comments.err;
      return out;
    }
  }
  std::optional<Neighbours> kept;
  if (together) kept = KeptNeighbours(project_id, row);
  if (!kept) {
    kept = FindNeighbours(q, p, project_id, entry_id, ToInt64(row, "entry_date"));
    if (!kept) keep = false;
  }
  shared->neighbours = kept.value_or(Neighbours{});
  // Bookkeeping of the index, not part of the page's entry.
  row.erase("prev_entry_id");
  row.erase("next_entry_id");
  if (keep) {
    const size_t bytes = SharedBytes(*shared);
    KeptEntries().Put(key, KeptEntry{entry_id, comments_before, shared}, project_id, db, content, engagement, bytes);
    KeptMarks().Put(MarksKey(entry_id, visitor), {out.liked, out.useful}, project_id, db, content, engagement);
  }
  out.shared = std::move(shared);
  return out;
}

// What a kept page needs per request: the entry's counters and this
// visitor's marks. `ok` false: no such page, or a read failed (the page
// is then made the long way).
struct EntryFigures {
  bool ok = false;
  int64_t project_id = 0, entry_id = 0;
  int64_t likes = 0, useful = 0, views = 0;
  bool liked = false, marked_useful = false;
};

// The counters already read, by page, while the content generation and
// the project's engagement generation stay where they were when the read
// began: a view, reaction or comment of that project moves the latter. A
// full memo starts over. The marks are the visitor's own, kept apart.
KeptFigures<EntryFigures>& Figures() {
  static KeptFigures<EntryFigures> memo(32768);
  return memo;
}

// One statement: the entry of a visible project, its counters and the
// view count of its path.
EntryFigures ReadFigures(const DatabasePtr& db, const std::string& slug, const std::string& rel,
                         const Row* known_project) {
  EntryFigures f;
  if (known_project && ToInt64(*known_project, "visible") != 1) return f;
  (void)EnsurePageStatsSchema();
  const std::string p = db->Prefix();
  // The indexer gives an entry the path slug + "/" + rel; the result says
  // whether the row agrees.
  const std::string view_path = normalizePageViewPath("/" + slug + "/" + rel);
  auto row = db->GetRowPrepared(
      "SELECT e.id AS id, e.project_id AS project_id, e.url_path AS url_path, e.like_count AS like_count, e.useful_count AS useful_count, "
      "(SELECT s.view_count FROM " + p + "page_stats s WHERE s.url_path = ?) AS views FROM " + p +
          "entries e JOIN " + p + "projects pr ON pr.id = e.project_id WHERE pr.slug = ? AND pr.visible = 1 AND "
          "e.rel_path = ? AND e.status = 1",
      {view_path, slug, rel});
  if (!row.ok() || !row.value) return f;
  std::string url_path = ToString(*row.value, "url_path");
  if (!StartsWith(url_path, "/")) url_path.insert(url_path.begin(), '/');
  if (normalizePageViewPath(url_path) != view_path) return f;
  f.project_id = ToInt64(*row.value, "project_id");
  f.entry_id = ToInt64(*row.value, "id");
  f.likes = ToInt64(*row.value, "like_count");
  f.useful = ToInt64(*row.value, "useful_count");
  f.views = ToInt64(*row.value, "views");
  f.ok = true;
  return f;
}

// The visitor's two marks on the entry: from their kept marks, else read
// (all of theirs at once, or this entry's alone for a visitor with many).
// False on a failed read.
bool AddVisitorMarks(const DatabasePtr& db, const std::string& visitor, EntryFigures& f) {
  auto marks = FindVisitorMarks(db, visitor);
  if (!marks) {
    auto read = ReadVisitorMarks(db, visitor);
    if (!read.ok()) return false;
    marks = std::move(read.value);
  }
  if (marks->complete) {
    f.liked = marks->Liked(f.entry_id);
    f.marked_useful = marks->Useful(f.entry_id);
    return true;
  }
  auto one = KeptEntryMarks(db, f.project_id, f.entry_id, visitor);
  if (!one.ok()) return false;
  f.liked = one.value.liked;
  f.marked_useful = one.value.useful;
  return true;
}

// Rendered bodies by file, valid while the file keeps its modification
// time and size (and the title and folder it was rendered for): an edited
// file shows at once, an unchanged one is not parsed again.
struct RenderedBody {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  std::string title, base_path, html;
};

KeptByKey<RenderedBody>& Bodies() {
  static KeptByKey<RenderedBody> cache(8192, 32u << 20);
  return cache;
}

// The rendered body of the entry's file at `abs` (resolved inside its
// project), whose status was `fi`, or an error when it cannot be read.
Result<std::string> RenderBody(const std::string& slug, const std::string& abs, const fs::FileInfo& fi,
                               const std::string& title, const std::string& base_path) {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Error("config not loaded");
  if (auto kept = Bodies().Find(abs); kept && kept->mtime_ns == fi.mtime_ns && kept->size == fi.size &&
                                     kept->title == title && kept->base_path == base_path)
    return kept->html;
  int64_t limit = cfg->document.max_file_size > 0 ? cfg->document.max_file_size : kDefaultIndexMaxFileSize;
  DocFileInfo info;
  auto text = ReadDocFile(abs, publicProjectRealFolder(slug), limit, &info);
  if (!text.ok()) return text.err;
  FrontMatter fm = ParseFrontMatter(text.value);
  std::string html = RenderMarkdownBody(StripLeadingH1IfMatch(fm.Body, title), base_path);
  if (static_cast<int64_t>(text.value.size()) == fi.size)
    Bodies().Put(abs, std::make_shared<const RenderedBody>(RenderedBody{fi.mtime_ns, fi.size, title, base_path, html}),
                 html.size());
  return html;
}

}  // namespace

void renderEntryDetail(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rel_path) {
  renderEntryDetailFor(w, r, slug, rel_path, nullptr);
}

void renderEntryDetailFor(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rel,
                          const Row* known_project) {
  // A page is never made from the row alone: without its file it is a 404,
  // and that needs no query.
  fs::FileInfo file;
  auto abs = resolvePublicDocFile(slug, rel, &file);
  if (!abs.ok()) return NotFoundHandler(w, r);
  renderEntryDetailAt(w, r, slug, rel, abs.value, known_project, &file);
}

void renderEntryDetailAt(http::Response& w, const http::Request& r, std::string_view slug_in, std::string_view rel_in,
                         const std::string& abs_path, const Row* known_project, const fs::FileInfo* resolved) {
  std::string slug(slug_in), rel(rel_in);
  const fs::FileInfo file = resolved && resolved->exists ? *resolved : fs::Stat(abs_path);
  if (!file.is_regular) return NotFoundHandler(w, r);
  DatabasePtr db = GetDB();
  if (!db) return WriteDatabaseUnavailable(w, r, "entry page", Error());

  // A kept page is the same for every visitor with the same marks; its
  // counters are filled in per request, and an edited file makes another
  // key.
  const std::string& visitor = visitorKey(r);
  std::optional<PageCacheLookup> cached;
  EntryFigures fig;
  if (PageCacheUsable(r)) {
    std::string memo_key = slug + '\0' + rel;
    if (auto kept = Figures().Find(memo_key, db)) {
      fig = std::move(*kept);
    } else {
      // Kept only when no generation moved during the read: then the
      // project's engagement generation read after it is the one the
      // figures belong to.
      uint64_t content = ContentGeneration(), site = EngagementGeneration();
      fig = ReadFigures(db, slug, rel, known_project);
      uint64_t engagement = ProjectEngagementGeneration(fig.project_id);
      if (fig.ok && ContentGeneration() == content && EngagementGeneration() == site)
        Figures().Put(memo_key, fig, fig.project_id, db, content, engagement);
    }
    if (fig.ok && !AddVisitorMarks(db, visitor, fig)) fig.ok = false;
    if (fig.ok) {
      // Its comments are part of the page: their generation is in the key.
      std::string extra = std::to_string(file.mtime_ns) + "." + std::to_string(file.size) + "." +
                          std::to_string(CommentGeneration(fig.entry_id)) + "." + (fig.liked ? "L" : "-") +
                          (fig.marked_useful ? "U" : "-");
      cached.emplace(w, r, "entry", kNoEngagement, extra);
      if (cached->Serve({fig.likes, fig.useful, fig.views})) return;
    }
  }

  EntryRows rows = ReadRows(db, slug, rel, known_project, visitor);
  if (rows.err) {
    // The settings file still tells a hidden project, database or not.
    if (ProjectHiddenInSettings(slug)) return NotFoundHandler(w, r);
    return WriteDatabaseUnavailable(w, r, "entry page", rows.err);
  }
  if (!rows.project || !rows.shared) return NotFoundHandler(w, r);
  const Row& project = *rows.project;
  const Row& entry = rows.shared->entry;

  std::string base_path = "/" + slug;
  std::string folder = path::Dir(rel);
  if (!folder.empty() && folder != ".") base_path += "/" + folder;
  std::string title = ToString(entry, "title");
  auto html = RenderBody(slug, abs_path, file, title, base_path);
  if (!html.ok()) return NotFoundHandler(w, r);

  int64_t entry_id = ToInt64(entry, "id");
  // A page that may be kept is made from what its key holds.
  const http::Request& page = cached ? cached->request() : r;
  TemplateData td = BaseTemplateDataFromRequest(page);
  td.Project = RowToJson(project);
  td.Entry = RowToJson(entry);
  td.CurrentProject = slug;
  td.Title = title;
  td.ContentHTML = std::move(html.value);
  td.LikeCount = ToInt64(entry, "like_count");
  td.UsefulCount = ToInt64(entry, "useful_count");

  std::string url_path = ToString(entry, "url_path");
  if (!StartsWith(url_path, "/")) url_path.insert(url_path.begin(), '/');
  td.ViewCount = rows.shared->views;
  td.Extra["view_path"] = normalizePageViewPath(url_path);
  td.IsLiked = rows.liked;
  td.IsUseful = rows.useful;

  Json comments = Json::array();
  for (const auto& c : rows.shared->comments) {
    Json j = RowToJson(c);
    j["created_at_display"] = formatUnixDisplay(ToInt64(c, "created_at"));
    comments.push_back(std::move(j));
  }
  td.Extra["comments"] = std::move(comments);
  td.Extra["comments_enabled"] = IsCommentsEnabled();
  // New comments wait for review: the form says so.
  td.Extra["comments_moderated"] = IsCommentAuditEnabled();
  attachSharePageFlags(td);

  int64_t entry_date = ToInt64(entry, "entry_date");
  std::string entry_type = ToString(entry, "entry_type");
  td.Extra["entry_id"] = entry_id;
  td.Extra["entry_date_display"] = FormatEntryDate(entry_date);
  if (entry_date > 100000) {
    std::string ym = formatYM(static_cast<int>(entry_date / 10000), static_cast<int>((entry_date / 100) % 100));
    td.Extra["entry_ym"] = ym;
    td.Extra["month_url"] = "/" + slug + "/?ym=" + ym;
  }
  td.Extra["entry_type"] = entry_type;
  Json cats = Json::array();
  for (auto& c : splitCategories(ToString(entry, "categories"))) cats.push_back(std::move(c));
  td.Extra["category_list"] = std::move(cats);
  std::string alias = ToString(project, "alias");
  td.Extra["project_alias"] = alias.empty() ? slug : alias;
  td.Extra["is_project_brief"] = entry_type == "project";

  const Neighbours& n = rows.shared->neighbours;
  std::string base = TrimRightChars(resolveRequestBaseURL(page), "/");
  if (!n.prev_url.empty()) {
    td.Extra["prev_url"] = n.prev_url;
    td.Extra["prev_title"] = n.prev_title;
    td.PrevDocURL = base + n.prev_url;
  }
  if (!n.next_url.empty()) {
    td.Extra["next_url"] = n.next_url;
    td.Extra["next_title"] = n.next_title;
    td.NextDocURL = base + n.next_url;
  }

  applyEntryPageSEO(td, page, &project, &entry, title, ToString(entry, "summary"));
  // Kept only when the marks are those of the key (no reaction landed in
  // between).
  if (!cached || !cached->usable() || rows.liked != fig.liked || rows.useful != fig.marked_useful)
    return RenderTemplateR(w, page, "entry.html", std::move(td));
  std::vector<int64_t> slots{td.LikeCount, td.UsefulCount, td.ViewCount};
  TemplateData probe = td;
  probe.LikeCount = PageSlotSentinel(0);
  probe.UsefulCount = PageSlotSentinel(1);
  probe.ViewCount = PageSlotSentinel(2);
  probe.Entry["like_count"] = PageSlotSentinel(0);
  probe.Entry["useful_count"] = PageSlotSentinel(1);
  RenderTemplateR(w, page, "entry.html", std::move(td));
  http::Response probe_reply;
  RenderTemplateR(probe_reply, page, "entry.html", std::move(probe));
  cached->Keep(slots, &probe_reply);
}

}  // namespace lm
