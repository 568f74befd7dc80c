// The entries page "/admin/entries" and the API "/api/admin/entries": the
// published entries with a project filter, and single-entry badges.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/i18n.h"
#include "core/content_generation.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "index/badges.h"
#include "index/changelog_order.h"
#include "index/entry_dates.h"
#include "index/entry_rules.h"
#include "manage/entries.h"
#include "manage/handlers.h"
#include "manage/projects.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "render/unavailable.h"
#include "store/permissions.h"
#include "store/schema.h"

namespace lm {

// Serves the published entries to the admin API and the admin page, and saves the badge of a
// single entry. Both readers go through listAdminEntries, which filters and limits in SQL and then
// adds the display fields to each row. With a project given, access to it is checked before the
// query; without one, the loaded rows are narrowed to what the admin may see. Saving a badge looks
// the entry up first, because the permission depends on its project, then updates the row, bumps
// the content generation and logs the action.
Result<Rows> listAdminEntries(std::string_view project, int64_t limit) {
  // 0 or -5 gives 100, 200 stays 200 and 900 becomes 500. The sign has to be tested first, since
  // std::min alone would pass a negative number on to LIMIT.
  limit = limit > 0 ? std::min(limit, kAdminEntriesMaxLimit) : kAdminEntriesDefaultLimit;
  DatabasePtr db = GetDB();
  if (!db) return Rows{};
  const std::string p = db->Prefix();
  std::string sql =
      "SELECT e.id, e.project_id, e.rel_path, e.url_path, e.title, e.summary, e.entry_type, e.entry_date, e.status, "
      "e.badge, e.badge_color, e.like_count, e.useful_count, e.comment_count, p.slug AS project_slug, "
      "p.alias AS project_alias FROM " +
      p + "entries e JOIN " + p + "projects p ON p.id = e.project_id WHERE e.status = 1";
  Args args;
  // The slug is bound, never joined into the SQL text. Its argument goes in before the limit
  // because the placeholders are filled in order.
  if (!project.empty()) {
    sql += " AND p.slug = ?";
    args.emplace_back(std::string(project));
  }
  sql += " ORDER BY e.entry_date DESC, e.id DESC LIMIT ?";
  args.emplace_back(limit);
  auto rows = db->GetAllPrepared(sql, args);
  if (!rows.ok()) return rows.err;
  // LIMIT has already picked the rows by date and id, so this sort only rearranges those and
  // cannot bring back an entry that was cut off.
  SortChangelogEntriesDesc(rows.value);
  for (Row& row : rows.value) {
    row["url"] = "/" + ToString(row, "url_path");
    row["entry_date_display"] = FormatEntryDate(ToInt64(row, "entry_date"));
    row["badge_color_resolved"] = ResolveBadgeColor(ToString(row, "badge_color"));
  }
  // rows.value is a member of a local, which a plain return would copy; the move avoids copying
  // the whole list.
  return std::move(rows.value);
}

namespace {

// Turns the slug into a project id and passes both to the permission check. The API and the page
// share it, so a project filter is judged alike in both.
bool CanViewProjectEntries(int64_t admin_id, const std::string& slug) {
  return CanProject(admin_id, "entries.view", ResolveProjectIDBySlug(slug), slug);
}

void ListEntries(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "entries.view")) return;
  int64_t id = currentAdminID(r);
  std::string project = Trim(r.QueryValue("project"));
  // An empty filter passes here and is dealt with after the query by narrowing the rows.
  if (!project.empty() && !CanViewProjectEntries(id, project)) return writeErr(w, 403, "forbidden");
  // A missing or non-numeric limit becomes 0, which listAdminEntries turns into its default of
  // 100.
  auto listed = listAdminEntries(project, ParseInt64(r.QueryValue("limit")).value_or(0));
  // A failed query is not an empty list: it would read as "no entries".
  if (!listed.ok()) return WriteDatabaseUnavailable(w, r, "entries", listed.err);
  Rows rows = std::move(listed.value);
  // Narrowing comes after LIMIT, so an admin with limited scope can receive fewer rows than were
  // asked for.
  if (project.empty() && !HasScopeAll(id)) rows = filterEntriesByAdminAccess(id, std::move(rows));
  Json colors = Json::object();
  for (const auto& [name, hex] : NamedBadgeColors()) colors[name] = hex;
  Json data = Json::object();
  data["entries"] = RowsToJson(rows);
  data["badge_colors"] = std::move(colors);
  writeOK(w, data, "ok");
}

