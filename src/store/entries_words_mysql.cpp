// MySQL: the words of the searched entry columns in ordinary tables, kept
// by the same mark, pending list and steps as the SQLite tables
// (store/entries_trigram.h).
#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/strings.h"
#include "core/utf8.h"
#include "store/entries_trigram.h"
#include "store/schema.h"

namespace lm {

namespace {

constexpr const char* kColumns = "title, summary, content_text, tags";
constexpr int64_t kBlockBits = 12;  // 4096 entry ids a row
constexpr int64_t kBlockIds = int64_t{1} << kBlockBits;
constexpr size_t kBitmapBytes = kBlockIds / 8;
// More ids than this in a block are kept as a bitmap, fewer as a list.
constexpr size_t kMaxListed = kBitmapBytes / 2 - 1;
constexpr size_t kWordChars = 64;  // a longer word is kept as pieces
constexpr size_t kPieceStep = 32;  // ... overlapping by this much
constexpr int64_t kMaxStepRows = kBlockIds;
constexpr int64_t kMaxPendingRows = 512;
constexpr size_t kMaxPendingBlocks = 2;
// MySQL's steps carry more text: each rewrites the rows of whole blocks.
constexpr int64_t kStepBytesFactor = 4;
// What the tables keep, in the mark's `f`: tables of an earlier form (no
// marked tokens before 2, no word pairs before 3) are made afresh.
constexpr int64_t kWordsForm = 3;
// The tokens of adjacent word pairs start with a tab, which no word holds;
// they have rows in the block table only.
constexpr char kPairMark = '\t';
constexpr uint32_t kPairBuckets = 32768;
constexpr size_t kMinPairWordChars = 3;
// 0: ASCII; 1: ASCII then one "…" (a summary cut short); 2: anything else.
constexpr const char* kWordShape =
    "CASE WHEN LENGTH(word) = CHAR_LENGTH(word) THEN 0 "
    "WHEN word LIKE '%\u2026' AND LENGTH(word) = CHAR_LENGTH(word) + 2 THEN 1 ELSE 2 END";

struct Names {
  std::string entries, words, blocks, pending, mark, trig;
  explicit Names(std::string_view prefix)
      : entries(std::string(prefix) + "entries"),
        words(std::string(prefix) + "entries_words"),
        blocks(std::string(prefix) + "entries_word_blocks"),
        pending(std::string(prefix) + "entries_tri_pending"),
        mark(std::string(prefix) + "entries_tri_mark"),
        trig(std::string(prefix) + "entries_tri") {}
  std::vector<std::string> Tables() const { return {words, blocks, pending, mark}; }
  std::vector<std::string> Triggers() const { return {trig + "_pi", trig + "_pu", trig + "_pd"}; }
};

std::string Literals(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(CatalogNameLiteral(n));
  return Join(out, ", ");
}

// The collation of the searched columns, "" when they differ.
Result<std::string> SearchedCollation(Queryer& q, const Names& n) {
  auto rows = q.GetAllPrepared(
      "SELECT DISTINCT COLLATION_NAME AS c FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = " +
      CatalogNameLiteral(n.entries) + " AND COLUMN_NAME IN ('title', 'summary', 'content_text', 'tags')");
  if (!rows.ok()) return rows.err;
  if (rows.value.size() != 1) return std::string();
  std::string c = ToString(rows.value[0], "c");
  return IsASCIIWord(c) ? c : std::string();
}

// The ids of a block row: a bitmap of kBitmapBytes, or 16-bit offsets.
std::vector<uint16_t> DecodeIds(const std::string& data) {
  std::vector<uint16_t> out;
  if (data.size() == kBitmapBytes) {
    for (size_t i = 0; i < kBitmapBytes; ++i) {
      const auto b = static_cast<unsigned char>(data[i]);
      for (int bit = 0; bit < 8; ++bit)
        if (b & (1u << bit)) out.push_back(static_cast<uint16_t>(i * 8 + bit));
    }
    return out;
  }
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    out.push_back(static_cast<uint16_t>(static_cast<unsigned char>(data[i]) |
                                        (static_cast<unsigned char>(data[i + 1]) << 8)));
  return out;
}

// The ids of one row of a block, in order, 2 bytes each (most rows hold
// few of a block's ids).
struct BlockIds {
  std::vector<uint16_t> ids;
  size_t kept = 0;     // ids[0, kept) were there before this step added any
  bool dirty = false;  // changed since read

