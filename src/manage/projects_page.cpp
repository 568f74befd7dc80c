// The page "/admin/projects": project cards in three tabs (all, normal,
// missing), the edit and create dialogs, the purge of missing projects and
// each project's file manager.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "index/badges.h"
#include "manage/docbase.h"
#include "manage/handlers.h"
#include "manage/project_covers.h"
#include "manage/projects.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "render/unavailable.h"

namespace lm {

namespace {

Json BadgePresetsJson() {
  Json list = Json::array();
  for (const BadgeColorPreset& p : BadgeColorPresets()) list.push_back(Json{{"id", p.id}, {"hex", p.hex}});
  return list;
}

}  // namespace

// What both content pages hand their templates about badge colours.
void attachBadgeChoices(TemplateData& td) {
  Json named = Json::object();
  for (const auto& [name, hex] : NamedBadgeColors()) named[name] = hex;
  td.Extra["badge_colors"] = std::move(named);
  td.Extra["badge_color_presets"] = BadgePresetsJson();
}

void renderAdminProjects(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  const std::string lang = td.Lang;
  td.Title = TLang(lang, "admin.projects");
  td.AdminActive = "projects";
  attachAdminPageShell(r, td);
  attachBadgeChoices(td);
  Json positions = Json::array();
  for (const std::string& pos : badgePositions())
    positions.push_back(Json{{"value", pos}, {"label", TLang(lang, BadgePositionLabelKey(pos))}});
  td.Extra["badge_positions"] = std::move(positions);

  std::string tab = normalizeProjectsTab(r.QueryValue("tab"));
  auto listed = listAdminProjects(currentAdminID(r));
  // A failed query is not an empty site: an empty list would read as "no projects".
  if (!listed.ok()) return WriteDatabaseUnavailable(w, r, "projects", listed.err);
  Json rows = std::move(listed.value);
  int64_t missing = 0;
  for (Json& row : rows) {
    bool is_missing = projectRowIsMissing(&row);
    missing += is_missing ? 1 : 0;
    row["badge_position_label"] = TLang(lang, BadgePositionLabelKey(row.value("badge_position", "")));
    row["status_label"] = TLang(lang, is_missing ? "admin.project_tab_missing" : "admin.project_tab_normal");
  }
  td.Extra["projects_count_all"] = static_cast<int64_t>(rows.size());
  td.Extra["projects_count_normal"] = static_cast<int64_t>(rows.size()) - missing;
  td.Extra["projects_count_missing"] = missing;
  Json shown = filterAdminProjectsByTab(rows, tab);
  td.Projects = shown;
  td.Extra["projects"] = std::move(shown);
  td.Extra["projects_tab"] = tab;
  td.Extra["projects_empty"] = TLang(lang, tab == "normal"    ? "admin.no_projects_normal"
                                           : tab == "missing" ? "admin.no_projects_missing"
                                                              : "admin.no_projects");
  // Limits the page's upload and editor controls check before sending.
  td.Extra["limits"] = Json{{"cover", kCoverFileLimit}, {"image", kDocbaseImageLimit}, {"file", kDocbaseFileLimit}};
  RenderTemplateR(w, r, "admin_projects.html", std::move(td));
}

}  // namespace lm
