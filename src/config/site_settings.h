// The site settings file "./cache/site_settings.json" (the site-level half
// of the configuration), the one update function every settings writer goes
// through, and the value normalisers of the logo, keywords, share bar, top
// navigation and reindex schedule.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/project_settings.h"
#include "core/error.h"

namespace lm {

constexpr const char* kSiteSettingsPath = "./cache/site_settings.json";

struct TopNavLink {
  std::string text;
  std::string url;
  std::string icon;  // left out when empty
  int64_t order = 0;
  bool visible = false;
  std::string target;  // "_blank" or "_self"
};

struct TopNavConfig {
  std::vector<TopNavLink> links;
};

// The file's record, members in file order.
struct SiteSettings {
  AppConfig app;
  DocumentConfig document;
  LanguageConfig language;
  TemplateConfig template_;  // JSON "template"
  EngageConfig engage;
  ShareConfig share;
  TopNavConfig top_nav;
  // Legacy per-project settings: read only for the one-time migration,
  // always written empty.
  std::map<std::string, ProjectOverride> projects;
  ReindexScheduleConfig reindex_schedule;
};

// ---- The file and its writers ----

// At load: creates the file from the record, or lays the file over it
// (config.json keeps the document root), and migrates legacy project
// settings. Called by LoadConfig.
Error EnsureSiteSettings(Config& cfg);
// Site-level defaults and normalisers of a record, in memory only.
void EnsureRuntimeDefaults(Config& cfg);
// Lays the stored file's site-level blocks over the record (config.json
// keeps the document root), as a load does; no file changes nothing. For a
// record read from config.json alone, such as the install's: an earlier
// start may have moved those blocks from config.json into the file.
Error LayStoredSiteSettings(Config& cfg);

// The one way to change site settings: under the settings mutex, copies the
// live record, applies `change` (its error stops everything and writes
// nothing), fills the runtime defaults, writes the file (stored links kept)
// and publishes the result. "config not loaded" without a live record; a
// read, parse or write error is returned and nothing is published. Two
// writers changing different blocks at the same time both keep their change.
Error UpdateSiteSettings(const std::function<Error(Config&)>& change);

// Writes the site-level blocks of `cfg` (app, document limits, language,
// template, engage, share, reindex schedule) and publishes them over the
// live record; the document root stays that of config.json. With no live
// record (the install wizard) `cfg` itself is published. A stale copy
// overwrites every site-level block: handlers that change one block use
// UpdateSiteSettings instead.
Error SaveSiteSettings(const Config& cfg);
// Replaces the stored top navigation links (hidden ones kept).
Error SaveTopNavLinks(const std::vector<TopNavLink>& links);
// Sets the comments flag when given; "auto" stays "auto", any other
// non-empty policy becomes "pending", an empty one keeps the policy.
Error UpdateSiteSettingsEngageFull(std::optional<bool> comments_enabled, std::string_view policy);
// Active front-end theme with its remembered colour and cover style.
Error UpdateFrontendAppearance(std::string_view theme, std::string_view color, std::string_view cover_style);

// ---- Logo and keywords ----

std::string NormalizeLogoType(std::string_view v);
std::string NormalizeLogoIcon(std::string_view v);
std::string NormalizeLogoIconColor(std::string_view v);
std::string NormalizeLogoTextColor(std::string_view v);
std::string NormalizeLogoIconShape(std::string_view v);
int64_t NormalizeLogoIconSize(int64_t n);
int64_t NormalizeLogoFontSize(int64_t n);
void NormalizeAppLogoFields(AppConfig& app);
std::string NormalizeKeywords(std::string_view v);

// ---- Share bar ----

struct SharePlatform {
  const char* key;
  const char* group;
};
// The twenty platforms in display order.
extern const std::array<SharePlatform, 20> SharePlatformCatalog;
ShareConfig DefaultShareConfig();
std::map<std::string, bool> defaultSharePlatformsMap();
void normalizeShareConfig(ShareConfig& share);
bool IsShareBarEnabled();
std::map<std::string, bool> GetSharePlatforms();
int ShareEnabledCount();

// ---- Top navigation ----

std::string SanitizeNavURL(std::string_view v);
std::string NormalizeNavIcon(std::string_view v);
std::vector<TopNavLink> SanitizeTopNavLinks(const std::vector<TopNavLink>& links, bool visible_only);
// Every stored link, cleaned (empty when none or unreadable).
std::vector<TopNavLink> LoadTopNavConfig();
// The visible stored links, cleaned; nullopt when there are none.
std::optional<std::vector<TopNavLink>> GetTopNavLinks();

// ---- Reindex schedule ----

struct ScheduleTime {
  int hour = 0;
  int minute = 0;
  bool ok = false;
};
ScheduleTime ParseReindexScheduleTime(std::string_view v);
bool ValidReindexScheduleTime(std::string_view v);
// "HH:MM", or "03:00" when the time does not parse.
void NormalizeReindexSchedule(ReindexScheduleConfig& s);

}  // namespace lm
