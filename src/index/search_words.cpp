/*
 * Keeps an in-memory copy of the word vocabulary and turns a search term into a full-text match of
 * the words that contain it. RefreshSearchWords compares the tables' generation with the copy's,
 * reads the words into one packed string and publishes the result through Hold. SearchWordsHolding
 * folds the term, takes the current copy through Held and scans it without a lock, since a
 * published copy is not changed. The generation travels with the match, so a caller can tell
 * whether the narrowing still fits the tables.
 */
#include "index/search_words.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/strings.h"
#include "core/utf8.h"
#include "store/db.h"
#include "store/entries_trigram.h"

namespace lm {

namespace {

// The copy's bound, and how much of it one search may use.
constexpr size_t kMaxWords = 2'000'000;
constexpr size_t kMaxWordBytes = 32u << 20;
constexpr size_t kMaxMatchedWords = 512;
constexpr int64_t kMaxMatchedRows = 20'000;

// The words "ab" and "cde" give text "\0ab\0cde" and start {1, 4}; `start` and `rows` run in
// parallel, and `start` ascends, which the binary search in SearchWordsHolding needs.
struct WordCopy {
  int64_t generation = 0;
  std::string text;             // "\0word\0word..." (no word holds a control character)
  std::vector<uint32_t> start;  // where each word starts in `text`
  std::vector<int64_t> rows;
};

std::mutex g_mu;  // guards g_copy
std::shared_ptr<const WordCopy> g_copy;
std::mutex g_refresh_mu;  // one reader of the vocabulary at a time; guards g_refused
// A generation whose words are over the bound: not read again.
std::optional<int64_t> g_refused;

// The caller's reference keeps the copy alive even if it is replaced or dropped during a search.
std::shared_ptr<const WordCopy> Held() {
  std::lock_guard lock(g_mu);
  return g_copy;
}

void Hold(std::shared_ptr<const WordCopy> copy) {
  std::lock_guard lock(g_mu);
  g_copy = std::move(copy);
}

}  // namespace

Error RefreshSearchWords() {
  DatabasePtr db = GetDB();
  if (!db || db->Kind() != DBKind::kSQLite) return Error();
  // Held through the whole read, so two callers do not load the same vocabulary twice; searches
  // take only g_mu and are not blocked by it.
  std::lock_guard refresh(g_refresh_mu);
  auto g = EntriesTrigramGeneration(*db, db->Prefix());
  if (!g.ok()) return g.err;
  if (auto held = Held(); held && held->generation == g.value) return Error();
  if (g_refused == g.value) return Error();
  // An out-of-date copy only makes searches test every entry.
  ForgetSearchWords();
  auto copy = std::make_shared<WordCopy>();
  auto add = [&](std::string_view word, int64_t rows) {
    copy->text += '\0';
    copy->start.push_back(static_cast<uint32_t>(copy->text.size()));
    copy->text += word;
    copy->rows.push_back(rows);
  };
  auto read = ReadEntriesWords(*db, db->Prefix(), g.value, kMaxWords, kMaxWordBytes, add);
  if (!read.ok()) return read.err;
  if (!read.value.complete) {
    // Only a vocabulary over the bound is remembered as refused. Another incomplete read leaves
    // nothing held and is tried again on the next call.
    if (read.value.too_many) g_refused = g.value;
    return Error();
  }
  copy->generation = g.value;
  copy->text.shrink_to_fit();
  copy->start.shrink_to_fit();
  copy->rows.shrink_to_fit();
  Hold(std::move(copy));
  return Error();
}

void ForgetSearchWords() { Hold(nullptr); }

std::string FoldedWordTerm(std::string_view term) {
  // Decode below relies on the term being valid UTF-8.
  if (term.empty() || !utf8::Valid(term)) return "";
  std::string out;
  for (size_t pos = 0; pos < term.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(term, pos, &len);
    if (c < 0x80) {
      const char a = static_cast<char>(c);
      if (a >= 'A' && a <= 'Z') {
        out += static_cast<char>(a - 'A' + 'a');
      } else if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9')) {
        out += a;
      } else {
        // One refused character refuses the whole term: "Ab9" becomes "ab9", but "a-b" gives "".
        return "";
      }
    } else if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) {
      out.append(term.substr(pos, len));
    } else {
      return "";
    }
    pos += std::max<size_t>(len, 1);
  }
  return out;
}

std::optional<WordNarrowing> SearchWordsHolding(std::string_view term) {
  const std::string folded = FoldedWordTerm(term);
  if (folded.empty()) return std::nullopt;
  std::shared_ptr<const WordCopy> copy = Held();
  if (!copy) return std::nullopt;
  WordNarrowing out;
  out.generation = copy->generation;
  const std::string& text = copy->text;
  size_t words = 0;
  int64_t rows = 0;
  // The folded term holds no NUL, so a hit cannot span two words.
  for (size_t from = 0; from < text.size();) {
    const void* hit = memmem(text.data() + from, text.size() - from, folded.data(), folded.size());
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    // The word holding the hit; the search goes on after it.
    const size_t i = static_cast<size_t>(std::upper_bound(copy->start.begin(), copy->start.end(), at) -
                                         copy->start.begin()) - 1;
    rows += copy->rows[i];
    // A 513th word gives up. This differs from an empty `match`, which says that no word holds the
    // term.
    if (++words > kMaxMatchedWords || rows > kMaxMatchedRows) return std::nullopt;
    const size_t begin = copy->start[i];
    // A word ends just before the next one's separator: in the example above, word 0 ends at 4 - 1
    // = 3.
    const size_t end = i + 1 < copy->start.size() ? copy->start[i + 1] - 1 : text.size();
    if (!out.match.empty()) out.match += " OR ";
    out.match += '"';
    out.match.append(text, begin, end - begin);  // no word holds a double quote
    out.match += '"';
    // Going on from the word's end counts a word once even when it holds the term twice.
    from = end;
  }
  return out;
}

}  // namespace lm
