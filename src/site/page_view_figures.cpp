#include "site/page_view_figures.h"

#include <nlohmann/json.hpp>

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
  std::string hidden = kind == "project"
                           ? "SELECT 1 FROM " + p + "projects pr WHERE " + ProjectPagePathJoinSQL("pr.slug") +
                                 " AND pr.visible <> 1"
                           : "SELECT 1 FROM " + p + "entries e JOIN " + p + "projects pr ON pr.id = e.project_id WHERE " +
                                 EntryURLPathJoinSQL("e.url_path") + " AND pr.visible <> 1";
  auto v = db->GetOnePrepared("SELECT COALESCE(SUM(s.view_count), 0) FROM " + p + "page_stats s WHERE s.page_kind = ? "
                              "AND NOT EXISTS (" + hidden + ")",
                              {std::string(kind)});
  return v.ok() && v.value ? ToInt64(*v.value) : 0;
}

int64_t sumEntryViewsForProject(const DatabasePtr& db, int64_t project_id) {
  if (!db || project_id <= 0) return 0;
  const std::string p = db->Prefix();
  auto v = db->GetOnePrepared("SELECT COALESCE(SUM(s.view_count), 0) FROM " + p + "page_stats s JOIN " + p +
                                  "entries e ON " + EntryURLPathJoinSQL("e.url_path") +
                                  " WHERE s.page_kind = 'entry' AND e.project_id = ? AND e.status = 1",
                              {project_id});
  return v.ok() && v.value ? ToInt64(*v.value) : 0;
}

Json loadTopViewedEntries(int64_t project_id, int limit) {
  Json out = Json::array();
  (void)EnsurePageStatsSchema();
  DatabasePtr db = GetDB();
  if (!db) return out;
  const std::string p = db->Prefix();
  std::string q = "SELECT e.id, e.title, e.url_path, e.like_count, e.useful_count, e.comment_count, "
                  "s.view_count AS view_count, pr.slug AS project_slug, pr.alias AS project_alias FROM " +
                  p + "page_stats s JOIN " + p + "entries e ON " + EntryURLPathJoinSQL("e.url_path") + " JOIN " + p +
                  "projects pr ON pr.id = e.project_id WHERE s.page_kind = 'entry' AND e.status = 1 AND "
                  "e.entry_type = 'update' AND pr.visible = 1 AND s.view_count > 0";
  Args args;
  if (project_id > 0) {
    q += " AND e.project_id = ?";
    args.push_back(project_id);
  }
  q += " ORDER BY s.view_count DESC, e.id DESC LIMIT ?";
  args.push_back(NormalizeLimit(limit));
  auto rows = db->GetAllPrepared(q, args);
  if (!rows.ok()) return out;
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
