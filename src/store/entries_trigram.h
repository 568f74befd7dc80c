// SQLite: the trigram and word indexes of the searched entry columns
// (title, summary, content_text, tags), which narrow LIKE '%term%' searches.
//
// `entries_tri` is an FTS5 trigram table over the entries (external
// content, rowid = entry id), and `entries_words` a word table (the default
// tokenizer) beside it, kept together: what is said of the one holds for
// the other. Its vocabulary is read through `entries_words_v`. The mark's
// generation `g` changes with every step that tokenises or forgets, so a
// copy of the vocabulary is known to be current while it is unchanged.
// Entry writes do not tokenise, and inserts do
// nothing at all (a trigger on inserts alone made the indexer's writes far
// slower): the table covers the entries up to the id in `entries_tri_mark`,
// and entries get ids above every earlier one (AUTOINCREMENT), so every
// new entry lies above it. Triggers on updates and deletes note a changed
// or deleted entry in `entries_tri_pending`, with its old values when the
// table holds rows of them (those rows go in the next step: until then
// they only add candidates). TokenisePendingEntries catches up in bulk
// steps. So at every moment an entry is above the mark, pending, or
// tokenised from its current values: the trigram matches, the pending ids
// and the ids above the mark hold every entry whose text contains a term.
// The list holds at most one row per entry changed since the last step.
//
// MySQL keeps the words in ordinary tables under the same mark and pending
// list (ids only: a step takes an entry's ids out of every row of its block
// first): `entries_words` holds each word once, byte for byte, with the
// number of entries holding it (and, indexed, the word in the searched
// collation, `folded`, and its `shape`: 0 ASCII, 1 ASCII and a final "…",
// 2 anything else), and `entries_word_blocks` which entries of a block of
// 4096 ids hold it, and which hold the tokens of adjacent word pairs
// (EntryWordPairsForSearch, not in `entries_words`). Triggers note
// changed, deleted and re-used ids, reading the mark in share mode, so a
// step (which locks it) never misses a write in flight. The search reads
// all of them in one snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include "store/db.h"

