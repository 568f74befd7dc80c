// Custom public pages: up to 20 administrator-made pages served at "/" +
// their stem, kept in ./cache/site_pages_custom.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lm {

struct SitePageCustomItem {
  std::string stem;
  std::string label;
  int64_t sort = 0;
};

inline constexpr size_t kMaxCustomPages = 20;
inline constexpr size_t kPageLabelMaxChars = 64;
extern const std::vector<std::string> reservedCustomPageStems;

// "page stem is required", "page stem too long", "page stem must be
// lowercase letters, digits, hyphen; start with a letter", "page stem is
// reserved" (on the trimmed, lower-cased stem).
Error ValidateCustomPublicPageStem(std::string_view stem);
std::vector<SitePageCustomItem> LoadSitePagesCustom();
// The trimmed, lower-cased stem names one of the custom pages.
bool IsCustomPublicPageStem(std::string_view stem);
// The page's trimmed label (the stem when blank), "" for no custom page.
std::string CustomPublicPageLabel(std::string_view stem);
// Built-in stems, then the custom ones in list order.
std::vector<std::string> AllEditablePublicPageStems();
// Adds the page, its footer item and an overlay in `lang`.
Error CreateCustomPublicPage(std::string_view stem, std::string_view label, std::string_view lang);
// Removes the page, its footer item and its overlays.
Error DeleteCustomPublicPage(std::string_view stem);

#ifdef LUMERET_TEST_HOOKS
// Forgets the cached list (and the footer navigation) so the next call
// reads the files again. Tests only.
void ResetSitePagesForTest();
#endif

}  // namespace lm
