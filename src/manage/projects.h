// Projects in the back office: the admin project list (rows with their
// settings file laid over them and display keys added), its tabs, project
// creation and the settings save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/project_settings.h"
#include "core/error.h"
#include "core/json.h"
#include "manage/refusal.h"

namespace lm {

struct TemplateData;

// Every project row the administrator may reach, in the order sort_order,
// slug; each with its settings file merged and the display keys (url,
// is_missing, website_host, demos, demos_json, demo_host, badge_position,
// badge_color_resolved, cover_url, cover_thumb_url, has_cover,
// last_indexed_display...). Empty without a database; a failed query is an
// error, which the callers answer with 503 rather than an empty list.
Result<Json> listAdminProjects(int64_t admin_id);
// "all", "normal" ("ok", "active", "normal") or "missing" ("lost",
// "orphan", "missing"), any case.
std::string normalizeProjectsTab(std::string_view tab);
// is_missing when it is a boolean, else index_status "missing" (any case).
bool projectRowIsMissing(const Json* row);
Json filterAdminProjectsByTab(const Json& rows, std::string_view tab);
// URL-decoded when it holds "%", words joined by single blanks;
// "bx bx-code-alt" when empty.
std::string normalizeProjectIcon(std::string_view text);
// Lays the set fields of a settings record over a row, in place.
void mergeOverrideIntoRow(Json& row, const ProjectOverride& o);
// The four badge corners in display order.
const std::vector<std::string>& badgePositions();
// Extra "badge_colors" (preset name to hex) and "badge_color_presets"
// ({id, hex} in display order) of the projects and entries pages.
void attachBadgeChoices(TemplateData& td);

// ---- Creation ----

struct ProjectCreateRequest {
  std::string slug;
  std::string alias;
  bool init_project_md = true;
  // The creating administrator: one bound to some projects becomes a
  // member of a project it creates, in the same transaction as the row.
  int64_t admin_id = 0;
};
struct ProjectCreated {
  std::string slug;
  std::string alias;
  bool init_project_md = false;  // the brief was written by this request
  bool db_row = false;           // a new row was inserted
};
// Refusals besides those of the folder and the row: 422 "invalid slug" for
// a slug that fails the name rule or is one of the site's own route names
// (any case), 400 for an alias that is not one line of text, 409 "slug is
// a custom page stem" when "/" + slug already serves a custom site page.
Refusal createProject(const ProjectCreateRequest& req, ProjectCreated* out);

// ---- Names that answer at "/" + name ----

// A first path segment the site's own routes answer (admin, api, cache,
// static, search, the static pages...), compared without regard to case.
// The names come from the route table, which hands them down at start.
bool isSiteRouteName(std::string_view slug);
void SetSiteRouteNames(const std::vector<std::string>& names);
// The refusal of a project named like one of them.
inline constexpr const char* kSlugIsSiteAddress = "slug is taken by a site address";
// The slug of the project (a row, or a folder of the document root the
// indexer has not seen yet) whose slug is the stem in any letter case;
// "" when there is none.
std::string projectNamedLike(std::string_view stem);

// ---- Settings save ----

// The body of a save; absent keys reset their field.
struct ProjectSaveRequest {
  std::string slug, alias, summary, icon, cover, website, demo;
  std::vector<std::string> demos;
  std::string badge, badge_color, badge_position, announcement;
  std::optional<bool> announcement_enabled;
  int64_t order = 0;
  std::optional<bool> visible;
};
// Decodes a body; false on a body that is no JSON object or holds a key of
// the wrong type.
bool decodeProjectSaveRequest(const Json& body, ProjectSaveRequest* out);
// The settings record a save stores (cleaned), or the refusal of an
// invalid website ("website") or demo list ("demo").
std::optional<ProjectOverride> projectOverrideFromSave(const ProjectSaveRequest& req, std::string* invalid);

}  // namespace lm