namespace lm {

// Creates the table, the mark, the pending list and the triggers when any
// of them is missing or of an earlier form (the mark at 0: every entry
// waits; nothing is tokenised here). An entries table without AUTOINCREMENT
// (ids may come again) also gets a trigger that notes inserts below the
// mark. MySQL: the word tables, made afresh also when the searched columns
// changed collation, and none when they differ in it. Nothing without an
// entries table.
Error EnsureEntriesTrigramIndex(const DatabasePtr& db, std::string_view prefix);

// One step in one transaction: tokenises the entries next above the mark
// (raising it), or when none is left the pending entries with the lowest
// ids, as many as fit in about `max_bytes` of text (at least one, at most
// 512; MySQL: up to a block of ids above the mark, or the pending entries
// of at most two blocks, with four times the text). The number of entries
// it took; 0 when none waits or there are no tables.
Result<int64_t> TokenisePendingEntries(Database& db, std::string_view prefix, int64_t max_bytes);

// Whether any entry waits for a step (above the mark or pending), read
// without writing. False without the tables.
Result<bool> EntriesTrigramWaiting(Database& db, std::string_view prefix);

// Empties the table and sets the mark back to 0, so that deleting most
// entries next (a table cleared before a copy) tokenises nothing and rows
// copied with their own ids wait. Without the table: nothing and no error.
Error ForgetEntriesTrigrams(Queryer& q, DBKind kind, std::string_view prefix);

// The mark's generation; 0 without the tables (MySQL included).
Result<int64_t> EntriesTrigramGeneration(Database& db, std::string_view prefix);

// Reads the word table's vocabulary of `generation` (as the caller read it
// just before) on the handle's readers: each folded word in term order with
// the number of rows holding it, passed to `word`. Stops after max_words
// words or max_bytes of them (too_many). Complete only when the generation
// is still the same after the last word; otherwise the caller drops what
// it was given.
struct EntriesWordsRead {
  bool complete = false;  // false: no table, too many words, or a step came in between
  bool too_many = false;
};
Result<EntriesWordsRead> ReadEntriesWords(Database& db, std::string_view prefix, int64_t generation, size_t max_words,
                                          size_t max_bytes,
                                          const std::function<void(std::string_view word, int64_t rows)>& word);

// ---- MySQL's word tables

// The words of a text as the MySQL tables keep them, each once: the runs
// between ASCII characters other than letters, digits and "_"; and,
// marked (behind a space, which no word holds), the runs of symbols (ASCII
// ones and what a folding collation equals with them) and the runs of
// spaces other than ASCII. A run longer than 64 characters (marked: 63) is
// kept as pieces of that length every 32.
std::vector<std::string> EntryWordsForSearch(std::string_view text);

// The tokens of a text's adjacent word pairs, each once. Its words as a
// caseless REGEXP compares them with lower-case ASCII words: runs of ASCII
// letters, digits, "_" and the letters it equals with ASCII ones, folded
// to lower-case ASCII; any other character ends a word. Every two words
// with only such characters between, both of three characters or more,
// give the token of the pair (WordPairToken). A text where a REGEXP finds
// two such words one after the other holds their pair's token.
std::vector<std::string> EntryWordPairsForSearch(std::string_view text);
// The token of two lower-case ASCII words next to each other: one of
// 32768 buckets, so other pairs share it.
std::string WordPairToken(std::string_view first, std::string_view second);

// The parts of `term` that every text matching LIKE '%term%' holds inside
// one of its words, as the collation compares them: the runs of letters
// and digits of scripts no collation equals with punctuation (ASCII, Latin,
// Greek, Cyrillic, kana, CJK ideographs, Hangul), each cut to 32
// characters. None for a term of other characters or invalid UTF-8.
std::vector<std::string> SearchWordRuns(std::string_view term);

// The parts of `term` that every text matching LIKE '%term%' holds inside
// one of its tokens (EntryWordsForSearch): runs of letters and digits (as
// SearchWordRuns, with "_") and runs of symbols, each cut to 32
// characters. A run `starts` where the text's token starts too: after a
// symbol or a space for letters (`before`: that character; where the text
// has a look-alike of it other than ASCII instead, the token goes on, and
// the marked token holding it says so), after a letter or a space for
// symbols; `ends` likewise. None for invalid UTF-8.
struct SearchTermRun {
  std::string text;
  bool symbols = false;  // held by the marked tokens
  bool starts = false, ends = false;
  std::string before, after;  // letters: the characters that bound them
};
std::vector<SearchTermRun> SearchTermRuns(std::string_view term);
// The LIKE pattern (ESCAPE '!') of the words that hold `run`, bound at
// its start and end as asked.
std::string SearchTermPattern(const SearchTermRun& run, bool starts, bool ends);
// The LIKE pattern of the marked tokens that hold `c` or what the
// collation equals with it (ask those that are not all ASCII).
std::string SearchLookAlikePattern(std::string_view c);

struct MySQLWordTables {
  bool present = false;  // false: no tables (the search scans)
  int64_t mark = 0;
  std::string collation;  // of the searched columns: the words are compared in it
  std::string words, pending;  // table names
};
// The mark and collation, read on q (the search's snapshot).
Result<MySQLWordTables> ReadMySQLWordTables(Queryer& q, std::string_view prefix);
// The ids of the entries holding any of `words` (byte for byte), as the
// tables say, appended in ascending order, each once: exact for the
// entries at or below the mark and not pending.
// `head` goes before each statement (a time budget).
Error EntriesHoldingWordsMySQL(Queryer& q, std::string_view prefix, const std::vector<std::string>& words,
                               std::vector<int64_t>* ids, std::string_view head = "");
// The same as bits (entry id i is bit i % 64 of bits[i / 64]), set in
// `bits`, which grows as needed.
Error EntriesHoldingWordsMySQL(Queryer& q, std::string_view prefix, const std::vector<std::string>& words,
                               std::vector<uint64_t>* bits, std::string_view head = "");

}  // namespace lm
