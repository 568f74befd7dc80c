#include "site/doc_paths.h"

#include <chrono>

#include "config/config.h"
#include "config/project_settings.h"
#include "core/path.h"
#include "http/guards.h"
#include "index/doc_files.h"
#include "store/db.h"
#include "store/projects.h"

namespace lm {

namespace {
// The root made absolute and its real path, looked up again at most once
// a second per thread (no working-directory or link lookups per request).
struct RootPaths {
  ConfigPtr cfg;  // the configuration they were found for
  std::string abs, real;
  std::chrono::steady_clock::time_point at;
};
const RootPaths& RootsOf(const ConfigPtr& cfg) {
  thread_local RootPaths kept;
  auto now = std::chrono::steady_clock::now();
  if (kept.cfg != cfg || kept.real.empty() || now - kept.at > std::chrono::seconds(1)) {
    kept.cfg = cfg;
    kept.abs = path::Abs(cfg->document.root);
    kept.real = RealPathOf(cfg->document.root);
    kept.at = now;
  }
  return kept;
}
}  // namespace

Result<std::string> resolvePublicDocFile(std::string_view slug, std::string_view rel, fs::FileInfo* file) {
  if (file) *file = fs::FileInfo{};
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Error("config not loaded");
  std::string below;
  const RootPaths& roots = RootsOf(cfg);
  auto abs = ResolveUnderRoot(roots.abs, std::string(slug) + "/" + std::string(rel), &below);
  if (!abs.ok()) return abs.err;
  // A link inside the tree may point anywhere; only what really lies in the
  // project's own folder is public under its address (a link into another
  // project, a hidden one perhaps, or a project folder that is a link, is not).
  const std::string& real_root = roots.real;
  // Below the root's real path, one name at a time.
  fs::FileInfo last;
  std::string real = real_root.empty() ? RealPathOf(abs.value) : RealPathBelow(real_root, below, &last);
  if (real.empty()) return abs.value;  // missing: the caller's read or serve fails as usual
  if (!PathInsideRoot(publicProjectRealFolder(slug), real)) return Error(kPathEscapes, Error::kPathEscape);
  if (file) *file = last;
  return abs.value;
}

std::string publicProjectRealFolder(std::string_view slug) {
  ConfigPtr cfg = GetConfig();
  std::string real_root = cfg ? RootsOf(cfg).real : "";
  return real_root.empty() ? "" : path::Join(real_root, slug);
}

bool publicProjectHidden(std::string_view slug) {
  DatabasePtr db = GetDB();
  if (!db) return ProjectHiddenInSettings(slug);
  auto found = FindProjectBySlug(*db, db->Prefix(), slug);
  // Without a row the folder stands in, and its settings file decides.
  if (!found.ok() || !found.value) return ProjectHiddenInSettings(slug);
  return !found.value->visible;
}

}  // namespace lm
