#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/utf8.h"
#include "index/search.h"
#include "index/search_mysql_walk.h"
#include "store/entries_trigram.h"

namespace lm::mysql_search {

// ---- Full-text matches decided without MATCH
//
// MariaDB builds a MATCH's whole match set, ranked, before its first row
// (90 ms for a word of nearly every entry at 200k entries; seconds for a
// phrase of common words, each of whose entries it reads again), and a
// rare word's matches are each read at random. For a query of plain ASCII
// words, or one phrase of them, the set is decided from the word tables
// instead: the full-text parser cuts the text at every ASCII character
// other than letters, digits and "_" (the word tables' breaks too) and at
// the punctuation of kBreakList, and the collations of kFoldingCollations
// equal an ASCII letter with its other case and no other ASCII character.
// So an entry
// - holding a word of the tables that is a query word (in the collation),
//   alone or between breaks of kBreakList, holds it;
// - holding no such word, nor a word with a character not known to differ
//   from every ASCII letter and digit in a way the tables cannot compare
//   (an accent between breaks: "alért" equals "alert"), does not;
// and the rest (and the entries waiting for a step) are tested on their
// text, where a query word between breaks is a match; one that does not
// show it, before the page's last row, hands the search back to MATCH. A
// phrase's entries hold all its words and the tokens of its pairs of
// words, and each is tested on its text (column by column, as the parser
// reads them): the words one after the other with only breaks between. A
// term of anything else is matched by MATCH.

const char* const kFoldingCollations[] = {"utf8mb4_unicode_ci", "utf8mb4_unicode_520_ci", "utf8mb4_general_ci",
                                          "utf8mb3_unicode_ci", "utf8mb3_unicode_520_ci", "utf8mb3_general_ci",
                                          "utf8_unicode_ci",    "utf8_unicode_520_ci",    "utf8_general_ci"};
// InnoDB's own stopwords of three characters or more (shorter words are
// never indexed): a query word among them is dropped.
const char* const kStopwords[] = {"about", "are", "com", "for", "from", "how", "that", "the", "this",
                                  "und",   "was", "what", "when", "where", "who", "will", "with", "www"};
// Punctuation the parser breaks words at (NBSP, "·", "–", "—", "‘", "’",
// "“", "”", "…", "、", "。", "「", "」", "！", "（", "）", "，", "：", "；",
// "？"); like ASCII punctuation, none equals a letter or digit.
const char32_t kBreakList[] = {0xA0,   0xB7,   0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x3001,
                               0x3002, 0x300C, 0x300D, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F};

bool IsBreak(char32_t c) { return std::find(std::begin(kBreakList), std::end(kBreakList), c) != std::end(kBreakList); }

// Characters that no collation of kFoldingCollations equals with an ASCII
// letter or digit, nor ignores: CJK ideographs, kana, Hangul and kBreakList.
bool DiffersFromASCIIWords(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3041 && c <= 0x3096) ||
         (c >= 0x30A1 && c <= 0x30FA) || (c >= 0xAC00 && c <= 0xD7A3) || IsBreak(c);
}

// Latin letters other than ASCII: word characters to the parser, which
// the collation may equal with ASCII letters (or pairs of them).
bool LatinLetter(char32_t c) { return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7; }

bool ASCIIWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr int64_t kMaxPlainWord = 31;
constexpr size_t kMaxQueryWords = 32;

// A query as the full-text parser reads it, when it can be decided here.
struct PlainQuery {
  std::vector<std::string> words;  // lower case, each once (a phrase: in order)
  bool phrase = false;             // one quoted phrase
};

