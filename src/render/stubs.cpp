// Page-rendering pieces whose part of the system is not built yet.
#include "render/custom_pages.h"

namespace lm {

// No custom page exists until the site-pages store is built.
bool IsCustomPublicPageStem(std::string_view) { return false; }

}  // namespace lm
