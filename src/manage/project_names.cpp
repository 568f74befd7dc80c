// Names a project shares with nothing else that answers at "/" + name: the
// site's own routes, and the custom site pages (both ways).
#include <set>
#include <shared_mutex>

#include "config/config.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "manage/docbase.h"
#include "manage/projects.h"
#include "store/db.h"

namespace lm {

namespace {

// The first path segments the site's routes answer before a project's
// page: a project of that name could never be reached there. Handed down
// once at start by the route table, read by every project creation.
struct RouteNames {
  std::shared_mutex mu;  // guards names
  std::set<std::string, std::less<>> names;
};
RouteNames& Names() {
  static RouteNames n;
  return n;
}

}  // namespace

void SetSiteRouteNames(const std::vector<std::string>& names) {
  std::unique_lock lock(Names().mu);
  Names().names = {names.begin(), names.end()};
}

bool isSiteRouteName(std::string_view slug) {
  std::string lower = ToLowerASCII(Trim(slug));
  std::shared_lock lock(Names().mu);
  return Names().names.count(lower) > 0;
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
