/*
 * Keeps one JSON file per project and answers whether a project is hidden. Functions that touch
 * files take g_projects_mu and then call the Unlocked helpers; those helpers expect the lock to be
 * held and never take it, because a std::mutex cannot be locked twice by one thread. A slug is
 * trimmed and checked before it becomes a path. Reads turn a failure into nullopt or an empty map,
 * while writes and removals return an Error. EnsureProjectConfigs fills the folder from older
 * settings when it holds no loadable file yet.
 */
#include "config/project_settings.h"

#include <mutex>

#include "config/config.h"
#include "config/config_codec.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/strings.h"

namespace lm {

namespace {

// Guards every read, write and removal of the per-project files.
std::mutex g_projects_mu;

// Compares plain ranges, so the locale has no say and bytes of non-ASCII letters are refused.
// Neither slash nor backslash passes, which keeps a slug to one path segment.
bool SlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::optional<ProjectOverride> LoadUnlocked(std::string_view raw) {
  std::string slug = Trim(raw);
  if (!isSafeProjectSlug(slug)) return std::nullopt;
  auto bytes = fs::ReadFile(ProjectConfigPath(slug));
  if (!bytes.ok()) return std::nullopt;
  auto parsed = json::Parse(bytes.value);  // skips a byte-order mark
  if (!parsed.ok()) return std::nullopt;
  ProjectOverride rec;
  // A returned Error tests true on failure; the partly filled record is then dropped.
  if (codec::DecodeProjectOverride(parsed.value, rec)) return std::nullopt;
  // A blank slug in the file is replaced by the file's name; a slug that is present is kept as
  // written.
  if (Trim(rec.slug).empty()) rec.slug = slug;
  return rec;
}

Error SaveUnlocked(std::string_view raw, ProjectOverride rec) {
  // Declared first so that its destructor runs after the write has finished, and on the error
  // returns as well.
  BumpContentGenerationOnExit bump;
  std::string slug = Trim(raw);
  if (!isSafeProjectSlug(slug)) return Error("invalid project slug");
  if (Error err = fs::MkdirAll(kProjectSettingsDir, 0755)) return err;
  // `rec` is a copy, so the caller's record keeps its own slug.
  rec.slug = slug;
  return fs::WriteFileAtomic(ProjectConfigPath(slug), EncodeProjectOverride(rec), 0644);
}

std::map<std::string, ProjectOverride> LoadAllUnlocked() {
  std::map<std::string, ProjectOverride> out;
  auto entries = fs::ListDir(kProjectSettingsDir);
  if (!entries.ok()) return out;
  for (const auto& e : entries.value) {
    if (e.is_dir) continue;
    if (!EndsWith(ToLowerASCII(e.name), ".json")) continue;
    // Cuts the five characters of ".json" from the original name, so "MyApp.json" gives "MyApp"
    // with its case kept.
    std::string stem = e.name.substr(0, e.name.size() - 5);
    if (!isSafeProjectSlug(stem)) continue;
    // The read opens "<stem>.json", so "X.JSON" is listed but not found.
    if (auto rec = LoadUnlocked(stem)) out[stem] = std::move(*rec);
  }
  return out;
}

// Adds or overwrites files but removes none: a project absent from `all` keeps its file. Unsafe
// keys are skipped, and the first failed write ends the loop with the earlier files already saved.
Error SaveAllUnlocked(const std::map<std::string, ProjectOverride>& all) {
  BumpContentGenerationOnExit bump;
  for (const auto& [key, rec] : all) {
    std::string slug = Trim(key);
    if (!isSafeProjectSlug(slug)) continue;
    if (Error err = SaveUnlocked(slug, rec)) return err;
  }
  return Error();
}

std::map<std::string, ProjectOverride> readLegacyDocbaseProjects(const std::string& root) {
  std::string r = Trim(root);
  if (r.empty()) return {};
  auto bytes = fs::ReadFile(path::Join(r, "projects.json"));
  if (!bytes.ok()) return {};
  auto parsed = json::Parse(bytes.value);
  if (!parsed.ok() || !parsed.value.is_object()) return {};
  const Json* projects = json::Find(parsed.value, "projects");
  if (!projects || !projects->is_object()) return {};
  std::map<std::string, ProjectOverride> out;
  for (auto it = projects->begin(); it != projects->end(); ++it) {
    ProjectOverride rec;
    // One entry that does not decode discards the whole map, not just itself.
    if (!it.value().is_object() || codec::DecodeProjectOverride(it.value(), rec)) return {};
    out[it.key()] = std::move(rec);
  }
  return out;
}

}  // namespace

// "my.app" passes; ".env" and "../x" fail on the first character, "a/b" on the slash.
bool isSafeProjectSlug(std::string_view raw) {
  std::string s = Trim(raw);
  if (s.empty() || s.size() > 64) return false;
  char first = s[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9')))
    return false;
  for (char c : s)
    if (!SlugChar(c)) return false;
  return true;
}

// Only joins text. The slug check belongs to the caller and must come first.
std::string ProjectConfigPath(std::string_view slug) { return "cache/projects/" + Trim(slug) + ".json"; }

std::string EncodeProjectOverride(const ProjectOverride& rec) {
  return json::Indent(codec::EncodeProject(rec), 4) + "\n";
}

std::optional<ProjectOverride> LoadProjectConfigFile(std::string_view slug) {
  std::lock_guard lock(g_projects_mu);
  return LoadUnlocked(slug);
}

bool ProjectHiddenInSettings(std::string_view slug) {
  auto rec = LoadProjectConfigFile(slug);
  // Needs an explicit false: a missing file or an unset flag counts as not hidden.
  return rec && rec->visible.has_value() && !*rec->visible;
}

Error SaveProjectConfigFile(std::string_view slug, ProjectOverride rec) {
  std::lock_guard lock(g_projects_mu);
  return SaveUnlocked(slug, std::move(rec));
}

Error DeleteProjectConfigFile(std::string_view raw) {
  // Locals are destroyed in reverse order, so the lock is released before this destructor runs.
  BumpContentGenerationOnExit bump;
  std::string slug = Trim(raw);
  if (!isSafeProjectSlug(slug)) return Error("invalid project slug");
  std::lock_guard lock(g_projects_mu);
  return fs::Remove(ProjectConfigPath(slug));
}

std::map<std::string, ProjectOverride> LoadAllProjectConfigFiles() {
  std::lock_guard lock(g_projects_mu);
  return LoadAllUnlocked();
}

Error SaveAllProjectConfigFiles(const std::map<std::string, ProjectOverride>& all) {
  std::lock_guard lock(g_projects_mu);
  return SaveAllUnlocked(all);
}

Error EnsureProjectConfigs(const Config* cfg, std::map<std::string, ProjectOverride>& projects) {
  std::lock_guard lock(g_projects_mu);
  if (Error err = fs::MkdirAll(kProjectSettingsDir, 0755)) return err;
  if (!LoadAllUnlocked().empty()) {
    // Migrated before: the per-project files win.
    projects.clear();
    return Error();
  }
  // Works on a copy, so `projects` is still complete when the save fails.
  std::map<std::string, ProjectOverride> collected = projects;
  if (collected.empty() && cfg) collected = readLegacyDocbaseProjects(cfg->document.root);
  if (collected.empty()) return Error();
  if (Error err = SaveAllUnlocked(collected)) return err;
  projects.clear();
  return Error();
}

}  // namespace lm
