// Per-project settings files "./cache/projects/<slug>.json": what an
// administrator sets for a project's display. All reads, writes and removals
// go through one process-wide lock; writes go to a temporary file that is
// renamed into place, so no reader ever sees a torn file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace lm {

struct Config;

constexpr const char* kProjectSettingsDir = "./cache/projects";

struct ProjectOverride {
  std::string slug;  // left out when empty; set to the file's slug on save
  std::string alias;
  std::string summary;
  std::string icon;
  std::string cover;
  std::string website;
  std::string demo;
  std::vector<std::string> demos;  // left out when empty
  std::string badge;
  std::string badge_color;
  std::string badge_position;
  std::string announcement;
  std::optional<bool> announcement_enabled;  // null when unset
  int64_t order = 0;
  std::optional<bool> visible;  // null when unset
};

// ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$ after trimming.
bool isSafeProjectSlug(std::string_view slug);
// "cache/projects/<trimmed slug>.json".
std::string ProjectConfigPath(std::string_view slug);

// Not found for an unsafe slug and for a missing, unreadable or invalid file.
std::optional<ProjectOverride> LoadProjectConfigFile(std::string_view slug);
// The project's settings file says it is hidden ("visible": false). The
// file is what the indexer writes into projects.visible, so it answers for
// the database when the database cannot.
bool ProjectHiddenInSettings(std::string_view slug);
// "invalid project slug" for an unsafe slug.
Error SaveProjectConfigFile(std::string_view slug, ProjectOverride rec);
// A missing file is no error.
Error DeleteProjectConfigFile(std::string_view slug);
// Every loadable file, by slug (empty when the folder is missing).
std::map<std::string, ProjectOverride> LoadAllProjectConfigFiles();
Error SaveAllProjectConfigFiles(const std::map<std::string, ProjectOverride>& all);

// The names the other subsystems call.
inline Error SaveProjectOverride(std::string_view slug, ProjectOverride rec) {
  return SaveProjectConfigFile(slug, std::move(rec));
}
inline Error DeleteProjectOverride(std::string_view slug) { return DeleteProjectConfigFile(slug); }
inline std::map<std::string, ProjectOverride> GetProjectOverrides() { return LoadAllProjectConfigFiles(); }

// The one-time migration of legacy project settings (the site settings'
// "projects" map, else "projects.json" of the document root) into the
// per-project files; empties `projects`. Called by EnsureSiteSettings.
Error EnsureProjectConfigs(const Config* cfg, std::map<std::string, ProjectOverride>& projects);

// JSON of one record, members in file order.
std::string EncodeProjectOverride(const ProjectOverride& rec);

}  // namespace lm
