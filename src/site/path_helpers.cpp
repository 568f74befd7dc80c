/*
 * Reads an entry id out of an API path and cuts a category list into its items, working on the
 * given text alone.
 */
#include "site/path_helpers.h"

#include "core/strings.h"

namespace lm {

// "/api/entries/42/react", "/api/entries/42/comments" and plain "42" all give 42.
Result<int64_t> parseEntryIDFromPath(std::string_view path) {
  std::string_view rest = path;
  if (StartsWith(rest, "/api/entries/")) rest.remove_prefix(std::string_view("/api/entries/").size());
  if (EndsWith(rest, "/react")) rest.remove_suffix(std::string_view("/react").size());
  if (EndsWith(rest, "/comments")) rest.remove_suffix(std::string_view("/comments").size());
  std::string id = TrimChars(rest, "/");
  // ParseInt64 trims blanks itself; an id is digits only.
  if (id.empty() || id != Trim(id)) return Error("invalid entry id");
  auto v = ParseInt64(id);
  if (!v) return Error("invalid entry id: " + id);
  if (*v <= 0) return Error("entry id must be positive");
  return *v;
}

std::vector<std::string> splitCategories(std::string_view text) {
  std::vector<std::string> out;
  std::string s = TrimChars(Trim(text), "[]");
  size_t start = 0;
  // The loop runs one step past the last character so that the final item, which no separator
  // follows, is stored too. The text ["a", "b"] gives a and b; empty items are dropped, duplicates
  // stay.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != ',' && s[i] != ';' && s[i] != '|') continue;
    std::string item = TrimChars(Trim(std::string_view(s).substr(start, i - start)), "\"'");
    if (!item.empty()) out.push_back(std::move(item));
    start = i + 1;
  }
  return out;
}

}  // namespace lm
