#include "site/doc_paths.h"

#include "core/config.h"
#include "core/db.h"
#include "core/project_settings.h"
#include "http/guards.h"
#include "index/doc_files.h"

namespace lm {

Result<std::string> resolvePublicDocFile(std::string_view slug, std::string_view rel) {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Error("config not loaded");
  auto abs = ResolveUnderRoot(cfg->document.root, std::string(slug) + "/" + std::string(rel));
  if (!abs.ok()) return abs.err;
  // A link inside the tree may point anywhere; only what really lies below
  // the root is public.
  std::string real = RealPathOf(abs.value);
  if (real.empty()) return abs.value;  // missing: the caller's read or serve fails as usual
  if (!PathInsideRoot(RealPathOf(cfg->document.root), real)) return Error(kPathEscapes, Error::kPathEscape);
  return abs.value;
}

bool publicProjectHidden(std::string_view slug) {
  DatabasePtr db = GetDB();
  if (!db) return ProjectHiddenInSettings(slug);
  auto row = db->GetRowPrepared("SELECT visible FROM " + db->Prefix() + "projects WHERE slug = ?", {std::string(slug)});
  if (!row.ok()) return ProjectHiddenInSettings(slug);
  return row.value && ToInt64(*row.value, "visible") != 1;
}

}  // namespace lm