// The query's words, when the term is ASCII, every word the index holds
// one it can keep whole, and any double quote one phrase around the whole
// term; none otherwise. Words the index never holds (shorter than its
// least, stopwords) are dropped (a phrase of them is left to MATCH).
std::optional<PlainQuery> ParsePlainQuery(std::string_view term, int64_t min_chars, int64_t max_chars) {
  PlainQuery q;
  if (term.find('"') != std::string_view::npos) {
    if (term.size() < 2 || term.front() != '"' || term.back() != '"' ||
        term.substr(1, term.size() - 2).find('"') != std::string_view::npos)
      return std::nullopt;
    q.phrase = true;
    term = term.substr(1, term.size() - 2);
  }
  for (size_t i = 0; i < term.size();) {
    if (static_cast<unsigned char>(term[i]) >= 0x80) return std::nullopt;
    if (!ASCIIWordChar(term[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < term.size() && ASCIIWordChar(term[j])) ++j;
    const std::string w = ToLowerASCII(term.substr(i, j - i));
    i = j;
    const auto n = static_cast<int64_t>(w.size());
    // The tables keep longer words as overlapping pieces of 33 to 64
    // characters, which are not words of the text; "word…" stays shorter.
    if (n > std::min<int64_t>(max_chars, kMaxPlainWord)) return std::nullopt;
    const bool kept = n >= std::max<int64_t>(min_chars, 3) &&
                      std::find(std::begin(kStopwords), std::end(kStopwords), w) == std::end(kStopwords);
    if (!kept) {
      if (q.phrase) return std::nullopt;
      continue;
    }
    if (q.phrase || std::find(q.words.begin(), q.words.end(), w) == q.words.end()) q.words.push_back(w);
  }
  if (q.words.size() > kMaxQueryWords || (q.phrase && q.words.size() < 2)) return std::nullopt;
  return q;
}

// Patterns over an entry's text, as REGEXP reads a column of these
// collations: code points, and letters of either case. The characters a
// word of the parser never holds, and those it holds: a word
// starts where none of those stands before, and ends where none follows.
std::string NotWordClass() {
  std::string out = "\\x{00}-\\x{2F}\\x{3A}-\\x{40}\\x{5B}-\\x{5E}\\x{60}\\x{7B}-\\x{7F}";
  for (char32_t c : kBreakList) out += fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(c));
  return out;
}
std::string Starts() { return "(?<![^" + NotWordClass() + "])"; }
std::string Ends() { return "(?![^" + NotWordClass() + "])"; }

// One of `words` between breaks.
std::string WordsPattern(const std::vector<std::string>& words) {
  std::string alt;
  for (const std::string& w : words) alt += (alt.empty() ? "" : "|") + w;
  return "(?i)" + Starts() + "(?:" + alt + ")" + Ends();
}

// The words of a phrase one after the other with only breaks between.
std::string PhrasePattern(const std::vector<std::string>& words) {
  std::string out = "(?i)" + Starts();
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += "[" + NotWordClass() + "]+";
    out += words[i];
  }
  return out + Ends();
}

enum class WordHolds { kNone, kMatch, kMaybe };
// What a word of the tables, not equal to `w` in the collation, says of an
// entry holding it: that it holds `w` between breaks, maybe (its
// characters are not all known apart, a piece between breaks has Latin
// letters the collation may equal with `w`, or `w` lies in a piece next to
// other than ASCII), or not.
WordHolds WordSays(std::string_view word, const std::string& w) {
  if (!utf8::Valid(word)) return WordHolds::kMaybe;
  // A piece of a longer word may start or end inside one of the text's.
  const bool cut = utf8::CountCodePoints(word) > static_cast<size_t>(kMaxPlainWord + 1);
  bool maybe = false, whole = true;
  // Its pieces between breaks: each is a word to the parser.
  std::string piece;
  bool ascii = true, latin = false;
  auto end_piece = [&] {
    const std::string lower = ToLowerASCII(piece);
    if (latin && (!whole || cut)) maybe = true;
    if (ascii && !cut && lower == w) return true;
    if ((!ascii || cut) && lower.find(w) != std::string::npos) maybe = true;
    piece.clear();
    ascii = true;
    latin = false;
    return false;
  };
  for (size_t pos = 0; pos < word.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(word, pos, &len);
    if (c >= 0x80 && !DiffersFromASCIIWords(c) && !LatinLetter(c)) return WordHolds::kMaybe;
    if (IsBreak(c)) {
      whole = false;
      if (end_piece()) return WordHolds::kMatch;
    } else {
      if (c >= 0x80) ascii = false;
      if (LatinLetter(c)) latin = true;
      piece.append(word.substr(pos, len));
    }
    pos += std::max<size_t>(len, 1);
  }
  // A whole word (no breaks) of Latin letters is one word to the parser,
  // and the collation said it is not `w`.
  if (end_piece()) return WordHolds::kMatch;
  return maybe ? WordHolds::kMaybe : WordHolds::kNone;
}

