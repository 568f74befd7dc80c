#include "site/entry_page.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/path.h"
#include "core/strings.h"
#include "index/changelog_order.h"
#include "index/doc_files.h"
#include "index/entry_dates.h"
#include "index/frontmatter.h"
#include "index/indexer.h"
#include "index/markdown.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "site/calendar.h"
#include "site/doc_paths.h"
#include "site/not_found.h"
#include "site/page_views.h"
#include "site/path_helpers.h"
#include "site/portal.h"
#include "site/seo.h"
#include "site/visitor.h"

namespace lm {

namespace {

std::optional<Row> FirstRow(const DatabasePtr& db, const std::string& q, const Args& args) {
  auto row = db->GetRowPrepared(q, args);
  if (!row.ok()) return std::nullopt;
  return std::move(row.value);
}

Result<std::string> ReadEntryFile(std::string_view slug, std::string_view rel) {
  auto abs = resolvePublicDocFile(slug, rel);
  if (!abs.ok()) return abs.err;
  ConfigPtr cfg = GetConfig();
  int64_t limit = cfg && cfg->document.max_file_size > 0 ? cfg->document.max_file_size : kDefaultIndexMaxFileSize;
  return ReadDocFile(abs.value, RealPathOf(cfg->document.root), limit);
}

struct Neighbours {
  std::string prev_url, prev_title, next_url, next_title;
};

Neighbours FindNeighbours(const DatabasePtr& db, int64_t project_id, int64_t entry_id) {
  Neighbours n;
  auto rows = db->GetAllPrepared("SELECT id, url_path, title, tags, entry_date FROM " + db->Prefix() +
                                     "entries WHERE project_id = ? AND status = 1 AND entry_type = 'update'",
                                 {project_id});
  if (!rows.ok()) return n;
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

}  // namespace

void renderEntryDetail(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rel_path) {
  renderEntryDetailFor(w, r, slug, rel_path, nullptr);
}

void renderEntryDetailFor(http::Response& w, const http::Request& r, std::string_view slug_in,
                          std::string_view rel_in, const Row* known_project) {
  std::string slug(slug_in), rel(rel_in);
  DatabasePtr db = GetDB();
  if (!db) return NotFoundHandler(w, r);
  std::string p = db->Prefix();

  std::optional<Row> project;
  if (known_project) {
    project = *known_project;
  } else {
    project = FirstRow(db, "SELECT * FROM " + p + "projects WHERE slug = ?", {slug});
  }
  // A hidden project shows nothing in public, whoever calls this page.
  if (!project || ToInt64(*project, "id") <= 0 || ToInt64(*project, "visible") != 1) return NotFoundHandler(w, r);
  int64_t project_id = ToInt64(*project, "id");

  auto entry = FirstRow(db, "SELECT * FROM " + p + "entries WHERE project_id = ? AND rel_path = ? AND status = 1",
                        {project_id, rel});
  if (!entry) return NotFoundHandler(w, r);
  auto text = ReadEntryFile(slug, rel);
  if (!text.ok()) return NotFoundHandler(w, r);

  std::string base_path = "/" + slug;
  std::string folder = path::Dir(rel);
  if (!folder.empty() && folder != ".") base_path += "/" + folder;
  std::string title = ToString(*entry, "title");
  FrontMatter fm = ParseFrontMatter(text.value);
  std::string html = RenderMarkdownBody(StripLeadingH1IfMatch(fm.Body, title), base_path);

  int64_t entry_id = ToInt64(*entry, "id");
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Project = RowToJson(*project);
  td.Entry = RowToJson(*entry);
  td.CurrentProject = slug;
  td.Title = title;
  td.ContentHTML = std::move(html);
  td.LikeCount = ToInt64(*entry, "like_count");
  td.UsefulCount = ToInt64(*entry, "useful_count");

  std::string url_path = ToString(*entry, "url_path");
  if (!StartsWith(url_path, "/")) url_path.insert(url_path.begin(), '/');
  td.ViewCount = LoadPageViewCount(url_path);
  td.Extra["view_path"] = normalizePageViewPath(url_path);

  // Both reaction marks of this visitor in one lookup.
  auto marks = db->GetAllPrepared("SELECT kind FROM " + p +
                                      "reactions WHERE entry_id = ? AND visitor_key = ? AND kind IN ('like', 'useful')",
                                  {entry_id, visitorKey(r)});
  if (marks.ok()) {
    for (const auto& m : marks.value) {
      std::string kind = ToString(m, "kind");
      if (kind == "like") td.IsLiked = true;
      if (kind == "useful") td.IsUseful = true;
    }
  }

  Json comments = Json::array();
  auto rows = db->GetAllPrepared("SELECT id, nickname, content, created_at FROM " + p +
                                     "comments WHERE entry_id = ? AND status = 'approved' ORDER BY id ASC",
                                 {entry_id});
  if (rows.ok()) {
    for (const auto& c : rows.value) {
      Json j = RowToJson(c);
      j["created_at_display"] = formatUnixDisplay(ToInt64(c, "created_at"));
      comments.push_back(std::move(j));
    }
  }
  td.Extra["comments"] = std::move(comments);
  td.Extra["comments_enabled"] = IsCommentsEnabled();
  // New comments wait for review: the form says so.
  td.Extra["comments_moderated"] = IsCommentAuditEnabled();
  attachSharePageFlags(td);

  int64_t entry_date = ToInt64(*entry, "entry_date");
  std::string entry_type = ToString(*entry, "entry_type");
  td.Extra["entry_id"] = entry_id;
  td.Extra["entry_date_display"] = FormatEntryDate(entry_date);
  if (entry_date > 100000) {
    std::string ym = formatYM(static_cast<int>(entry_date / 10000), static_cast<int>((entry_date / 100) % 100));
    td.Extra["entry_ym"] = ym;
    td.Extra["month_url"] = "/" + slug + "/?ym=" + ym;
  }
  td.Extra["entry_type"] = entry_type;
  Json cats = Json::array();
  for (auto& c : splitCategories(ToString(*entry, "categories"))) cats.push_back(std::move(c));
  td.Extra["category_list"] = std::move(cats);
  std::string alias = ToString(*project, "alias");
  td.Extra["project_alias"] = alias.empty() ? slug : alias;
  td.Extra["is_project_brief"] = entry_type == "project";

  Neighbours n = FindNeighbours(db, project_id, entry_id);
  std::string base = TrimRightChars(resolveRequestBaseURL(r), "/");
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

  applyEntryPageSEO(td, r, &*project, &*entry, title, ToString(*entry, "summary"));
  RenderTemplateR(w, r, "entry.html", std::move(td));
}

}  // namespace lm
