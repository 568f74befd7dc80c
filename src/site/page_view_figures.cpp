#include "site/page_view_figures.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "core/strings.h"
#include "site/page_views.h"

namespace lm {

namespace {
int NormalizeLimit(int limit) { return limit >= 1 && limit <= 50 ? limit : 20; }
}  // namespace

int64_t sumPageViewsByKind(const DatabasePtr& db, std::string_view kind) {
  if (!db) return 0;
  auto v = db->GetOnePrepared("SELECT COALESCE(SUM(view_count), 0) FROM " + db->Prefix() + "page_stats WHERE page_kind = ?",
                              {std::string(kind)});
  return v.ok() && v.value ? ToInt64(*v.value) : 0;
}

int64_t sumPublicPageViewsByKind(const DatabasePtr& db, std::string_view kind) {
  if (!db) return 0;
  const std::string p = db->Prefix();
  // Every row of the kind, less those of hidden projects' pages (each row
  // once, whichever of its paths matched): the hidden projects are few, and
  // their rows are found by key.
  std::string hidden;
  Args args{std::string(kind)};
  if (kind == "project") {
    hidden = "SELECT COALESCE(SUM(s.view_count), 0) FROM " + p + "projects pr JOIN " + p + "page_stats s ON " +
             ProjectPagePathJoinSQL("pr.slug") + " WHERE pr.visible <> 1 AND s.page_kind = ?";
    args.emplace_back(std::string(kind));
  } else {
    const std::string where = "pr.visible <> 1 AND s.page_kind = ?";
    hidden = "SELECT COALESCE(SUM(view_count), 0) FROM (SELECT DISTINCT url_path, view_count FROM (" +
             EntryURLPathJoinSQL(p, "s.url_path AS url_path, s.view_count AS view_count",
                                 " JOIN " + p + "projects pr ON pr.id = e.project_id", where) +
             ") h) d";
    for (const Value& v : EntryURLPathJoinArgs({std::string(kind)})) args.push_back(v);
  }
  auto v = db->GetOnePrepared("SELECT (SELECT COALESCE(SUM(view_count), 0) FROM " + p +
                                  "page_stats WHERE page_kind = ?) - (" + hidden + ")",
                              args);
  return v.ok() && v.value ? ToInt64(*v.value) : 0;
}

int64_t sumEntryViewsForProject(const DatabasePtr& db, int64_t project_id) {
  if (!db || project_id <= 0) return 0;
  auto v = db->GetOnePrepared("SELECT COALESCE(SUM(views), 0) FROM (" +
                                  EntryURLPathJoinSQL(db->Prefix(), "s.view_count AS views", "",
                                                      "s.page_kind = 'entry' AND e.project_id = ? AND e.status = 1") +
                                  ") v",
                              EntryURLPathJoinArgs({project_id}));
  return v.ok() && v.value ? ToInt64(*v.value) : 0;
}

namespace {

constexpr const char* kTopViewedColumns =
    "e.id AS id, e.title AS title, e.url_path AS url_path, e.like_count AS like_count, e.useful_count AS "
    "useful_count, e.comment_count AS comment_count, s.view_count AS view_count, pr.slug AS project_slug, "
    "pr.alias AS project_alias";

// The view rows of the whole site's listed entries (active updates of
// visible projects) read from the most viewed down, per path form: each
// row's entry is found by its key, and the walk stops at `limit`. The
// entry and project tests are kept off their indexes ("+ 0"): the order of
// the view rows is the plan.
std::string SiteTopViewedForm(const std::string& p, bool slashed, const std::string& bound) {
  return "SELECT " + std::string(kTopViewedColumns) + " FROM " + p + "page_stats s" + JoinInOrderSQL() + p +
         "entries e ON e.url_path = " + (slashed ? "SUBSTR(s.url_path, 2)" : "s.url_path") + JoinInOrderSQL() + p +
         "projects pr ON pr.id = e.project_id WHERE s.page_kind = 'entry' AND " +
         (slashed ? "SUBSTR(s.url_path, 1, 1) = '/' AND " : "") + "s.view_count " + bound +
         " AND e.status + 0 = 1 AND e.entry_type = 'update' AND pr.visible + 0 = 1";
}

// The site's most viewed entry rows: the `limit` highest of each form give
// the least view count the list can hold; then every row at or above it,
// ordered. Counts only grow, so the second read holds the first's rows.
Result<Rows> SiteTopViewed(const DatabasePtr& db, int limit) {
  const std::string p = db->Prefix();
  auto both = [&](const std::string& bound, const std::string& tail) {
    return "SELECT * FROM (" + SiteTopViewedForm(p, true, bound) + tail + ") a UNION ALL SELECT * FROM (" +
           SiteTopViewedForm(p, false, bound) + tail + ") b";
  };
  auto top = db->GetAllPrepared(both("> 0", " ORDER BY s.view_count DESC LIMIT ?"), {limit, limit});
  if (!top.ok() || top.value.size() < static_cast<size_t>(limit)) return top;
  std::vector<int64_t> counts;
  for (const Row& row : top.value) counts.push_back(ToInt64(row, "view_count"));
  std::nth_element(counts.begin(), counts.begin() + (limit - 1), counts.end(), std::greater<>());
  const int64_t least = counts[static_cast<size_t>(limit - 1)];
  return db->GetAllPrepared("SELECT * FROM (" + both(">= ?", "") + ") t ORDER BY view_count DESC, id DESC LIMIT ?",
                            {least, least, limit});
}

}  // namespace

Json loadTopViewedEntries(int64_t project_id, int limit) {
  Json out = Json::array();
  (void)EnsurePageStatsSchema();
  DatabasePtr db = GetDB();
  if (!db) return out;
  limit = NormalizeLimit(limit);
  Result<Rows> rows;
  if (project_id > 0) {
    // One project's entries are few: each finds its view rows by key.
    rows = db->GetAllPrepared(
        "SELECT * FROM (" +
            EntryURLPathJoinSQL(db->Prefix(), kTopViewedColumns,
                                " JOIN " + db->Prefix() + "projects pr ON pr.id = e.project_id",
                                "s.page_kind = 'entry' AND e.status = 1 AND e.entry_type = 'update' AND "
                                "pr.visible = 1 AND s.view_count > 0 AND e.project_id = ?") +
            ") t ORDER BY view_count DESC, id DESC LIMIT ?",
        [&] {
          Args a = EntryURLPathJoinArgs({project_id});
          a.emplace_back(limit);
          return a;
        }());
  } else {
    rows = SiteTopViewed(db, limit);
  }
  if (!rows.ok()) return out;
  // The first read of the site's list is not in the list's order.
  std::stable_sort(rows.value.begin(), rows.value.end(), [](const Row& a, const Row& b) {
    int64_t va = ToInt64(a, "view_count"), vb = ToInt64(b, "view_count");
    return va != vb ? va > vb : ToInt64(a, "id") > ToInt64(b, "id");
  });
  int64_t rank = 0;
  for (const Row& row : rows.value) {
    Json rec = RowToJson(row);
    std::string href = Trim(ToString(row, "url_path"));
    if (!StartsWith(href, "/")) href = "/" + href;
    std::string title = Trim(ToString(row, "title"));
    std::string alias = Trim(ToString(row, "project_alias"));
    if (alias.empty()) alias = ToString(row, "project_slug");
    rec["view_count"] = ToInt64(row, "view_count");
    rec["href"] = href;
    rec["url"] = href;
    rec["title"] = title.empty() ? href : title;
    rec["score"] = ToInt64(row, "view_count");
    rec["rank"] = ++rank;
    rec["project_alias"] = alias;
    rec["entry_date_display"] = "";
    out.push_back(std::move(rec));
  }
  return out;
}

Json loadTopViewedProjects(int limit, const std::vector<int64_t>* only) {
  Json out = Json::array();
  (void)EnsurePageStatsSchema();
  DatabasePtr db = GetDB();
  if (!db) return out;
  const std::string p = db->Prefix();
  std::string filter;
  Args args;
  if (only) {
    if (only->empty()) return out;
    for (int64_t id : *only) {
      filter += filter.empty() ? "?" : ", ?";
      args.emplace_back(id);
    }
    filter = " AND p.id IN (" + filter + ")";
  }
  args.emplace_back(NormalizeLimit(limit));
  auto rows = db->GetAllPrepared("SELECT p.id, p.slug, p.alias, s.view_count AS view_count, s.url_path FROM " + p +
                                     "page_stats s JOIN " + p + "projects p ON " + ProjectPagePathJoinSQL("p.slug") +
                                     " WHERE s.page_kind = 'project' AND p.visible = 1 AND s.view_count > 0" + filter +
                                     " ORDER BY s.view_count DESC, p.id DESC LIMIT ?",
                                 args);
  if (!rows.ok()) return out;
  int64_t rank = 0;
  for (const Row& row : rows.value) {
    Json rec = RowToJson(row);
    std::string slug = ToString(row, "slug");
    std::string title = Trim(ToString(row, "alias"));
    if (title.empty()) title = slug;
    rec["view_count"] = ToInt64(row, "view_count");
    rec["title"] = title;
    rec["href"] = "/" + slug + "/";
    rec["url"] = "/" + slug + "/";
    rec["score"] = ToInt64(row, "view_count");
    rec["rank"] = ++rank;
    rec["project_slug"] = slug;
    rec["project_alias"] = title;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace lm
