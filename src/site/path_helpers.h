// Small path and text helpers shared by the public pages and the
// engagement APIs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lm {

// The entry id of "/api/entries/<id>/react", "/api/entries/<id>/comments"
// or a bare "<id>": a positive decimal 64-bit integer, else an error (the
// APIs answer it with 400 "invalid entry id", never with its text).
Result<int64_t> parseEntryIDFromPath(std::string_view path);

// The category names of an entry's categories text: "[" and "]" stripped
// from the ends, split at ",", ";" and "|", items trimmed of blanks and
// quotes, empty ones dropped; order and duplicates kept.
std::vector<std::string> splitCategories(std::string_view text);

}  // namespace lm
