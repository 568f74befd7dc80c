// Changelog order: newest entry date first; on one day the higher version
// number (from the title, else the tags) first; then the higher id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace lm {

// First "v1.2.3"-like version in the text, without the "v" ("" when none).
std::string ExtractSemVer(std::string_view text);
std::string ExtractEntrySemVer(std::string_view title, std::string_view tags);
std::vector<int64_t> semVerParts(std::string_view version);
// -1, 0 or 1; an empty version is below every other; "1.2" == "1.2.0".
int CompareSemVer(std::string_view a, std::string_view b);

// Stable, in place; reads entry_date, title, tags and id of each row.
void SortChangelogEntriesDesc(Rows& rows);
void SortChangelogEntriesDesc(Table& table);

}  // namespace lm