  // A bitmap of kBitmapBytes, or 16-bit offsets while few.
  std::string Encode() const {
    std::string out;
    if (ids.size() > kMaxListed) {
      out.assign(kBitmapBytes, '\0');
      for (uint16_t id : ids) out[id / 8] = static_cast<char>(out[id / 8] | (1 << (id % 8)));
      return out;
    }
    for (uint16_t id : ids) {
      out.push_back(static_cast<char>(id & 0xFF));
      out.push_back(static_cast<char>(id >> 8));
    }
    return out;
  }
};

bool ASCIIAlnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII characters other than letters, digits and "_" end words (as they
// end the full-text parser's); every other byte (UTF-8 sequences never
// hold ASCII bytes) belongs to one.
bool Separator(unsigned char c) { return c < 0x80 && !ASCIIAlnum(c) && c != '_'; }

bool ASCIISymbol(char32_t c) { return c > 0x20 && c < 0x7F && !ASCIIAlnum(c) && c != '_'; }

// The characters other than ASCII that a folding collation's LIKE equals
// with an ASCII symbol: full-width, small and vertical forms, super- and
// subscripts and a few more (every character of the BMP compared in
// utf8mb4_unicode_ci, _unicode_520_ci and _uca1400_ai_ci; general_ci
// equals none). A text's symbols are these and the ASCII ones.
bool SymbolLike(char32_t c) {
  static constexpr char32_t kSingles[] = {0x37E,  0x1FEF, 0x2024, 0x207A, 0x207C, 0x207D, 0x207E, 0x208A,
                                          0x208C, 0x208D, 0x208E, 0x2260, 0x226E, 0x226F, 0xFB29, 0xFE10,
                                          0xFE47, 0xFE48, 0xFE50, 0xFE52};
  if (std::find(std::begin(kSingles), std::end(kSingles), c) != std::end(kSingles)) return true;
  return (c >= 0xFE13 && c <= 0xFE16) || (c >= 0xFE35 && c <= 0xFE38) || (c >= 0xFE54 && c <= 0xFE57) ||
         (c >= 0xFE59 && c <= 0xFE66) || (c >= 0xFE68 && c <= 0xFE6B) || (c >= 0xFF01 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF5E);
}

// ... and with the ASCII space: the other spaces.
bool SpaceLike(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Letters and digits of scripts no collation equals with punctuation or
// a space (ASCII, Latin, Greek, Cyrillic, kana, CJK ideographs, Hangul).
bool RunLetter(char32_t c) {
  return ASCIIAlnum(c) || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x386 && c <= 0x3FF) ||
         (c >= 0x400 && c <= 0x52F) || (c >= 0x3041 && c <= 0x309F) || (c >= 0x30A1 && c <= 0x30FA) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
}

// A marked token: a run of symbols, or of spaces other than ASCII, kept
// behind one space (no word holds a space), so that they sort together
// and a LIKE pattern that starts with the mark reads only them.
constexpr char kMark = ' ';

bool PairToken(const std::string& token) { return !token.empty() && token[0] == kPairMark; }

// A text character as a caseless REGEXP compares it with ASCII words: the
// ASCII letter (lower case), digit or "_" it equals, or 0 (it ends a word).
char FoldedWordChar(char32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c < 0x80) return ASCIIAlnum(c) || c == '_' ? static_cast<char>(c) : 0;
  switch (c) {
    case 0x17F:  // long s
      return 's';
    case 0x212A:  // Kelvin sign
      return 'k';
    case 0x130:  // dotted and dotless i: equal to "i" in some case rules
    case 0x131:
      return 'i';
    default:
      return 0;
  }
}

bool MissingTableError(const Error& err) { return Contains(err.message(), "Error 1146 "); }

// Runs statements of `rows` rows of `per_row` arguments each, in batches
// whose sizes are powers of two (few statement shapes for the driver's
// cache).
Error Batched(Queryer& q, size_t rows, size_t per_row, const std::function<std::string(size_t)>& sql,
              const Args& args) {
  size_t at = 0;
  while (at < rows) {
    size_t n = 128;
    while (n > rows - at) n /= 2;
    Args part(args.begin() + static_cast<std::ptrdiff_t>(at * per_row),
              args.begin() + static_cast<std::ptrdiff_t>((at + n) * per_row));
    if (Error err = q.Exec(sql(n), part)) return err;
    at += n;
  }
  return Error();
}

std::string Repeat(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + item;
  return out;
}

std::string IdList(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

int64_t CutByBytes(const Rows& rows, int64_t max_bytes, int64_t* taken) {
  int64_t bytes = 0, last = 0;
  *taken = 0;
  for (const Row& r : rows) {
    if (*taken > 0 && bytes + ToInt64(r, "n") > max_bytes) break;
    bytes += ToInt64(r, "n");
    last = ToInt64(r, "id");
    ++*taken;
  }
  return last;
}

constexpr const char* kLength =
    "COALESCE(LENGTH(e.title), 0) + COALESCE(LENGTH(e.summary), 0) + COALESCE(LENGTH(e.content_text), 0) + "
    "COALESCE(LENGTH(e.tags), 0)";

// Gives the entries `ids` (sorted) the words of their current values
// (`texts`; a deleted entry has none): their ids leave every row of their
// blocks, then join the rows of their words. The counts of entries per
// word follow.
Error ApplyWords(Transaction& t, const Names& n, const std::vector<int64_t>& ids,
                 const std::map<int64_t, std::string>& texts) {
  std::set<int64_t> blocks;
  for (int64_t id : ids) blocks.insert(id >> kBlockBits);
  std::vector<int64_t> block_list(blocks.begin(), blocks.end());
  auto rows = t.GetAllPrepared("SELECT word, blk, ids FROM " + n.blocks + " WHERE blk IN (" + IdList(block_list) + ")");
  if (!rows.ok()) return rows.err;
  using Key = std::pair<std::string, int64_t>;  // word, block
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>()(k.first) ^ (static_cast<size_t>(k.second) * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<Key, BlockIds, KeyHash> sets;
  sets.reserve(rows.value.size() * 2);
  std::map<std::string, int64_t> delta;
  for (const Row& r : rows.value) sets[{ToString(r, "word"), ToInt64(r, "blk")}].ids = DecodeIds(ToString(r, "ids"));
  std::map<int64_t, std::vector<bool>> taken;  // per block, the offsets of `ids`
  for (int64_t id : ids) {
    auto& bits = taken[id >> kBlockBits];
    bits.resize(kBlockIds);
    bits[static_cast<size_t>(id & (kBlockIds - 1))] = true;
  }
  for (auto& [key, set] : sets) {
    auto it = taken.find(key.second);
    if (it != taken.end()) {
      const std::vector<bool>& bits = it->second;
      const size_t before = set.ids.size();
      std::erase_if(set.ids, [&](uint16_t id) { return bits[id]; });
      if (set.ids.size() != before) {
        set.dirty = true;
        if (!PairToken(key.first)) delta[key.first] -= static_cast<int64_t>(before - set.ids.size());
      }
    }
    set.kept = set.ids.size();
  }
  // No row holds the ids of `texts` now, and each text gives a token once.
  for (const auto& [id, text] : texts) {
    const auto offset = static_cast<uint16_t>(id & (kBlockIds - 1));
    const auto block = id >> kBlockBits;
    auto add = [&](const std::string& w) {
      BlockIds& set = sets[{w, block}];
      set.ids.push_back(offset);
      set.dirty = true;
    };
    for (const std::string& w : EntryWordsForSearch(text)) {
      add(w);
      ++delta[w];
    }
    for (const std::string& pair : EntryWordPairsForSearch(text)) add(pair);
  }
  // The ids added (in order: `texts` is) after those kept.
  for (auto& [key, set] : sets) {
    if (set.dirty)
      std::inplace_merge(set.ids.begin(), set.ids.begin() + static_cast<std::ptrdiff_t>(set.kept), set.ids.end());
  }
  // Written in key order.
  std::vector<const std::pair<const Key, BlockIds>*> dirty;
  for (const auto& entry : sets)
    if (entry.second.dirty) dirty.push_back(&entry);
  std::sort(dirty.begin(), dirty.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Args upserts, gone;
  size_t upsert_rows = 0;
  std::map<int64_t, std::vector<std::string>> gone_by_block;
  for (const auto* entry : dirty) {
    const auto& [key, set] = *entry;
    if (set.ids.empty()) {
      gone_by_block[key.second].push_back(key.first);
      continue;
    }
    upserts.emplace_back(key.first);
    upserts.emplace_back(key.second);
    upserts.emplace_back(set.Encode());
    ++upsert_rows;
  }
  if (Error err = Batched(
          t, upsert_rows, 3,
          [&](size_t k) {
            return "INSERT INTO " + n.blocks + " (word, blk, ids) VALUES " + Repeat("(?, ?, ?)", k) +
                   " ON DUPLICATE KEY UPDATE ids = VALUES(ids)";
          },
          upserts))
    return err;
  for (const auto& [key, words] : gone_by_block) {
    const int64_t blk = key;  // a lambda captures no structured binding before clang 16
    Args args(words.begin(), words.end());
    if (Error err = Batched(
            t, words.size(), 1,
            [&](size_t k) {
              return "DELETE FROM " + n.blocks + " WHERE blk = " + std::to_string(blk) + " AND word IN (" +
                     Repeat("?", k) + ")";
            },
            args))
      return err;
  }
  Args counts;
  std::vector<std::string> fewer;
  size_t count_rows = 0;
  for (const auto& [w, d] : delta) {
    if (d == 0) continue;
    counts.push_back(w);
    counts.push_back(d);
    ++count_rows;
    if (d < 0) fewer.push_back(w);
  }
  if (Error err = Batched(
          t, count_rows, 2,
          [&](size_t k) {
            return "INSERT INTO " + n.words + " (word, n) VALUES " + Repeat("(?, ?)", k) +
                   " ON DUPLICATE KEY UPDATE n = n + VALUES(n)";
          },
          counts))
    return err;
  // A word no entry holds any more goes (a row of it would say otherwise).
  Args fewer_args(fewer.begin(), fewer.end());
  return Batched(
      t, fewer.size(), 1,
      [&](size_t k) {
        return "DELETE FROM " + n.words + " WHERE n <= 0 AND word IN (" + Repeat("?", k) +
               ") AND NOT EXISTS (SELECT 1 FROM " + n.blocks + " b WHERE b.word = " + n.words + ".word)";
      },
      fewer_args);
}

Result<std::map<int64_t, std::string>> TextsOf(Transaction& t, const Names& n, const std::string& where) {
  auto rows = t.GetAllPrepared("SELECT id, " + std::string(kColumns) + " FROM " + n.entries + " WHERE " + where);
  if (!rows.ok()) return rows.err;
  std::map<int64_t, std::string> out;
  for (const Row& r : rows.value) {
    // One text: a word never spans two columns.
    out[ToInt64(r, "id")] = ToString(r, "title") + "\n" + ToString(r, "summary") + "\n" + ToString(r, "content_text") +
                            "\n" + ToString(r, "tags");
  }
  return out;
}

}  // namespace

std::vector<std::string> EntryWordsForSearch(std::string_view text) {
  std::set<std::string> words;
  // A long run in pieces of kWordChars every kPieceStep characters (marked:
  // one fewer, for the mark): every part of it of kPieceStep characters
  // lies inside one of them.
  auto keep = [&](std::string_view run, bool marked) {
    const size_t most = marked ? kWordChars - 1 : kWordChars;
    const std::string mark = marked ? std::string(1, kMark) : "";
    for (std::string_view rest = run;; rest.remove_prefix(utf8::OffsetOfCodePoint(rest, kPieceStep))) {
      words.insert(mark + utf8::TruncateCodePoints(rest, most));
      if (utf8::CountCodePoints(rest) <= most) break;
    }
  };
  // The symbols (ASCII and their look-alikes) and the spaces other than
  // ASCII, each kind in runs of its own.
  if (utf8::Valid(text)) {
    int kind = 0;  // of the run at `from`: 1 symbols, 2 spaces
    size_t from = 0;
    for (size_t pos = 0;;) {
      size_t len = 1;
      const char32_t c = pos < text.size() ? utf8::Decode(text, pos, &len) : 0;
      const int k = pos >= text.size() ? 0 : ASCIISymbol(c) || SymbolLike(c) ? 1 : SpaceLike(c) ? 2 : 0;
      if (k != kind) {
        if (kind != 0) keep(text.substr(from, pos - from), true);
        kind = k;
        from = pos;
      }
      if (pos >= text.size()) break;
      pos += std::max<size_t>(len, 1);
    }
  }
  for (size_t i = 0; i < text.size();) {
    if (Separator(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !Separator(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    keep(word, false);
  }
  return {words.begin(), words.end()};
}

std::string WordPairToken(std::string_view first, std::string_view second) {
  // FNV-1a: the buckets are stored, so the hash may never change.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
  };
  mix(first);
  mix(" ");
  mix(second);
  return std::string(1, kPairMark) + std::to_string(h % kPairBuckets);
}

std::vector<std::string> EntryWordPairsForSearch(std::string_view text) {
  std::set<std::string> pairs;
  std::string previous, word;
  bool previous_kept = false;
  auto end_word = [&] {
    if (word.empty()) return;
    const bool kept = word.size() >= kMinPairWordChars;
    if (kept && previous_kept) pairs.insert(WordPairToken(previous, word));
    previous.swap(word);
    previous_kept = kept;
    word.clear();
  };
  const bool valid = utf8::Valid(text);
  for (size_t pos = 0; pos < text.size();) {
    size_t len = 1;
    const auto b = static_cast<unsigned char>(text[pos]);
    const char32_t c = b < 0x80 || !valid ? b : utf8::Decode(text, pos, &len);
    if (const char f = FoldedWordChar(c)) {
      word.push_back(f);
    } else {
      end_word();
    }
    pos += std::max<size_t>(len, 1);
  }
  end_word();
  return {pairs.begin(), pairs.end()};
}

std::vector<std::string> SearchWordRuns(std::string_view term) {
  std::vector<std::string> runs;
  std::string run;
  size_t chars = 0;
  auto flush = [&] {
    if (!run.empty()) runs.push_back(run);
    run.clear();
    chars = 0;
  };
  if (!utf8::Valid(term)) return runs;
  for (size_t pos = 0; pos < term.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(term, pos, &len);
    // Characters that no collation equals with a separator: a text part
    // equal to a run of them lies inside one word.
    if (!RunLetter(c)) {
      flush();
    } else if (chars < kPieceStep) {
      // A part of a run lies inside the same word: kPieceStep characters
      // fit every piece of a long word.
      run.append(term.substr(pos, len));
      ++chars;
    }
    pos += std::max<size_t>(len, 1);
  }
  flush();
  return runs;
}

std::vector<SearchTermRun> SearchTermRuns(std::string_view term) {
  std::vector<SearchTermRun> runs;
  if (!utf8::Valid(term)) return runs;
  enum Kind { kOther, kLetter, kSymbol, kSpace };
  auto kind_of = [](char32_t c) {
    if (RunLetter(c) || c == '_') return kLetter;
    if (ASCIISymbol(c) || SymbolLike(c)) return kSymbol;
    if (c == ' ' || SpaceLike(c)) return kSpace;
    return kOther;
  };
  struct Char {
    Kind kind;
    std::string_view text;
  };
  std::vector<Char> chars;
  for (size_t pos = 0; pos < term.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(term, pos, &len);
    len = std::max<size_t>(len, 1);
    chars.push_back({kind_of(c), term.substr(pos, len)});
    pos += len;
  }
  for (size_t i = 0; i < chars.size();) {
    const Kind k = chars[i].kind;
    if (k != kLetter && k != kSymbol) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < chars.size() && chars[j].kind == k) ++j;
    SearchTermRun run;
    run.symbols = k == kSymbol;
    // A part of a run lies inside one token: kPieceStep characters fit
    // every piece of a long one.
    for (size_t c = i; c < std::min(j, i + kPieceStep); ++c) run.text.append(chars[c].text);
    // What the text has next to a letter run ends its token, unless it is a
    // look-alike other than ASCII (then inside a word: the caller asks the
    // marked tokens); next to a symbol run, what is no symbol ends its
    // token.
    auto bound = [&](size_t at, std::string* by) {
      const Kind n = chars[at].kind;
      if (run.symbols) return n == kLetter || n == kSpace;
      if (n != kSymbol && n != kSpace) return false;
      *by = std::string(chars[at].text);
      return true;
    };
    run.starts = i > 0 && bound(i - 1, &run.before);
    run.ends = j == i + std::min(j - i, kPieceStep) && j < chars.size() && bound(j, &run.after);
    runs.push_back(std::move(run));
    i = j;
  }
  return runs;
}

std::string SearchTermPattern(const SearchTermRun& run, bool starts, bool ends) {
  std::string out = run.symbols ? std::string(1, kMark) : "";
  if (!starts) out += '%';
  for (char c : run.text) {
    if (c == '%' || c == '_' || c == '!') out += '!';
    out += c;
  }
  if (!ends) out += '%';
  return out;
}

std::string SearchLookAlikePattern(std::string_view c) {
  std::string out = std::string(1, kMark) + "%";
  for (char b : c) {
    if (b == '%' || b == '_' || b == '!') out += '!';
    out += b;
  }
  return out + "%";
}

Error EnsureEntriesWordsMySQL(const DatabasePtr& db, std::string_view prefix) {
  const Names n(prefix);
  auto exists = db->GetOnePrepared("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                                   "TABLE_NAME = " +
                                   CatalogNameLiteral(n.entries));
  if (!exists.ok()) return exists.err;
  if (!exists.value || ToInt64(*exists.value) == 0) return Error();
  auto coll = SearchedCollation(*db, n);
  if (!coll.ok()) return coll.err;
  auto tables = db->GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" +
      Literals(n.Tables()) + ")");
  if (!tables.ok()) return tables.err;
  auto triggers = db->GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND TRIGGER_NAME IN (" +
      Literals(n.Triggers()) + ")");
  if (!triggers.ok()) return triggers.err;
  // The words in the searched collation, and their shape (kWordShape):
  // indexed, for the search's look-ups.
  const std::string folded = "folded VARCHAR(64) CHARACTER SET utf8mb4 COLLATE " + coll.value + " AS (word) VIRTUAL";
  const std::string shape = std::string("shape TINYINT AS (") + kWordShape + ") VIRTUAL";
  const std::string keys = "KEY idx_" + n.words + "_folded (folded), KEY idx_" + n.words + "_shape (shape)";
  if (tables.value && ToInt64(*tables.value) == 4 && triggers.value && ToInt64(*triggers.value) == 3) {
    // A mark without the form (tables of before the marked tokens) is an
    // error here, and so made afresh.
    auto stored = db->GetRowPrepared("SELECT c, f FROM " + n.mark);
    if (stored.ok() && stored.value && ToString(*stored.value, "c") == coll.value && !coll.value.empty() &&
        ToInt64(*stored.value, "f") == kWordsForm) {
      auto columns = db->GetOnePrepared(
          "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
          CatalogNameLiteral(n.words) + " AND COLUMN_NAME IN ('folded', 'shape')");
      if (!columns.ok()) return columns.err;
      // Tables of before the columns cut words at "_" too: made afresh.
      if (columns.value && ToInt64(*columns.value) == 2) return Error();
    }
  }
  // Anything missing, of another form or of another collation: made
  // afresh, every entry waits. Columns of different collations are not
  // narrowed at all.
  for (const std::string& trig : n.Triggers())
    if (Error err = ExecSchemaStatement(*db, "DROP TRIGGER IF EXISTS " + trig)) return err;
  for (const std::string& table : n.Tables())
    if (Error err = ExecSchemaStatement(*db, "DROP TABLE IF EXISTS " + table)) return err;
  if (coll.value.empty()) return Error();
  const std::string bin = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
  const std::string note = "INSERT IGNORE INTO " + n.pending + " (id) SELECT {id} FROM " + n.mark + " WHERE {id} <= " +
                           n.mark + ".w LOCK IN SHARE MODE";
  auto noting = [&](const std::string& id) {
    std::string s = note;
    for (size_t at; (at = s.find("{id}")) != std::string::npos;) s.replace(at, 4, id);
    return s;
  };
  std::string same = "OLD.id <=> NEW.id";
  for (const char* c : {"title", "summary", "content_text", "tags"})
    same += std::string(" AND CAST(OLD.") + c + " AS BINARY) <=> CAST(NEW." + c + " AS BINARY)";
  // Each harmless twice (ExecSchemaStatement): the mark has one row, by key.
  const std::vector<std::string> steps = {
      "CREATE TABLE IF NOT EXISTS " + n.mark +
          " (k TINYINT NOT NULL, w BIGINT NOT NULL, c VARCHAR(64) NOT NULL, f INT NOT NULL, PRIMARY KEY (k))" + bin,
      "INSERT IGNORE INTO " + n.mark + " (k, w, c, f) VALUES (1, 0, '" + coll.value + "', " +
          std::to_string(kWordsForm) + ")",
      "CREATE TABLE IF NOT EXISTS " + n.pending + " (id BIGINT NOT NULL, PRIMARY KEY (id))" + bin,
      "CREATE TABLE IF NOT EXISTS " + n.words + " (word VARCHAR(64) NOT NULL, n INT NOT NULL, " + folded + ", " +
          shape + ", PRIMARY KEY (word), " + keys + ")" + bin,
      "CREATE TABLE IF NOT EXISTS " + n.blocks + " (word VARCHAR(64) NOT NULL, blk INT NOT NULL, ids VARBINARY(" +
          std::to_string(kBitmapBytes) + ") NOT NULL, PRIMARY KEY (word, blk), KEY idx_" + n.blocks + "_blk (blk))" +
          bin,
      // Ids come again only when written so (or the table was emptied).
      "CREATE TRIGGER IF NOT EXISTS " + n.trig + "_pi AFTER INSERT ON " + n.entries + " FOR EACH ROW " +
          noting("NEW.id"),
      "CREATE TRIGGER IF NOT EXISTS " + n.trig + "_pd AFTER DELETE ON " + n.entries + " FOR EACH ROW " +
          noting("OLD.id"),
      "CREATE TRIGGER IF NOT EXISTS " + n.trig + "_pu AFTER UPDATE ON " + n.entries + " FOR EACH ROW IF NOT (" +
          same + ") THEN " + noting("OLD.id") + "; " + noting("NEW.id") + "; END IF",
  };
  for (const std::string& sql : steps) {
    if (Error err = ExecSchemaStatement(*db, sql)) {
      // Without every piece the search scans, as before the tables.
      for (const std::string& trig : n.Triggers()) (void)db->Exec("DROP TRIGGER IF EXISTS " + trig);
      for (const std::string& table : n.Tables()) (void)db->Exec("DROP TABLE IF EXISTS " + table);
      return err;
    }
  }
  return Error();
}

Result<int64_t> TokenisePendingEntriesMySQL(Database& db, std::string_view prefix, int64_t max_bytes) {
  const Names n(prefix);
  auto tx = db.Begin();
  if (!tx.ok()) return tx.err;
  Transaction& t = *tx.value;
  // The mark's lock orders the steps, and holds the writers' notes (which
  // read it in share mode) until this step's end.
  auto mark = t.GetAllPrepared("SELECT w FROM " + n.mark + " FOR UPDATE");
  if (!mark.ok()) return MissingTableError(mark.err) ? Result<int64_t>(int64_t{0}) : Result<int64_t>(mark.err);
  if (mark.value.empty()) return int64_t{0};
  const int64_t w = ToInt64(mark.value[0], "w");
  max_bytes *= kStepBytesFactor;
  int64_t taken = 0;
  // Above the mark: the ids in order, within one block.
  auto above = t.GetAllPrepared("SELECT e.id, " + std::string(kLength) + " AS n FROM " + n.entries +
                                    " e WHERE e.id > ? AND e.id < ? ORDER BY e.id LIMIT ?",
                                {w, ((w + 1) / kBlockIds + 1) * kBlockIds, kMaxStepRows});
  if (!above.ok()) return above.err;
  if (above.value.empty()) {
    // The next entry may lie in a later block.
    above = t.GetAllPrepared("SELECT e.id, " + std::string(kLength) + " AS n FROM " + n.entries +
                                 " e WHERE e.id > ? ORDER BY e.id LIMIT 1",
                             {w});
    if (!above.ok()) return above.err;
  }
  if (const int64_t last = CutByBytes(above.value, max_bytes, &taken); taken > 0) {
    auto texts = TextsOf(t, n, "id > " + std::to_string(w) + " AND id <= " + std::to_string(last));
    if (!texts.ok()) return texts.err;
    std::vector<int64_t> ids;
    for (const auto& [id, text] : texts.value) ids.push_back(id);
    if (Error err = ApplyWords(t, n, ids, texts.value)) return err;
    if (Error err = t.Exec("UPDATE " + n.mark + " SET w = ?", {last})) return err;
  } else {
    auto pending = t.GetAllPrepared("SELECT t.id, " + std::string(kLength) + " AS n FROM " + n.pending + " t LEFT JOIN " +
                                        n.entries + " e ON e.id = t.id ORDER BY t.id LIMIT ?",
                                    {kMaxPendingRows});
    if (!pending.ok()) return pending.err;
    Rows cut;
    std::set<int64_t> blocks;
    for (const Row& r : pending.value) {
      blocks.insert(ToInt64(r, "id") >> kBlockBits);
      if (blocks.size() > kMaxPendingBlocks) break;
      cut.push_back(r);
    }
    CutByBytes(cut, max_bytes, &taken);
    if (taken == 0) return int64_t{0};
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < taken; ++i) ids.push_back(ToInt64(cut[static_cast<size_t>(i)], "id"));
    auto texts = TextsOf(t, n, "id IN (" + IdList(ids) + ")");
    if (!texts.ok()) return texts.err;
    if (Error err = ApplyWords(t, n, ids, texts.value)) return err;
    if (Error err = t.Exec("DELETE FROM " + n.pending + " WHERE id IN (" + IdList(ids) + ")")) return err;
  }
  if (Error err = t.Commit()) return err;
  return taken;
}

Result<bool> EntriesWordsWaitingMySQL(Database& db, std::string_view prefix) {
  const Names n(prefix);
  auto one = db.GetOnePrepared("SELECT EXISTS (SELECT 1 FROM " + n.pending + ") OR EXISTS (SELECT 1 FROM " + n.entries +
                               " WHERE id > (SELECT w FROM " + n.mark + "))");
  if (!one.ok()) return MissingTableError(one.err) ? Result<bool>(false) : Result<bool>(one.err);
  return one.value && ToInt64(*one.value) != 0;
}

Error ForgetEntriesWordsMySQL(Queryer& q, std::string_view prefix) {
  const Names n(prefix);
  // The mark first: every entry then waits, and a row left of an entry
  // goes when a step takes that id again.
  Error err = q.Exec("UPDATE " + n.mark + " SET w = 0");
  if (err) return MissingTableError(err) ? Error() : err;
  for (const std::string& table : {n.pending, n.blocks, n.words})
    if (Error e = q.Exec("DELETE FROM " + table)) return e;
  return Error();
}

Result<MySQLWordTables> ReadMySQLWordTables(Queryer& q, std::string_view prefix) {
  const Names n(prefix);
  MySQLWordTables out;
  auto mark = q.GetRowPrepared("SELECT w, c, f FROM " + n.mark);
  // Tables of another form (left by an earlier version of the server, the
  // first without the column) may lack tokens the search relies on.
  if (!mark.ok()) {
    if (MissingTableError(mark.err) || Contains(mark.err.message(), "Error 1054 ")) return out;
    return mark.err;
  }
  if (!mark.value || !IsASCIIWord(ToString(*mark.value, "c")) || ToInt64(*mark.value, "f") != kWordsForm) return out;
  out.present = true;
  out.mark = ToInt64(*mark.value, "w");
  out.collation = ToString(*mark.value, "c");
  out.words = n.words;
  out.pending = n.pending;
  return out;
}

Error EntriesHoldingWordsMySQL(Queryer& q, std::string_view prefix, const std::vector<std::string>& words,
                               std::vector<uint64_t>* bits, std::string_view head) {
  const Names n(prefix);
  constexpr size_t kBatch = 64;
  for (size_t at = 0; at < words.size(); at += kBatch) {
    // One statement shape: a short batch repeats its last word.
    Args args;
    for (size_t i = at; i < at + kBatch; ++i) args.push_back(words[std::min(i, words.size() - 1)]);
    auto rows = q.GetAllPrepared(std::string(head) + "SELECT blk, ids FROM " + n.blocks + " WHERE word IN (" +
                                     Repeat("?", kBatch) + ")",
                                 args);
    if (!rows.ok()) return rows.err;
    for (const Row& r : rows.value) {
      const std::string data = ToString(r, "ids");
      const auto first = static_cast<size_t>(ToInt64(r, "blk")) * (kBlockIds / 64);
      if (bits->size() < first + kBlockIds / 64) bits->resize(first + kBlockIds / 64);
      uint64_t* block = bits->data() + first;
      if (data.size() == kBitmapBytes) {
        for (size_t i = 0; i < kBitmapBytes; ++i)
          block[i / 8] |= uint64_t{static_cast<unsigned char>(data[i])} << (8 * (i % 8));
      } else {
        for (uint16_t off : DecodeIds(data)) block[off / 64] |= uint64_t{1} << (off % 64);
      }
    }
  }
  return Error();
}

Error EntriesHoldingWordsMySQL(Queryer& q, std::string_view prefix, const std::vector<std::string>& words,
                               std::vector<int64_t>* ids, std::string_view head) {
  std::vector<uint64_t> bits;
  if (Error err = EntriesHoldingWordsMySQL(q, prefix, words, &bits, head)) return err;
  // Many words share entries: the bits join them, and come out in order.
  for (size_t i = 0; i < bits.size(); ++i)
    for (uint64_t b = bits[i]; b != 0; b &= b - 1) ids->push_back(static_cast<int64_t>(i * 64) + std::countr_zero(b));
  return Error();
}

}  // namespace lm
