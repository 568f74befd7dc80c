// Custom public pages (one-segment stems such as "/changelog-policy").
#pragma once

#include <string_view>

namespace lm {

// The trimmed, lower-cased stem names one of the custom pages.
bool IsCustomPublicPageStem(std::string_view stem);

}  // namespace lm
