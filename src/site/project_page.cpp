#include "site/project_page.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/content_generation.h"
#include "core/no_wait.h"
#include "core/single_flight.h"
#include "core/strings.h"
#include "index/badges.h"
#include "index/changelog_order.h"
#include "index/entry_dates.h"
#include "index/project_links.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "render/thumbs.h"
#include "render/unavailable.h"
#include "site/calendar.h"
#include "site/kept_figures.h"
#include "site/kept_for_content.h"
#include "site/page_cache.h"
#include "site/page_views.h"
#include "site/path_helpers.h"
#include "site/portal.h"
#include "site/rank.h"
#include "site/seo.h"

namespace lm {

namespace {

CalendarMarks LoadMarks(const DatabasePtr& db, int64_t project_id) {
  CalendarMarks marks;
  if (!db || project_id <= 0) return marks;
  // The dates in index order, counted here: cheaper than grouping them.
  auto days = db->GetTablePrepared("SELECT entry_date FROM " + db->Prefix() +
                                       "entries WHERE project_id = ? AND status = 1 AND entry_type = 'update' AND "
                                       "entry_date > 0 ORDER BY entry_date",
                                   {project_id});
  if (!days.ok()) return marks;
  int64_t last = 0;
  int64_t* count = nullptr;
  for (const auto& row : days.value.rows) {
    if (row.empty()) continue;
    const int64_t day = ToInt64(row[0]);
    if (!count || day != last) count = &marks[FormatEntryDate(day)];
    ++*count;
    last = day;
  }
  return marks;
}

// The listed updates as read, in changelog order, and each one's views.
struct Listed {
  Table table;
  std::vector<int64_t> views;
};

// The listed updates' view counts, read with them (joined): the joined row
// counts when its path is the one the counter writes; an update whose
// url_path is not already in that form (a leading "/", say), or every
// update when the rows were read without the join, is looked up by its
// counted path instead.
// Whether every view came with the list.
bool ResolveListedViews(Listed& listed, bool joined) {
  const Table& t = listed.table;
  const size_t url_col = t.Column("url_path");
  const size_t seen_col = joined ? t.Column("view_url_path") : std::string_view::npos;
  const size_t count_col = joined ? t.Column("view_count") : std::string_view::npos;
  std::vector<std::string> others;
  std::vector<std::string> counted(t.rows.size());
  listed.views.assign(t.rows.size(), 0);
  for (size_t i = 0; i < t.rows.size(); ++i) {
    const std::string url_path = ToString(Table::At(t.rows[i], url_col));
    counted[i] = normalizePageViewPath("/" + TrimLeftChars(url_path, "/"));
    if (counted[i].empty()) continue;
    if (!joined || counted[i] != "/" + url_path) {
      others.push_back(counted[i]);
    } else if (ToString(Table::At(t.rows[i], seen_col)) == counted[i]) {
      listed.views[i] = ToInt64(Table::At(t.rows[i], count_col));
    }
  }
  if (others.empty()) return true;
  auto found = LoadEntryViewCounts(others);
  for (size_t i = 0; i < t.rows.size(); ++i) {
    auto it = found.find(counted[i]);
    if (it != found.end()) listed.views[i] = it->second;
  }
  return false;
}

// The list's filter and order of the listed updates (entries e), with
// its arguments.
std::string ListWhere(int64_t project_id, const std::string& date, const YearMonth& ym, Args& args) {
  std::string where = " WHERE e.project_id = ? AND e.status = 1 AND e.entry_type = 'update'";
  args.emplace_back(project_id);
  if (!date.empty()) {
    // An unreadable day lists everything (and the month filter is not used).
    auto day = ParseInt64(ReplaceAll(date, "-", ""));
    if (day && *day > 0) {
      where += " AND e.entry_date = ?";
      args.emplace_back(*day);
    }
  } else if (ym.ok) {
    auto [from, to] = monthDateBounds(ym.year, ym.month);
    where += " AND e.entry_date >= ? AND e.entry_date <= ?";
    args.emplace_back(from);
    args.emplace_back(to);
  }
  where += " ORDER BY e.entry_date DESC, e.id DESC LIMIT " + std::to_string(kProjectPageEntryLimit);
  return where;
}

// The listed updates' columns, then those of their joined view row.
constexpr const char* kListColumns[] = {"id",         "title",      "summary",      "url_path",     "entry_date",
                                        "categories", "tags",       "like_count",   "useful_count", "comment_count",
                                        "badge",      "badge_color"};
constexpr const char* kListViewColumns = ", s.url_path AS view_url_path, s.view_count AS view_count";

std::string ListColumnsSQL() {
  std::string out = "SELECT ";
  for (const char* c : kListColumns) out += (out.size() > 7 ? ", e." : "e.") + std::string(c);
  return out;
}

Result<Listed> LoadUpdates(const DatabasePtr& db, int64_t project_id, const std::string& date, const YearMonth& ym) {
  if (project_id <= 0) return Listed{};
  if (!db) return Error("database not open", Error::kUnavailable);
  const std::string p = db->Prefix();
  Args args;
  const std::string where = ListWhere(project_id, date, ym, args);
  const std::string columns = ListColumnsSQL();
  (void)EnsurePageStatsSchema();
  auto table = db->GetTablePrepared(columns + kListViewColumns + " FROM " + p + "entries e LEFT JOIN " + p +
                                        "page_stats s ON " + ProjectPagePathJoinSQL("e.url_path") + where,
                                    args);
  bool joined = true;
  // A database that did not answer in time is not asked again.
  if (!table.ok() && !table.err.Is(Error::kUnavailable)) {
    // Without the views the list still stands: each counted on its own.
    LogDatabaseFailure("page views", "", table.err);
    table = db->GetTablePrepared(columns + " FROM " + p + "entries e" + where, args);
    if (!table.ok()) return table.err;
    joined = false;
  }
  if (!table.ok()) return table.err;
  Listed listed{std::move(table.value), {}};
  SortChangelogEntriesDesc(listed.table);
  ResolveListedViews(listed, joined);
  return listed;
}

// The filters of the request as the page reads them.
struct ListFilter {
  std::string date;
  YearMonth ym;
};
ListFilter FilterOf(const http::Request& r) {
  return {Trim(r.QueryValue("date")), parseYMParts(Trim(r.QueryValue("ym")))};
}

// What the page reads of its project besides the row: the listed updates
// with their views, the calendar's dates (with_dates), the project page's
// views and the path of its brief ("" when none).
struct ProjectRows {
  // Its values move into the entries when a page is first made of them.
  mutable Listed listed;
  CalendarMarks marks;
  int64_t page_views = 0;
  std::string brief_url;
  bool whole = false;  // all of it read with the one statement
  std::vector<int64_t> figures;  // ListedFigures of the list
  int64_t listed_count = 0;

