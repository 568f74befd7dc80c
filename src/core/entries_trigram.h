// SQLite: the trigram index of the searched entry columns (title, summary,
// content_text, tags), which narrows LIKE '%term%' searches.
//
// `entries_tri` is an FTS5 trigram table over the entries (external
// content, rowid = entry id). Writes to entries do not tokenise: triggers
// only note the ids of new and changed entries in `entries_tri_pending`
// (and remove the old text's rows of an entry that was tokenised), and
// TokenisePendingEntries brings the table up to date in bulk steps later.
// At every moment each entry is either pending or tokenised from its
// current values, so the trigram matches plus the pending ids hold every
// entry whose text contains a term.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/db.h"

namespace lm {

// Creates the table, the pending list and the triggers when any of them is
// missing (all entries then pending; nothing is tokenised here). A table of
// the earlier per-write triggers is kept and gets the new triggers. Does
// nothing on MySQL and without an entries table.
Error EnsureEntriesTrigramIndex(const DatabasePtr& db, std::string_view prefix);

// One step: tokenises the pending entries with the lowest ids, as many as
// fit in about `max_bytes` of text (at least one, at most 512), in one
// transaction. The number of pending ids it took; 0 when none is pending
// or there is no such table (MySQL).
Result<int64_t> TokenisePendingEntries(Database& db, std::string_view prefix, int64_t max_bytes);

// Empties the table and notes every entry pending, so that deleting most
// entries next (a table cleared before a copy) tokenises nothing. SQLite
// handles only; without the table: nothing and no error.
Error ForgetEntriesTrigrams(Queryer& q, std::string_view prefix);

}  // namespace lm
