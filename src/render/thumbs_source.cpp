// The local file of a thumbnail source, with the configured document root.
#include "config/config.h"
#include "render/thumbs.h"

namespace lm {

Result<std::string> ResolveLocalImagePath(std::string_view ref) {
  ConfigPtr cfg = GetConfig();
  return ResolveLocalImagePathIn(ref, cfg ? cfg->document.root : "");
}

}  // namespace lm
