// libFuzzer entry for the JSON reader: never crash, keep to the limits,
// and read back what it writes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"

namespace {

// Counts nested containers: a scalar is 0, an empty array 1, and [[1]] is 2.
size_t Depth(const lm::Json& v) {
  size_t deepest = 0;
  if (v.is_array() || v.is_object())
    for (const auto& item : v) deepest = std::max(deepest, Depth(item));
  return v.is_array() || v.is_object() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Limits this small are within reach of short inputs; the defaults run beside them.
  const lm::json::ParseLimits tight{.max_depth = 8, .max_values = 64};
  for (const auto& limits : {lm::json::ParseLimits{}, tight}) {
    auto parsed = lm::json::Parse(text, limits);
    // Refusing a text is a valid outcome, so only accepted ones are checked.
    if (!parsed.ok()) continue;
    if (Depth(parsed.value) > limits.max_depth) std::abort();
    std::string once = lm::json::Compact(parsed.value);
    auto again = lm::json::Parse(once, limits);
    // Written text must parse under the same limits and come out identical when written again.
    if (!again.ok() || lm::json::Compact(again.value) != once) std::abort();
  }
  return 0;
}