Result<std::optional<Walked>> DecidedFullText(Connection& q, const MySQLEntrySearch& s, const SearchBudget& budget) {
  const std::string& p = s.prefix;
  auto tables = ReadMySQLWordTables(q, p);
  if (!tables.ok()) return tables.err;
  if (!tables.value.present || std::find(std::begin(kFoldingCollations), std::end(kFoldingCollations),
                                         tables.value.collation) == std::end(kFoldingCollations))
    return std::optional<Walked>();
  // The parser's settings; a stopword list of the site's own is not known here.
  auto settings = q.GetRowPrepared(
      budget.Wrap("SELECT @@innodb_ft_min_token_size AS lo, @@innodb_ft_max_token_size AS hi, "
                  "COALESCE(@@innodb_ft_server_stopword_table, '') AS server, "
                  "COALESCE(@@innodb_ft_user_stopword_table, '') AS user"));
  if (!settings.ok() || !settings.value || !ToString(*settings.value, "server").empty() ||
      !ToString(*settings.value, "user").empty())
    return std::optional<Walked>();
  const auto query = ParsePlainQuery(s.term, ToInt64(*settings.value, "lo"), ToInt64(*settings.value, "hi"));
  if (!query) return std::optional<Walked>();
  const std::vector<std::string>& words = query->words;
  if (words.empty()) return std::optional<Walked>(Walked());  // the index holds none of them
  auto waiting = Waiting(q, s, tables.value, budget);
  if (!waiting.ok()) return waiting.err;
  if (!waiting.value) return std::optional<Walked>();

  // The words equal to a query word in the collation (alone, or cut short
  // in a summary), and those of other characters than ASCII.
  Args args;
  std::string marks;
  for (const std::string& w : words) {
    args.push_back(w);
    args.push_back(w + "\u2026");
    marks += marks.empty() ? "?, ?" : ", ?, ?";
  }
  if (Error err = budget.Left()) return err;
  auto equal = q.GetAllPrepared(
      budget.Wrap("SELECT word, folded FROM " + tables.value.words + " WHERE folded IN (" + marks + ")"), args);
  if (!equal.ok()) return equal.err;
  auto other = q.GetAllPrepared(budget.Wrap("SELECT word FROM " + tables.value.words + " WHERE shape = 2 LIMIT ?"),
                                {static_cast<int64_t>(kMaxOtherWords + 1)});
  if (!other.ok()) return other.err;
  if (other.value.size() > kMaxOtherWords) return std::optional<Walked>();
  // Per query word, the words that hold it and those that may.
  std::vector<std::vector<std::string>> matching(words.size()), maybe(words.size());
  std::set<std::string> equal_words;
  for (const Row& r : equal.value) {
    // "alert" or "alert…" in the collation: it holds the word it equals.
    std::string f = ToString(r, "folded");
    if (EndsWith(f, "\u2026")) f.resize(f.size() - std::string_view("\u2026").size());
    const std::string lower = ToLowerASCII(f);
    for (size_t i = 0; i < words.size(); ++i) {
      if (utf8::EqualFold(lower, words[i]) || lower == words[i]) matching[i].push_back(ToString(r, "word"));
    }
    equal_words.insert(ToString(r, "word"));
  }
  for (const Row& r : other.value) {
    const std::string w = ToString(r, "word");
    if (equal_words.count(w)) continue;
    for (size_t i = 0; i < words.size(); ++i) {
      const WordHolds says = WordSays(w, words[i]);
      if (says == WordHolds::kMatch) matching[i].push_back(w);
      if (says == WordHolds::kMaybe) maybe[i].push_back(w);
    }
  }
  WalkPlan plan;
  plan.mark = tables.value.mark;
  // An entry waiting for a step may have lost its words.
  const IdSet pending = SetOf(*waiting.value);
  IdSet undecided_unless = pending;  // a phrase: those its test cannot rule out
  if (!query->phrase) {
    std::vector<std::string> all_matching, all_maybe;
    for (size_t i = 0; i < words.size(); ++i) {
      all_matching.insert(all_matching.end(), matching[i].begin(), matching[i].end());
      all_maybe.insert(all_maybe.end(), maybe[i].begin(), maybe[i].end());
    }
    if (Error err = budget.Left()) return err;
    if (!all_matching.empty())
      if (Error err = EntriesHoldingWordsMySQL(q, p, all_matching, &plan.sure.bits, budget.Wrap(""))) return err;
    if (!all_maybe.empty())
      if (Error err = EntriesHoldingWordsMySQL(q, p, all_maybe, &plan.test.bits, budget.Wrap(""))) return err;
    plan.sure.Join(pending, false);
    plan.test.Join(pending);
    plan.test.Join(plan.sure, false);
  } else {
    // Every word held (or maybe held): a candidate, tested.
    std::vector<std::string> all_maybe;
    for (size_t i = 0; i < words.size(); ++i) {
      IdSet of;
      std::vector<std::string> holding = matching[i];
      holding.insert(holding.end(), maybe[i].begin(), maybe[i].end());
      all_maybe.insert(all_maybe.end(), maybe[i].begin(), maybe[i].end());
      if (Error err = budget.Left()) return err;
      if (!holding.empty())
        if (Error err = EntriesHoldingWordsMySQL(q, p, holding, &of.bits, budget.Wrap(""))) return err;
      if (i == 0) {
        plan.test = std::move(of);
      } else {
        plan.test.Meet(of);
      }
    }
    if (!all_maybe.empty())
      if (Error err = EntriesHoldingWordsMySQL(q, p, all_maybe, &undecided_unless.bits, budget.Wrap(""))) return err;
    // An entry whose text has the phrase holds the token of each of its
    // pairs of words: the others are no match, unless the test could not
    // rule them out anyway.
    std::vector<std::string> pairs;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      std::string token = WordPairToken(words[i], words[i + 1]);
      if (std::find(pairs.begin(), pairs.end(), token) == pairs.end()) pairs.push_back(std::move(token));
    }
    for (const std::string& token : pairs) {
      IdSet of;
      if (Error err = budget.Left()) return err;
      if (Error err = EntriesHoldingWordsMySQL(q, p, {token}, &of.bits, budget.Wrap(""))) return err;
      of.Join(undecided_unless);
      plan.test.Meet(of);
    }
    plan.test.Join(pending);
  }
  auto entries = LastId(q, s, budget);
  if (!entries.ok()) return entries.err;
  // Many entries to test that may hold a word (a site written with
  // accents): MATCH is cheaper.
  const auto unsure = static_cast<int64_t>(query->phrase ? undecided_unless.Count() : plan.test.Count());
  if (unsure > 64 && unsure * 16 > entries.value) return std::optional<Walked>();
  const std::string pattern = query->phrase ? PhrasePattern(words) : WordsPattern(words);
  const int64_t mark = plan.mark;
  auto test_text = [&](const std::vector<int64_t>& ids) -> Result<Tested> {
    // A phrase lies inside one column.
    std::string where, sep;
    Args patterns;
    if (query->phrase) {
      for (const char* c : {"title", "summary", "content_text", "tags"}) {
        where += sep + "e." + c + " REGEXP ?";
        sep = " OR ";
        patterns.push_back(pattern);
      }
    } else {
      where = "CONCAT_WS('\\n', e.title, e.summary, e.content_text, e.tags) REGEXP ?";
      patterns.push_back(pattern);
    }
    auto rows = Once(q, "SELECT e.id FROM " + p + "entries e WHERE e.id IN (" + IdList(ids) + ") AND (" + where + ")",
                     patterns, budget);
    if (!rows.ok()) return rows.err;
    Tested out;
    for (const Row& r : rows.value) out.matched.push_back(ToInt64(r, "id"));
    std::sort(out.matched.begin(), out.matched.end());
    for (int64_t id : ids) {
      if (std::binary_search(out.matched.begin(), out.matched.end(), id)) continue;
      if (!query->phrase || undecided_unless.Has(id) || id > mark) out.undecided.push_back(id);
    }
    return out;
  };
  return WalkDates(q, s, plan, entries.value, test_text, budget);
}

