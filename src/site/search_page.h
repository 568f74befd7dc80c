// The search page "/search" and the search API "/api/search" (HandleSearchPage
// and HandleSearchAPI in site/handlers.h): query cleaning, the per-client
// rate limit, paging bounds and the shapes of the answers.
#pragma once

#include <cstdint>
#include <string_view>

namespace lm {

inline constexpr int kSearchPageSize = 20;

// The trimmed text as a decimal integer (optional sign), else `fallback`
// (also when it does not fit an int).
int atoiDefault(std::string_view text, int fallback);

}  // namespace lm
