/*
 * Turns date texts into integers of the form year * 10000 + month * 100 + day and back, so that
 * comparing the numbers compares the dates. EntryDateFromMeta prefers the front matter and falls
 * back to the file name; 0 stands for no date throughout.
 */
#include "index/entry_dates.h"

#include <re2/re2.h>

#include <cstdio>

#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "index/frontmatter.h"

namespace lm {

namespace {

// Whole-text decimal integer with an optional sign and no blanks; nullopt
// otherwise (also beyond a billion, which no date part reaches).
std::optional<int64_t> StrictInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // At most ten digits are accepted, which keeps the sum below far from overflowing. An empty text
  // or a lone sign is refused as well.
  if (i == s.size() || s.size() - i > 10) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (v > 1000000000) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

int64_t ParseEntryDateFromFilename(std::string_view p) {
  std::string name = path::Base(p);
  // The last dot starts the extension, so a slug may contain dots: "2024-05-01-v1.2.md" still ends
  // in ".md".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return 0;
  std::string ext = ToLowerASCII(std::string_view(name).substr(dot));
  if (ext != ".md" && ext != ".markdown") return 0;
  // The day must be followed by "-" or the end of the name, so "2024-05-011.md" has no date.
  static const RE2 kDate("^(\\d{4})-(\\d{2})-(\\d{2})(?:-|$)");
  int y = 0, m = 0, d = 0;
  if (!RE2::PartialMatch(std::string_view(name).substr(0, dot), kDate, &y, &m, &d)) return 0;
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
  return int64_t{y} * 10000 + m * 100 + d;
}

int64_t parseDateString(std::string_view text) {
  std::string s = utf8::TrimSpace(text);
  if (s.empty()) return 0;
  // Parts after the third are ignored and leading zeros are optional: "2024/5/1" gives 20240501. A
  // time after the day, as in "2024-05-01 10:00", makes the third part unreadable and the result
  // 0.
  std::vector<std::string> parts = Split(ReplaceAll(s, "/", "-"), "-");
  if (parts.size() < 3) return 0;
  int64_t v[3];
  for (int i = 0; i < 3; ++i) v[i] = StrictInt(parts[i]).value_or(0);
  if (v[0] <= 0 || v[1] <= 0 || v[2] <= 0) return 0;
  return v[0] * 10000 + v[1] * 100 + v[2];
}

int64_t EntryDateFromMeta(std::string_view path, const FrontMatter& fm) {
  int64_t d = parseDateString(fm.Date);
  return d > 0 ? d : ParseEntryDateFromFilename(path);
}

std::string FormatEntryDate(int64_t n) {
  if (n <= 0) return "";
  // Pages list many dates: the usual four-digit year without printf.
  if (n >= 10000000 && n <= 99999999) {
    // Takes the last digit of its argument, so dividing first selects the digit: for 2024, y / 100
    // is 20 and gives '0'.
    const auto d = [](int64_t v) { return static_cast<char>('0' + v % 10); };
    const int64_t y = n / 10000, m = (n / 100) % 100, day = n % 100;
    return {d(y / 1000), d(y / 100), d(y / 10), d(y), '-', d(m / 10), d(m), '-', d(day / 10), d(day)};
  }
  // Other year lengths come here: 9990101 becomes "999-01-01".
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld-%02lld-%02lld", static_cast<long long>(n / 10000),
                static_cast<long long>((n / 100) % 100), static_cast<long long>(n % 100));
  return buf;
}

std::string formatUnixDisplay(int64_t unix_seconds) {
  if (unix_seconds <= 0) return "—";
  return timeutil::FormatLocal(unix_seconds, "%Y-%m-%d %H:%M");
}

std::string formatEntryDateForNotify(int64_t n) {
  if (n <= 0) return "";
  // Numbers in this window are read as dates and have eight digits, so they can be cut by
  // position. A larger one, such as 1700000000, is formatted as a timestamp in local time.
  if (n >= 19000102 && n <= 30000100) {
    std::string digits = std::to_string(n);
    if (digits.size() == 8) return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
  }
  return timeutil::FormatLocal(n, "%Y-%m-%d");
}

}  // namespace lm
