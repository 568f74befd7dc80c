// Entry dates (YYYYMMDD integers, 0 = none): from the file name or the
// front matter, and their display forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lm {

struct FrontMatter;

// "2024-05-01-slug.md" / "2024-05-01.markdown" -> 20240501; else 0.
int64_t ParseEntryDateFromFilename(std::string_view path);
// The front matter's date when it reads as one, else the file name's.
int64_t EntryDateFromMeta(std::string_view path, const FrontMatter& fm);
// "2024-05-01" or "2024/05/01" -> 20240501; anything else 0 (no range check).
int64_t parseDateString(std::string_view text);

// 20240501 -> "2024-05-01"; "" for 0 or less.
std::string FormatEntryDate(int64_t yyyymmdd);
// Unix seconds as local "YYYY-MM-DD HH:MM"; "—" for 0 or less.
std::string formatUnixDisplay(int64_t unix_seconds);
// An entry date (or, outside the date range, Unix seconds) as YYYY-MM-DD.
std::string formatEntryDateForNotify(int64_t n);

}  // namespace lm
