// Per-file rules of the indexer that pages reuse: project briefs, entry
// type labels, blocked and media extensions, summary cuts, categories.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

// "project.md", "readme.md" or "index.md" (any case, any folder).
bool IsProjectMetaFile(std::string_view path);
// "admin.entry_type_update" / _project / _note / _other.
std::string EntryTypeLabelKey(std::string_view entry_type);

// Extensions carry their dot and compare without regard to case.
bool extInList(std::string_view ext, const std::vector<std::string>& list);
// document.blocked_extensions of the live configuration, or the built-in
// list when that is empty.
bool IsBlockedDocExt(std::string_view ext);
// The same test against a given blocked_extensions list (empty: built-in).
bool blockedDocExtIn(const std::vector<std::string>& configured, std::string_view ext);
// Media files below a project folder that are served as they are.
bool IsAllowedMediaExt(std::string_view ext);
const std::vector<std::string>& DefaultBlockedDocExts();
const std::vector<std::string>& DefaultMediaExts();

// Trimmed text cut to `limit` code points, the last one "…" when cut.
std::string TruncateRunes(std::string_view text, size_t limit);
// "a, b" or a JSON array of strings -> items, trimmed, empty ones dropped.
std::vector<std::string> parseCategoriesField(std::string_view text);

}  // namespace lm
