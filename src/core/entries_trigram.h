// SQLite: the trigram index of the searched entry columns (title, summary,
// content_text, tags), which narrows LIKE '%term%' searches.
//
// `entries_tri` is an FTS5 trigram table over the entries (external
// content, rowid = entry id). Entry writes do not tokenise, and inserts do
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
#include <string_view>

#include "core/db.h"

namespace lm {

// Creates the table, the mark, the pending list and the triggers when any
// of them is missing (the mark at 0: every entry waits; nothing is
// tokenised here). A table of the earlier per-write triggers is kept, with
// the mark past its last entry. An entries table without AUTOINCREMENT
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

}  // namespace lm
