// Byte-string helpers shared by every subsystem (ASCII rules only; see
// utf8.h for code-point aware ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

// Trims ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
// Trims only the given characters from both ends.
std::string TrimChars(std::string_view s, std::string_view chars);
std::string TrimLeftChars(std::string_view s, std::string_view chars);
std::string TrimRightChars(std::string_view s, std::string_view chars);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// Splits on every occurrence of sep (an empty input gives one empty item).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of ASCII white space, dropping empty items.
std::vector<std::string> Fields(std::string_view s);
// Non-empty and only ASCII letters, digits and "_" (a name safe to write
// into SQL).
bool IsASCIIWord(std::string_view s);
// The first item of a comma-separated list, trimmed ("a, b" gives "a").
std::string FirstListItem(std::string_view list);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Strict decimal parse of the whole (trimmed) text.
std::optional<int64_t> ParseInt64(std::string_view s);
// Leading decimal integer ("12abc" -> 12, "" -> 0), the loose reading.
int64_t LeadingInt64(std::string_view s);
std::optional<double> ParseDouble(std::string_view s);

// Go's %v of a double: shortest text that reads back the same value.
std::string FormatDouble(double v);

}  // namespace lm