  // The listed updates as the template reads them, made once: kept rows
  // then serve every render without a copy.
  const Json& Entries() const;

 private:
  struct Decorated {
    std::once_flag once;
    Json entries;
  };
  std::unique_ptr<Decorated> decorated_ = std::make_unique<Decorated>();
};

std::vector<int64_t> ListedFigures(const Listed& listed);
Json DecorateUpdates(Listed& listed);

const Json& ProjectRows::Entries() const {
  std::call_once(decorated_->once, [this] { decorated_->entries = DecorateUpdates(listed); });
  return decorated_->entries;
}

// Counts the list and its figures once it is read.
void CountListed(ProjectRows& rows) {
  rows.figures = ListedFigures(rows.listed);
  rows.listed_count = static_cast<int64_t>(rows.listed.table.rows.size());
}

// Counts the dates of a table's rows (a date column) into marks.
void CountDays(const Table& t, size_t date_col, const std::vector<size_t>& rows, CalendarMarks& marks) {
  int64_t last = 0;
  int64_t* count = nullptr;
  for (size_t i : rows) {
    const int64_t day = ToInt64(Table::At(t.rows[i], date_col));
    if (!count || day != last) count = &marks[FormatEntryDate(day)];
    ++*count;
    last = day;
  }
}

// All of it in one statement: the list, the dates and the two figures are
// parts of one result told apart by its first column. Should that fail
// (but for a database that did not answer), each is read on its own, as
// the parts fail one by one.
Result<ProjectRows> LoadProjectRows(const DatabasePtr& db, const Row& project, const ListFilter& f, bool with_dates) {
  ProjectRows out;
  const int64_t id = ToInt64(project, "id");
  const std::string view_path = normalizePageViewPath("/" + ToString(project, "slug"));
  if (id <= 0) {
    out.page_views = LoadPageViewCount(view_path);  // a project known by its folder alone
    return out;
  }
  if (!db) return Error("database not open", Error::kUnavailable);
  (void)EnsurePageStatsSchema();
  const std::string p = db->Prefix();
  Args args;
  const std::string list = ListColumnsSQL() + kListViewColumns + " FROM " + p + "entries e LEFT JOIN " + p +
                           "page_stats s ON " + ProjectPagePathJoinSQL("e.url_path") + ListWhere(id, f.date, f.ym, args);
  // The other parts' values in the list's columns, none elsewhere.
  constexpr size_t kColumns = std::size(kListColumns) + 2;
  auto part = [&](const char* name, const std::map<size_t, std::string>& at) {
    std::string q = std::string(" UNION ALL SELECT '") + name + "'";
    for (size_t c = 0; c < kColumns; ++c) q += ", " + (at.count(c) ? at.at(c) : std::string("NULL"));
    return q;
  };
  constexpr size_t kURLColumn = 3, kDateColumn = 4, kViewsColumn = kColumns - 1;
  // MySQL takes the list's own ordered, limited select in parentheses (a
  // derived table would copy its rows once more); SQLite has no such form.
  std::string q = db->Kind() == DBKind::kMySQL ? "(SELECT 'l' AS page_part, " + list.substr(7) + ")"
                                                : "SELECT 'l' AS page_part, l.* FROM (" + list + ") l";
  if (with_dates) {
    q += part("d", {{kDateColumn, "entry_date"}}) + " FROM " + p +
         "entries WHERE project_id = ? AND status = 1 AND entry_type = 'update' AND entry_date > 0";
    args.emplace_back(id);
  }
  q += part("h", {{kURLColumn, "(SELECT url_path FROM " + p +
                                   "entries WHERE project_id = ? AND status = 1 AND entry_type = 'project' ORDER BY id "
                                   "ASC LIMIT 1)"},
                  {kViewsColumn, "(SELECT view_count FROM " + p + "page_stats WHERE url_path = ?)"}});
  args.emplace_back(id);
  args.emplace_back(view_path);
  auto all = db->GetTablePrepared(q, args);
  if (!all.ok() && all.err.Is(Error::kUnavailable)) return all.err;  // not asked again
  if (!all.ok()) {
    LogDatabaseFailure("project page", "", all.err);
    auto listed = LoadUpdates(db, id, f.date, f.ym);
    if (!listed.ok()) return listed.err;
    out.listed = std::move(listed.value);
    if (with_dates) out.marks = LoadMarks(db, id);
    out.page_views = LoadPageViewCount(view_path);
    auto brief = db->GetRowPrepared("SELECT url_path FROM " + p +
                                        "entries WHERE project_id = ? AND status = 1 AND entry_type = 'project' "
                                        "ORDER BY id ASC LIMIT 1",
                                    {id});
    if (brief.ok() && brief.value) out.brief_url = "/" + TrimLeftChars(ToString(*brief.value, "url_path"), "/");
    CountListed(out);
    return out;
  }
  Table& t = all.value;
  Table& listed = out.listed.table;
  listed.columns.assign(t.columns.begin() + 1, t.columns.end());
  std::vector<size_t> days;
  for (size_t i = 0; i < t.rows.size(); ++i) {
    std::vector<Value>& row = t.rows[i];
    const std::string name = ToString(Table::At(row, 0));
    if (name == "d") {
      days.push_back(i);
    } else if (name == "h") {
      const std::string brief = ToString(Table::At(row, kURLColumn + 1));
      if (!Table::At(row, kURLColumn + 1).is_null()) out.brief_url = "/" + TrimLeftChars(brief, "/");
      if (!view_path.empty()) out.page_views = ToInt64(Table::At(row, kViewsColumn + 1));
    } else if (!row.empty()) {
      listed.rows.emplace_back(std::make_move_iterator(row.begin() + 1), std::make_move_iterator(row.end()));
    }
  }
  CountDays(t, kDateColumn + 1, days, out.marks);
  SortChangelogEntriesDesc(listed);
  out.whole = ResolveListedViews(out.listed, true);
  CountListed(out);
  return out;
}

// What the rows take in memory, roughly.
size_t RowsBytes(const ProjectRows& rows) {
  size_t n = sizeof(ProjectRows) + rows.brief_url.size() + rows.listed.views.size() * sizeof(int64_t);
  for (const std::string& c : rows.listed.table.columns) n += c.size() + 32;
  for (const auto& row : rows.listed.table.rows)
    for (const Value& v : row) n += sizeof(Value) + (v.is_text() ? v.text().size() : 0);
  // Made for a page, each row becomes an object of its columns and five more.
  n += rows.listed.table.rows.size() * (rows.listed.table.columns.size() + 5) * (sizeof(Json) + 48);
  n += rows.figures.size() * sizeof(int64_t);
  for (const auto& [day, count] : rows.marks) n += day.size() + 64;
  return n;
}

// The rows by project and filter, while the content generation (an index
// pass, the project's settings, hiding it), the project's engagement
// generation (views, reactions, comment counts) and the database handle
// are those the read began in. Bounded by items and bytes.
KeptFigures<std::shared_ptr<const ProjectRows>>& KeptRows() {
  static KeptFigures<std::shared_ptr<const ProjectRows>> memo(4096, 32u << 20);
  return memo;
}

// LoadProjectRows, kept.
Result<std::shared_ptr<const ProjectRows>> KeptProjectRows(const DatabasePtr& db, const Row& project,
                                                           const ListFilter& f, bool with_dates) {
  const int64_t id = ToInt64(project, "id");
  const std::string key = std::to_string(id) + '\0' + f.date + '\0' +
                          (f.ym.ok ? formatYM(f.ym.year, f.ym.month) : "") + '\0' + (with_dates ? 'd' : '-');
  if (id > 0 && db)
    if (auto kept = KeptRows().Find(key, db)) return *kept;
  const uint64_t content = ContentGeneration(), engagement = ProjectEngagementGeneration(id);
  auto rows = LoadProjectRows(db, project, f, with_dates);
  if (!rows.ok()) return rows.err;
  auto out = std::make_shared<const ProjectRows>(std::move(rows.value));
  if (id > 0 && out->whole) KeptRows().Put(key, out, id, db, content, engagement, RowsBytes(*out));
  return out;
}

// Per listed update, the figures its page slots follow: its views, then
// these counters of its row.
constexpr const char* kEntrySlotKeys[] = {"view_count", "like_count", "useful_count", "comment_count"};

std::vector<int64_t> ListedFigures(const Listed& listed) {
  const Table& t = listed.table;
  size_t cols[std::size(kEntrySlotKeys)] = {};
  for (size_t k = 1; k < std::size(kEntrySlotKeys); ++k) cols[k] = t.Column(kEntrySlotKeys[k]);
  std::vector<int64_t> out;
  out.reserve(t.rows.size() * std::size(kEntrySlotKeys));
  for (size_t i = 0; i < t.rows.size(); ++i) {
    out.push_back(listed.views[i]);
    for (size_t k = 1; k < std::size(kEntrySlotKeys); ++k) out.push_back(ToInt64(Table::At(t.rows[i], cols[k])));
  }
  return out;
}

// The listed updates as the template reads them: each row's columns in
// name order ("view_count" its views), then what the page adds. The rows'
// values are moved out.
Json DecorateUpdates(Listed& listed) {
  Table& t = listed.table;
  size_t view_col = t.Column("view_count");
  if (view_col == std::string_view::npos) {
    view_col = t.columns.size();
    t.columns.emplace_back("view_count");
  }
  std::vector<size_t> order = t.NameOrder();
  if (size_t seen = t.Column("view_url_path"); seen != std::string_view::npos)
    std::erase(order, seen);
  auto col = [&](const char* name) { return t.Column(name); };
  const size_t url_col = col("url_path"), date_col = col("entry_date"), cat_col = col("categories"),
               badge_col = col("badge"), color_col = col("badge_color");
  const size_t int_cols[] = {col("like_count"), col("useful_count"), col("comment_count")};
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(t.rows.size());
  for (size_t i = 0; i < t.rows.size(); ++i) {
    std::vector<Value>& row = t.rows[i];
    if (row.size() < t.columns.size()) row.resize(t.columns.size());
    std::string url = "/" + TrimLeftChars(ToString(Table::At(row, url_col)), "/");
    std::string display = FormatEntryDate(ToInt64(Table::At(row, date_col)));
    Json cats = Json::array();
    for (auto& c : splitCategories(ToString(Table::At(row, cat_col)))) cats.push_back(std::move(c));
    std::string color = ResolveBadgeColor(ToString(Table::At(row, color_col)));
    row[view_col] = listed.views[i];
    for (size_t c : int_cols)
      if (c < row.size()) row[c] = ToInt64(row[c]);
    if (badge_col < row.size()) row[badge_col] = Trim(ToString(row[badge_col]));
    Json e = RowToJson(t, order, std::move(row), 6);
    json::AppendNew(e, "entry_ym", display.size() > 6 ? display.substr(0, 7) : "");
    json::AppendNew(e, "entry_date_display", std::move(display));
    json::AppendNew(e, "url", std::move(url));
    json::AppendNew(e, "category_list", std::move(cats));
    json::AppendNew(e, "badge_color_resolved", std::move(color));
    out.push_back(std::move(e));
  }
  return out;
}

void DecorateProject(Json& p, const Row& row) {
  std::string pos = NormalizeBadgePosition(ToString(row, "badge_position"));
  p["badge_position"] = pos;
  p["badge_pos_class"] = badgePosClass(pos);
  p["badge_color_resolved"] = ResolveBadgeColor(ToString(row, "badge_color"));
  std::string cover = projectCoverDisplayURL(ToString(row, "cover"));
  p["cover_url"] = cover;
  p["cover_thumb_url"] = ThumbURL(cover, 480, 270);
  p["has_cover"] = !cover.empty();
  std::string website = NormalizeWebsiteURL(ToString(row, "website"));
  p["website"] = website;
  p["website_host"] = WebsiteHost(website);
  auto demos = DecodeDemoURLs(ToString(row, "demo"));
  p["demos"] = DemoLinkViews(demos);
  p["demo"] = demos.empty() ? "" : demos.front();
  p["demo_host"] = demos.empty() ? "" : WebsiteHost(demos.front());
  std::string announcement = Trim(ToString(row, "announcement"));
  p["announcement_on"] = ToInt64(row, "announcement_enabled") == 1 && !announcement.empty();
  p["announcement"] = std::move(announcement);
}

}  // namespace

std::string projectDisplayName(const Row& project) {
  std::string alias = Trim(ToString(project, "alias"));
  return alias.empty() ? Trim(ToString(project, "slug")) : alias;
}

std::pair<std::optional<Row>, std::optional<Row>> findAdjacentInProjectList(const Rows& rows, std::string_view slug) {
  const std::string key = "slug";
  for (size_t i = 0; i < rows.size(); ++i) {
    // Compared in place: every visible project is passed.
    auto it = rows[i].find(key);
    const bool same = it == rows[i].end() ? slug.empty()
                      : it->second.is_text() ? it->second.text() == slug
                                             : ToString(it->second) == slug;
    if (!same) continue;
    std::optional<Row> prev, next;
    if (i > 0) prev = rows[i - 1];
    if (i + 1 < rows.size()) next = rows[i + 1];
    return {prev, next};
  }
  return {};
}

namespace {

// The visible projects in list order, kept per content generation: what
// moves the order (a reindex, a project's settings) moves the generation.
// Null when the query fails.
std::shared_ptr<const Rows> VisibleProjectOrder(const DatabasePtr& db) {
  static KeptForContent<Rows> kept;
  if (auto order = kept.Find(db)) return order;
  const uint64_t content = ContentGeneration();
  auto rows = db->GetAllPrepared("SELECT slug, alias FROM " + db->Prefix() +
                                 "projects WHERE visible = 1 ORDER BY last_entry_at DESC, sort_order ASC, slug ASC");
  if (!rows.ok()) return nullptr;
  auto list = std::make_shared<const Rows>(std::move(rows.value));
  kept.Keep(list, db, content);
  return list;
}

}  // namespace

std::pair<std::optional<Row>, std::optional<Row>> adjacentVisibleProjects(std::string_view slug_in) {
  std::string slug = Trim(slug_in);
  DatabasePtr db = GetDB();
  if (slug.empty() || !db) return {};
  auto rows = VisibleProjectOrder(db);
  if (!rows || rows->empty()) return {};
  return findAdjacentInProjectList(*rows, slug);
}

namespace {

// The page's model and its engagement figures as page slots: the
// project page's views, the rank score and the four totals behind it,
// then per listed update its views, likes, useful votes and comments.
struct ProjectPageModel {
  TemplateData td;
  std::vector<int64_t> slots;
  std::shared_ptr<const ProjectRows> rows;  // what td lends
};

constexpr size_t kHeadSlots = 6;

std::vector<int64_t> SlotsOf(int64_t page_views, int64_t score, const projectEngageTotals& t,
                             const std::vector<int64_t>& listed) {
  std::vector<int64_t> out{page_views, score, t.LikeCount, t.UsefulCount, t.CommentCount, t.ViewCount};
  out.insert(out.end(), listed.begin(), listed.end());
  return out;
}

// The same model with the slot sentinels in place of the figures.
void PutSentinels(TemplateData& td) {
  td.ViewCount = PageSlotSentinel(0);
  const int64_t score = PageSlotSentinel(1);
  const std::string hint =
      projectRankHint(PageSlotSentinel(2), PageSlotSentinel(3), PageSlotSentinel(4), PageSlotSentinel(5));
  td.Project["rank_score"] = score;
  td.Project["rank_hint"] = hint;
  td.Project["rank_like_count"] = PageSlotSentinel(2);
  td.Project["rank_useful_count"] = PageSlotSentinel(3);
  td.Project["rank_comment_count"] = PageSlotSentinel(4);
  td.Project["rank_view_count"] = PageSlotSentinel(5);
  td.Extra["rank_score"] = score;
  td.Extra["rank_hint"] = hint;
  size_t slot = kHeadSlots;
  for (auto& e : *td.Entries)
    for (const char* key : kEntrySlotKeys) e[key] = PageSlotSentinel(slot++);
}

// Figures of kept project pages by project and query, valid while the
// content generation and the project's engagement generation stay where
// they were when they were read, on the handle they were read from.
KeptFigures<std::vector<int64_t>>& Figures() {
  static KeptFigures<std::vector<int64_t>> memo(16384);
  return memo;
}

SingleFlight& ReadingFigures() {
  static SingleFlight reading(std::chrono::seconds(2));
  return reading;
}

std::string MemoKey(int64_t project_id, const http::Request& r) {
  return std::to_string(project_id) + "?" + PageQuery("project", r);
}

// The figures alone, for a kept page: the listed updates' counters, the
// page's views and the project's totals.
std::optional<std::vector<int64_t>> ReadFigures(const DatabasePtr& db, const Row& project, const http::Request& r) {
  const int64_t id = ToInt64(project, "id");
  auto rows = KeptProjectRows(db, project, FilterOf(r), false);
  if (!rows.ok()) return std::nullopt;
  auto rank = readSingleProjectRank(id);
  if (!rank.ok()) return std::nullopt;
  auto& [score, totals, hint] = rank.value;
  return SlotsOf(rows.value->page_views, score, totals, rows.value->figures);
}

Result<ProjectPageModel> BuildModel(const http::Request& r, const Row& project) {
  DatabasePtr db = GetDB();
  std::string slug = ToString(project, "slug");
  int64_t id = ToInt64(project, "id");

  TemplateData td = BaseTemplateDataFromRequest(r);
  Json p = RowToJson(project);
  td.CurrentProject = slug;
  td.Title = projectDisplayName(project);

  std::string date = Trim(r.QueryValue("date"));
  std::string ym_text = Trim(r.QueryValue("ym"));
  YearMonth ym = parseYMParts(ym_text);
  YearMonth cal = parseYMParts(r.QueryValue("cal"));

  // The list follows the month filter; "cal" only moves the calendar, so
  // the listed updates and the reported filter always agree. The list is
  // what the page is for: without it the page would pass for an empty
  // project.
  auto rows = KeptProjectRows(db, project, ListFilter{date, ym}, true);
  if (!rows.ok()) return rows.err;
  const ProjectRows& read = *rows.value;
  const CalendarMarks& marks = read.marks;
  int64_t total = 0;
  for (const auto& [day, n] : marks) total += n;

  auto [cal_year, cal_month] = parseYearMonth(ym_text, marks, date);
  if (cal.ok) cal_year = cal.year, cal_month = cal.month;

  const std::vector<int64_t>& figures = read.figures;
  const int64_t listed_count = read.listed_count;
  td.Entries = JsonBox::Lend(read.Entries());  // the model holds the rows

  std::string view_path = normalizePageViewPath("/" + slug);
  td.ViewCount = read.page_views;
  td.Extra["view_path"] = view_path;

  DecorateProject(p, project);
  // Zeros in place of the totals would be a rank and figures that are wrong.
  auto rank = readSingleProjectRank(id);
  if (!rank.ok()) return rank.err;
  auto& [score, totals, hint] = rank.value;
  p["rank_score"] = score;
  p["rank_hint"] = hint;
  p["rank_like_count"] = totals.LikeCount;
  p["rank_useful_count"] = totals.UsefulCount;
  p["rank_comment_count"] = totals.CommentCount;
  p["rank_view_count"] = totals.ViewCount;
  td.Extra["rank_score"] = score;
  td.Extra["rank_hint"] = hint;
  td.Project = std::move(p);

  auto [cells, label] = buildMonthCells(cal_year, cal_month, marks, date);
  auto [py, pm] = shiftMonth(cal_year, cal_month, -1);
  auto [ny, nm] = shiftMonth(cal_year, cal_month, 1);
  std::string filter_ym = ym.ok ? formatYM(ym.year, ym.month) : "";
  td.Extra["cal_cells"] = std::move(cells);
  td.Extra["cal_label"] = label;
  td.Extra["prev_ym"] = formatYM(py, pm);
  td.Extra["next_ym"] = formatYM(ny, nm);
  td.Extra["month_list"] = buildMonthList(marks, filter_ym);
  Json marks_json = Json::object();
  for (const auto& [day, n] : marks) json::AppendNew(marks_json, day, n);  // distinct days
  td.Extra["calendar_marks"] = std::move(marks_json);
  td.Extra["filter_date"] = date;
  td.Extra["filter_ym"] = filter_ym;
  td.Extra["has_filter"] = !date.empty() || ym.ok;
  td.Extra["sidebar_tab"] = ym.ok && date.empty() ? "months" : "calendar";
  td.Extra["cal_ym"] = formatYM(cal_year, cal_month);

  if (!read.brief_url.empty()) td.Extra["brief_url"] = read.brief_url;
  td.Extra["entry_count"] = listed_count;
  td.Extra["total_entry_count"] = total;
  td.Extra["project_slug"] = slug;

  auto [prev, next] = adjacentVisibleProjects(slug);
  if (prev) {
    td.Extra["prev_project_url"] = "/" + ToString(*prev, "slug") + "/";
    td.Extra["prev_project_title"] = projectDisplayName(*prev);
  }
  if (next) {
    td.Extra["next_project_url"] = "/" + ToString(*next, "slug") + "/";
    td.Extra["next_project_title"] = projectDisplayName(*next);
  }

  attachSharePageFlags(td);
  applyProjectPageSEO(td, r, &project);
  std::vector<int64_t> slots = SlotsOf(td.ViewCount, score, totals, figures);
  return ProjectPageModel{std::move(td), std::move(slots), rows.value};
}

}  // namespace

void renderProjectPage(http::Response& w, const http::Request& r, const Row& project) {
  auto model = BuildModel(r, project);
  if (!model.ok()) return WriteDatabaseUnavailable(w, r, "project updates", model.err);
  RenderTemplateR(w, r, "project.html", std::move(model.value.td));
}

void serveProjectPage(http::Response& w, const http::Request& r, const Row& project) {
  const int64_t id = ToInt64(project, "id");
  DatabasePtr db = GetDB();
  if (id <= 0 || !db || !PageCacheUsable(r)) return renderProjectPage(w, r, project);
  // The generations are read before anything they cover.
  const uint64_t content = ContentGeneration(), engagement = ProjectEngagementGeneration(id);
  const uint64_t failures = DatabaseFailureCount();
  PageCacheLookup cached(w, r, "project", kNoEngagement, std::to_string(id));
  const std::string memo_key = MemoKey(id, r);
  auto remember = [&](const std::vector<int64_t>& slots) {
    if (DatabaseFailureCount() == failures && ContentGeneration() == content)
      Figures().Put(memo_key, slots, id, db, content, engagement);
  };
  std::optional<std::vector<int64_t>> slots = Figures().Find(memo_key, db);
  // After a reaction every reader of the page finds the figures out of
  // date at once: one of them reads them, the others take what it read.
  auto read_figures = [&] {
    RefuseWaitHere();
    const bool reader = ReadingFigures().ClaimOrWait(memo_key);
    if (!reader && (slots = Figures().Find(memo_key, db))) return;
    struct Done {
      bool reader;
      const std::string& key;
      ~Done() {
        if (reader) ReadingFigures().Done(key);
      }
    } done{reader, memo_key};
    slots = ReadFigures(db, project, r);
    // Figures read past a failed query may be zeros in place of counts.
    if (DatabaseFailureCount() != failures) slots.reset();
    if (slots) remember(*slots);
  };
  // Without a kept page the figures come with the model made below.
  if (!slots && cached.Kept()) read_figures();
  if (slots ? cached.Serve(*slots) : cached.Serve()) return;
  // Made meanwhile by the request this one waited for.
  if (!slots && cached.Kept()) {
    read_figures();
    if (slots && cached.Serve(*slots)) return;
  }

  const http::Request& page = cached.request();
  auto model = BuildModel(page, project);
  if (!model.ok()) return WriteDatabaseUnavailable(w, r, "project updates", model.err);
  TemplateData probe = model.value.td;
  std::vector<int64_t> made = std::move(model.value.slots);
  RenderTemplateR(w, page, "project.html", std::move(model.value.td));
  // A model of an older content generation than the key's is not kept.
  if (ContentGeneration() != content) return;
  PutSentinels(probe);
  http::Response probe_reply;
  RenderTemplateR(probe_reply, page, "project.html", std::move(probe));
  cached.Keep(made, &probe_reply);
  remember(made);
}

bool serveKeptProjectPage(http::Response& w, const http::Request& r, int64_t project_id) {
  if (project_id <= 0 || !PageCacheUsable(r)) return false;
  auto slots = Figures().Find(MemoKey(project_id, r), GetDB());
  if (!slots) return false;
  PageCacheLookup cached(w, r, "project", kNoEngagement, std::to_string(project_id));
  return cached.Serve(*slots);
}

}  // namespace lm
