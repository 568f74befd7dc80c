// Names a project shares with nothing else that answers at "/" + name: the
// site's own routes, and the custom site pages (both ways).
#include <algorithm>

#include "config/config.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "manage/docbase.h"
#include "manage/projects.h"
#include "store/db.h"

namespace lm {

namespace {

// The first path segments the Router and the static routes answer before
// a project's page: a project of that name could never be reached there.
constexpr std::string_view kRouteNames[] = {
    "admin", "api",  "cache", "data",  "static",  "language", "install", "template",    "search",      "stats",
    "announcements", "help",  "terms", "privacy", "contact",  "about",   "robots.txt",  "sitemap.xml", "llms.txt",
    "favicon.ico",
};

}  // namespace

bool isSiteRouteName(std::string_view slug) {
  std::string lower = ToLowerASCII(Trim(slug));
  return std::find(std::begin(kRouteNames), std::end(kRouteNames), lower) != std::end(kRouteNames);
}

std::string projectNamedLike(std::string_view stem_in) {
  std::string stem = ToLowerASCII(Trim(stem_in));
  if (stem.empty()) return "";
  if (DatabasePtr db = GetDB()) {
    auto row = db->GetOnePrepared("SELECT slug FROM " + db->Prefix() + "projects WHERE LOWER(slug) = ?", {stem});
    if (row.ok() && row.value) return ToString(*row.value);
  }
  // A folder the indexer has not seen yet is a project all the same.
  ConfigPtr cfg = GetConfig();
  if (!cfg) return "";
  auto listing = fs::ListDir(cfg->document.root);
  if (!listing.ok()) return "";
  for (const fs::DirEntry& e : listing.value)
    if (e.is_dir && !e.is_symlink && isSafeAdminProjectSlug(e.name) && ToLowerASCII(e.name) == stem) return e.name;
  return "";
}

}  // namespace lm
