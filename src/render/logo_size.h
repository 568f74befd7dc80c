// The width an image logo takes in the page header, so the page can reserve
// its box before the picture arrives. Read from the picture's own header for
// logos the site serves itself, and remembered per version of the file.
#pragma once

#include <string_view>

namespace lm {

// The header shows image logos this high, in CSS pixels.
inline constexpr int kHeaderLogoHeight = 32;

// The logo's width at kHeaderLogoHeight, or 0 when the picture is not one of
// the site's files ("/cache/logo/", "/static/") or its size cannot be read.
int LogoDisplayWidth(std::string_view url);

}  // namespace lm
