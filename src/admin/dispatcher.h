// The sub-path rule of the back-office dispatcher.
#pragma once

#include <string>
#include <string_view>

namespace lm {

// "/admin" removed once, then one trailing "/"; empty gives "/".
std::string adminSubPath(std::string_view url_path);

}  // namespace lm
