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

Result<pageRowViews> sumHiddenPageViews(const DatabasePtr& db) {
  if (!db) return Error("database not open", Error::kUnavailable);
  const std::string p = db->Prefix();
  // The hidden projects are few: read from them, their entries' rows are
  // found by key, one join per path form; an entry row counts once,
  // whichever of its paths matched.
  const std::string projects = "SELECT COALESCE(SUM(s.view_count), 0) FROM " + p + "projects pr" + JoinInOrderSQL() +
                               p + "page_stats s ON " + ProjectPagePathJoinSQL("pr.slug") +
                               " WHERE pr.visible <> 1 AND s.page_kind = 'project'";
  std::string forms;
  for (const std::string& path : EntryURLPathFormsSQL("e.url_path"))
    forms += (forms.empty() ? "" : " UNION ALL ") + std::string("SELECT s.url_path AS url_path, s.view_count AS view_count FROM ") +
             p + "projects pr" + JoinInOrderSQL() + p + "entries e ON e.project_id = pr.id" + JoinInOrderSQL() + p +
             "page_stats s ON s.url_path = " + path + " WHERE pr.visible <> 1 AND s.page_kind = 'entry'";
  const std::string entries =
      "SELECT COALESCE(SUM(view_count), 0) FROM (SELECT DISTINCT url_path, view_count FROM (" + forms + ") h) d";
  auto row = db->GetRowPrepared("SELECT (" + entries + ") AS entry_views, (" + projects + ") AS project_views");
  if (!row.ok()) return row.err;
  pageRowViews out;
  if (row.value) {
    out.entry = ToInt64(*row.value, "entry_views");
    out.project = ToInt64(*row.value, "project_views");
  }
  return out;
}

int64_t sumEntryViewsForProject(const DatabasePtr& db, int64_t project_id) {
  return readEntryViewsForProject(db, project_id).value;
}

Result<int64_t> readEntryViewsForProject(const DatabasePtr& db, int64_t project_id) {
  if (!db || project_id <= 0) return 0;
  auto v = db->GetOnePrepared("SELECT COALESCE(SUM(views), 0) FROM (" +
                                  EntryURLPathJoinSQL(db->Prefix(), "s.view_count AS views", "",
                                                      "s.page_kind = 'entry' AND e.project_id = ? AND e.status = 1") +
                                  ") v",
                              EntryURLPathJoinArgs({project_id}));
  if (!v.ok()) return v.err;
  return v.value ? ToInt64(*v.value) : 0;
}