// ---- Words of CJK ideographs, kana or Hangul
//
// SQLite's full text reads a term of such words as words that must all
// stand in the entry, each a whole word of the text (a run of letters,
// digits and private-use characters: "修复" is no word of "修复缓存"), and
// falls back to the substring search when no entry holds them all.
// MariaDB's index holds no word under three characters, so the same is
// decided here: from the word tables, whose words are runs between ASCII
// breaks and so hold each such word of the text whole; entries the tables
// cannot speak for (waiting for a step, above the mark, or holding a long
// word kept in pieces) are tested on their text. Without the tables every
// entry is tested, newest first.

// Ideographs, kana and Hangul: letters to every tokenizer, equal to no
// ASCII character in any collation.
bool CJKLetter(char32_t c) { return DiffersFromASCIIWords(c) && !IsBreak(c); }

// The term's words (between ASCII spaces), each once, when every one is
// made of CJKLetter alone; none otherwise.
std::optional<std::vector<std::string>> CJKTermWords(std::string_view term) {
  std::vector<std::string> words;
  for (size_t i = 0; i < term.size();) {
    if (term[i] == ' ' || term[i] == '\t') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < term.size() && term[j] != ' ' && term[j] != '\t') {
      size_t len = 1;
      if (!CJKLetter(utf8::Decode(term, j, &len))) return std::nullopt;
      j += std::max<size_t>(len, 1);
    }
    std::string w(term.substr(i, j - i));
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    i = j;
  }
  if (words.empty() || words.size() > kMaxQueryWords) return std::nullopt;
  return words;
}

