// Brings the search's trigram table (store/entries_trigram.h) up to date
// with the entries: a background task that tokenises the pending entries in
// short steps while no reindex job or migration step runs.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace lm {

// Text tokenised per step (one write transaction).
constexpr int64_t kTrigramStepBytes = 2 * 1024 * 1024;

// Starts the task once per process; later calls do nothing. It looks for
// pending entries every 2 s and when woken, and keeps the search's copy of
// the words current.
void StartTrigramUpkeep();
// Asks the task to look now (after a reindex job, say).
void WakeTrigramUpkeep();

// Tokenises every pending entry of the live handle now, step by step,
// without waiting for jobs, then reads the search's copy of the words
// (index/search_words.h); the number of entries tokenised.
Result<int64_t> CatchUpEntriesTrigram();

}  // namespace lm