namespace {

constexpr const char* kTopViewedColumns =
    "e.id AS id, e.title AS title, e.url_path AS url_path, e.like_count AS like_count, e.useful_count AS "
    "useful_count, e.comment_count AS comment_count, s.view_count AS view_count, pr.slug AS project_slug, "
    "pr.alias AS project_alias";

// The view rows of the whole site's listed entries (active updates of
// visible projects) with view counts within `bound`, in three disjoint
// parts that together match a row to an entry whose url_path is the row's
// path with or without its leading "/". The first two read the view rows
// from the most viewed down and find each row's entry by its key (a row
// of the other form is passed over in the index, no entry looked up); the
// entry and project tests are kept off their indexes ("+ 0"): the order
// of the view rows is the plan. The third takes the few entries whose
// url_path itself begins with "/" (a range of their index) and their rows
// of the same path.
std::string SiteTopViewedPart(const std::string& p, int part, const std::string& bound) {
  const std::string listed = " AND e.status + 0 = 1 AND e.entry_type = 'update' AND pr.visible + 0 = 1";
  const std::string walk = "SELECT " + std::string(kTopViewedColumns) + " FROM " + p + "page_stats s" +
                           JoinInOrderSQL() + p + "entries e ON e.url_path = ";
  const std::string project = JoinInOrderSQL() + p + "projects pr ON pr.id = e.project_id WHERE s.page_kind = 'entry'";
  switch (part) {
    case 0:
      return walk + "SUBSTR(s.url_path, 2)" + project + " AND SUBSTR(s.url_path, 1, 1) = '/' AND s.view_count " +
             bound + listed;
    case 1:
      return walk + "s.url_path" + project + " AND SUBSTR(s.url_path, 1, 1) <> '/' AND s.view_count " + bound + listed;
    default:
      return "SELECT " + std::string(kTopViewedColumns) + " FROM " + p + "entries e" + JoinInOrderSQL() + p +
             "page_stats s ON s.url_path = e.url_path" + JoinInOrderSQL() + p +
             "projects pr ON pr.id = e.project_id WHERE e.url_path >= '/' AND e.url_path < '0' AND "
             "s.page_kind = 'entry' AND s.view_count " + bound + listed;
  }
}

// The site's most viewed entry rows. The `limit` highest of the first
// part (the usual form) bound what the others must reach: their walks stop
// at that count, not at their own `limit`th row. The `limit` highest of all
// give the least count the list can hold; the rows above it are in the
// list, and the rows of exactly that count are read again, whole, for the
// order among equal counts. Counts only grow, so no row is read twice.
Result<Rows> SiteTopViewed(const DatabasePtr& db, int limit) {
  const std::string p = db->Prefix();
  auto parts = [&](int from, const std::string& bound, const std::string& tail) {
    std::string q;
    for (int part = from; part < 3; ++part)
      q += std::string(part > from ? " UNION ALL " : "") + "SELECT * FROM (" + SiteTopViewedPart(p, part, bound) +
           tail + ") t" + std::to_string(part);
    return q;
  };
  auto least_of = [limit](const Rows& rows) {
    std::vector<int64_t> counts;
    for (const Row& row : rows) counts.push_back(ToInt64(row, "view_count"));
    std::nth_element(counts.begin(), counts.begin() + (limit - 1), counts.end(), std::greater<>());
    return counts[static_cast<size_t>(limit - 1)];
  };
  const std::string top = " ORDER BY s.view_count DESC LIMIT ?";
  auto first = db->GetAllPrepared("SELECT * FROM (" + SiteTopViewedPart(p, 0, "> 0") + top + ") t", {limit});
  if (!first.ok()) return first;
  const int64_t floor = first.value.size() < static_cast<size_t>(limit) ? 1 : least_of(first.value);
  auto rest = db->GetAllPrepared(parts(1, ">= ?", top), {floor, limit, floor, limit});
  if (!rest.ok()) return rest;
  Rows rows = std::move(first.value);
  for (Row& row : rest.value) rows.push_back(std::move(row));
  if (rows.size() < static_cast<size_t>(limit)) return rows;
  const int64_t least = least_of(rows);
  auto equal = db->GetAllPrepared(parts(0, "= ?", ""), {least, least, least});
  if (!equal.ok()) return equal;
  Rows out;
  for (Row& row : rows)
    if (ToInt64(row, "view_count") > least) out.push_back(std::move(row));
  for (Row& row : equal.value) out.push_back(std::move(row));
  return out;
}

}  // namespace

Json loadTopViewedEntries(int64_t project_id, int limit) { return readTopViewedEntries(project_id, limit).value; }

Json loadTopViewedProjects(int limit, const std::vector<int64_t>* only) {
  return readTopViewedProjects(limit, only).value;
}

Result<Json> readTopViewedEntries(int64_t project_id, int limit) {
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
  if (!rows.ok()) {
    Result<Json> failed(rows.err);
    failed.value = std::move(out);
    return failed;
  }
  // The site's rows come in parts, and more of them than the list holds.
  std::stable_sort(rows.value.begin(), rows.value.end(), [](const Row& a, const Row& b) {
    int64_t va = ToInt64(a, "view_count"), vb = ToInt64(b, "view_count");
    return va != vb ? va > vb : ToInt64(a, "id") > ToInt64(b, "id");
  });
  if (rows.value.size() > static_cast<size_t>(limit)) rows.value.resize(static_cast<size_t>(limit));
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

Result<Json> readTopViewedProjects(int limit, const std::vector<int64_t>* only) {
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
  if (!rows.ok()) {
    Result<Json> failed(rows.err);
    failed.value = std::move(out);
    return failed;
  }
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
