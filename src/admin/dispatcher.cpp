// The sub-path rule of the back-office dispatcher.
#include "admin/dispatcher.h"

#include "core/strings.h"

namespace lm {

std::string adminSubPath(std::string_view url_path) {
  std::string sub(StartsWith(url_path, "/admin") ? url_path.substr(6) : url_path);
  if (!sub.empty() && sub.back() == '/') sub.pop_back();
  return sub.empty() ? std::string(1, '/') : sub;
}

}  // namespace lm