void SaveEntryBadge(http::Response& w, const http::Request& r) {
  auto body = json::Parse(r.body);
  int64_t id = 0;
  std::string badge, color;
  // One error object collects the outcome of all three reads and is tested once below, so a
  // wrongly typed member refuses the whole request before the database is touched.
  Error type_err;
  if (body.ok() && body.value.is_object()) {
    json::GetInt(body.value, "id", &id, &type_err);
    json::GetString(body.value, "badge", &badge, &type_err);
    json::GetString(body.value, "badge_color", &color, &type_err);
  }
  if (r.body_too_large || !body.ok() || !body.value.is_object() || type_err) return writeErr(w, 400, "invalid json");
  if (id < 1) return writeErr(w, 400, "invalid id");
  DatabasePtr db = GetDB();
  if (!db) return writeErr(w, 503, "database not ready");
  const std::string p = db->Prefix();
  // The LEFT JOIN still finds an entry whose project row is gone; an inner join would report it as
  // "entry not found".
  auto found = db->GetRowPrepared("SELECT e.id, e.project_id, p.slug AS project_slug FROM " + p + "entries e LEFT JOIN " +
                                      p + "projects p ON p.id = e.project_id WHERE e.id = ?",
                                  {id});
  if (!found.ok()) {
    // Not "entry not found": the entry may well exist.
    Logf("[entries] badge {}: {}", id, found.err.message());
    return writeErr(w, 503, "database not ready");
  }
  if (!found.value) return writeErr(w, 404, "entry not found");
  // The project comes from the stored row, not from the posted body, so a caller cannot choose
  // which project the permission is checked against.
  if (!requireProjectPerm(w, r, "entries.edit", ToInt64(*found.value, "project_id"),
                          ToString(*found.value, "project_slug")))
    return;
  // Cut to the columns' sizes, so both databases store the same badge.
  badge = FitColumn(Trim(badge), column_size::kBadge);
  color = FitColumn(Trim(color), column_size::kBadgeColor);
  auto upd = db->UpdatePrepared("UPDATE " + p + "entries SET badge=?, badge_color=?, updated_at=? WHERE id=?",
                                {badge, color, timeutil::NowUnix(), id});
  if (!upd.ok()) {
    Logf("[entries] badge {}: {}", id, upd.err.message());
    return writeErr(w, 500, "database error");  // the database's own text stays in the log
  }
  // Reached only after a successful update, so refused requests and failed writes leave the
  // generation alone.
  BumpContentGeneration();
  writeAdminLog(r, "entry_badge:" + std::to_string(id));
  Json data = Json::object();
  data["id"] = id;
  // The reply carries the trimmed and cut values as stored, which may differ from what was posted.
  data["badge"] = badge;
  data["badge_color"] = color;
  data["badge_color_resolved"] = ResolveBadgeColor(color);
  writeOK(w, data, TLang(http::Context(r).lang, "admin.saved"));
}

}  // namespace

// Admits admins first, then leaves the finer right to each branch: "entries.view" for listing,
// "entries.edit" on the entry's project for saving.
void HandleAdminEntriesAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method == "GET") return ListEntries(w, r);
  if (r.method == "POST") return SaveEntryBadge(w, r);
  writeErr(w, 405, "GET or POST only");
}

void renderAdminEntries(http::Response& w, const http::Request& r) {
  int64_t admin = currentAdminID(r);
  std::string filter = Trim(r.QueryValue("project"));
  // The page answers in plain text, where the API sends a JSON error for the same refusal.
  if (!filter.empty() && !CanViewProjectEntries(admin, filter)) return http::WriteText(w, 403, "Forbidden");
  TemplateData td = BaseTemplateDataFromRequest(r);
  const std::string lang = td.Lang;
  td.Title = TLang(lang, "admin.entry_manage");
  td.AdminActive = "entries";
  attachAdminPageShell(r, td);
  td.Extra["filter_project"] = filter;
  attachBadgeChoices(td);
  auto projects = listAdminProjects(admin);
  // Failed queries are not empty lists: they would read as "nothing here".
  if (!projects.ok()) return WriteDatabaseUnavailable(w, r, "projects", projects.err);
  // 200 lies under the cap of 500, so it is used unchanged.
  auto listed = listAdminEntries(filter, 200);
  if (!listed.ok()) return WriteDatabaseUnavailable(w, r, "entries", listed.err);
  td.Extra["projects"] = std::move(projects.value);
  Rows rows = std::move(listed.value);
  if (filter.empty()) rows = filterEntriesByAdminAccess(admin, std::move(rows));
  for (Row& row : rows) row["entry_type_label"] = TLang(lang, EntryTypeLabelKey(ToString(row, "entry_type")));
  Json entries = RowsToJson(rows);
  // The copy has to come before the move on the next line, which leaves the local value unusable.
  td.Entries = entries;
  td.Extra["entries"] = std::move(entries);
  RenderTemplateR(w, r, "admin_entries.html", std::move(td));
}

}  // namespace lm