// Whether `w` stands in `text` as a whole word: no word character right
// before or after it.
bool HoldsWholeWord(std::string_view text, std::string_view w) {
  for (size_t at = text.find(w); at != std::string_view::npos; at = text.find(w, at + 1)) {
    size_t len = 1;
    if (at > 0) {
      size_t before = at - 1;  // the start of the character before
      while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
      if (utf8::IsWordCharacter(utf8::Decode(text, before, &len))) continue;
    }
    const size_t end = at + w.size();
    if (end < text.size() && utf8::IsWordCharacter(utf8::Decode(text, end, &len))) continue;
    return true;
  }
  return false;
}

// The REGEXP of `w` as a whole word of an entry's text.
std::string WholeWordPattern(const std::string& w) {
  return "(?<![\\p{L}\\p{N}\\p{Co}])" + w + "(?![\\p{L}\\p{N}\\p{Co}])";
}

// The tables' words that hold one CJK word at most: more, and its entries
// are tested on their text instead.
constexpr size_t kMaxCJKWords = 4096;

Result<Walked> DecidedCJKWords(Connection& q, const MySQLEntrySearch& s, const std::vector<std::string>& words,
                               const SearchBudget& budget) {
  const std::string& p = s.prefix;
  WalkPlan plan;
  plan.every = true;
  int64_t entries = 0;
  if (s.narrow) {
    auto tables = ReadMySQLWordTables(q, p);
    if (!tables.ok()) return tables.err;
    std::optional<std::vector<int64_t>> waiting;
    if (tables.value.present) {
      auto w = Waiting(q, s, tables.value, budget);
      if (!w.ok()) return w.err;
      waiting = std::move(w.value);
    }
    if (waiting) {
      // Per word, the entries holding it surely, and those holding it or
      // maybe (a piece of a long word may start or end inside one of the
      // text's): each met with the others' sets.
      IdSet sure, any;
      bool narrowed = true;
      for (size_t i = 0; i < words.size() && narrowed; ++i) {
        if (Error err = budget.Left()) return err;
        auto rows = q.GetAllPrepared(budget.Wrap("SELECT word FROM " + tables.value.words +
                                                 " WHERE folded LIKE ? ESCAPE '!' AND shape = 2 LIMIT ?"),
                                     {SearchLikePattern(words[i]), static_cast<int64_t>(kMaxCJKWords + 1)});
        if (!rows.ok()) return rows.err;
        if (rows.value.size() > kMaxCJKWords) {
          narrowed = false;
          break;
        }
        std::vector<std::string> holding, maybe;
        for (const Row& r : rows.value) {
          const std::string word = ToString(r, "word");
          // The collation's LIKE also equals other characters with these.
          if (word.find(words[i]) == std::string::npos) continue;
          if (utf8::CountCodePoints(word) > static_cast<size_t>(kMaxPlainWord + 1)) {
            maybe.push_back(word);
          } else if (HoldsWholeWord(word, words[i])) {
            holding.push_back(word);
          }
        }
        IdSet of, may;
        if (!holding.empty())
          if (Error err = EntriesHoldingWordsMySQL(q, p, holding, &of.bits, budget.Wrap(""))) return err;
        if (!maybe.empty())
          if (Error err = EntriesHoldingWordsMySQL(q, p, maybe, &may.bits, budget.Wrap(""))) return err;
        may.Join(of);
        if (i == 0) {
          sure = std::move(of);
          any = std::move(may);
        } else {
          sure.Meet(of);
          any.Meet(may);
        }
      }
      if (narrowed) {
        const IdSet pending = SetOf(*waiting);
        plan.every = false;
        plan.mark = tables.value.mark;
        plan.sure = std::move(sure);
        plan.sure.Join(pending, false);
        plan.test = std::move(any);
        plan.test.Join(plan.sure, false);
        plan.test.Join(pending);
        auto last = LastId(q, s, budget);
        if (!last.ok()) return last.err;
        entries = last.value;
      }
    }
  }
  auto test_text = [&](const std::vector<int64_t>& ids) -> Result<Tested> {
    std::string where;
    Args patterns;
    for (const std::string& w : words) {
      where += std::string(where.empty() ? "" : " AND ") +
               "CONCAT_WS('\\n', e.title, e.summary, e.content_text, e.tags) REGEXP ?";
      patterns.push_back(WholeWordPattern(w));
    }
    auto rows = Once(q, "SELECT e.id FROM " + p + "entries e WHERE e.id IN (" + IdList(ids) + ") AND " + where,
                     patterns, budget);
    if (!rows.ok()) return rows.err;
    Tested out;
    for (const Row& r : rows.value) out.matched.push_back(ToInt64(r, "id"));
    std::sort(out.matched.begin(), out.matched.end());
    return out;
  };
  auto walked = WalkDates(q, s, plan, entries, test_text, budget);
  if (!walked.ok()) return walked.err;
  return std::move(*walked.value);  // the test decides every entry
}

}  // namespace lm::mysql_search
