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
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/db.h"

namespace lm {

// Creates the table, the mark, the pending list and the triggers when any
// of them is missing or of an earlier form (the mark at 0: every entry
// waits; nothing is tokenised here). An entries table without AUTOINCREMENT
// (ids may come again) also gets a trigger that notes inserts below the
// mark. Does nothing on MySQL and without an entries table.
Error EnsureEntriesTrigramIndex(const DatabasePtr& db, std::string_view prefix);

// One step in one transaction: tokenises the entries next above the mark
// (raising it), or when none is left the pending entries with the lowest
// ids, as many as fit in about `max_bytes` of text (at least one, at most
// 512). The number of entries it took; 0 when none waits or there is no
// such table (MySQL).
Result<int64_t> TokenisePendingEntries(Database& db, std::string_view prefix, int64_t max_bytes);

// Whether any entry waits for a step (above the mark or pending), read
// without writing. False without the table (MySQL included).
Result<bool> EntriesTrigramWaiting(Database& db, std::string_view prefix);

// Empties the table and sets the mark back to 0, so that deleting most
// entries next (a table cleared before a copy) tokenises nothing and rows
// copied with their own ids wait. SQLite handles only; without the table:
// nothing and no error.
Error ForgetEntriesTrigrams(Queryer& q, std::string_view prefix);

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

}  // namespace lm
