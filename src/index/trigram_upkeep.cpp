#include "index/trigram_upkeep.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "index/reindex_job.h"
#include "index/search_words.h"
#include "store/db.h"
#include "store/entries_trigram.h"

namespace lm {

namespace {

constexpr auto kPollInterval = std::chrono::seconds(2);

std::once_flag g_upkeep_once;
std::mutex g_upkeep_mu;  // guards g_upkeep_woken
std::condition_variable g_upkeep_cv;
bool g_upkeep_woken = false;
std::string g_last_error;  // the task's own

// Steps until nothing is pending or a job or migration step wants the
// database.
void CatchUpBetweenJobs() {
  for (;;) {
    DatabasePtr db = GetDB();
    if (!db) return;
    // Looked at without a write transaction: most looks find nothing.
    auto waiting = EntriesTrigramWaiting(*db, db->Prefix());
    if (!waiting.ok() || !waiting.value) return;
    if (!BeginIdleStep()) return;  // the job's end wakes the task
    auto done = TokenisePendingEntries(*db, db->Prefix(), kTrigramStepBytes);
    EndIdleStep();
    if (!done.ok()) {
      // Said once per run of failures; the next look tries again.
      if (done.err.message() != g_last_error) Logf("[search] trigram upkeep: {}", done.err.message());
      g_last_error = done.err.message();
      return;
    }
    g_last_error.clear();
    if (done.value == 0) return;
    ForgetSearchWords();
    // Other writers get the connection between steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Loop() {
  for (;;) {
    {
      std::unique_lock lock(g_upkeep_mu);
      g_upkeep_cv.wait_for(lock, kPollInterval, [] { return g_upkeep_woken; });
      g_upkeep_woken = false;
    }
    CatchUpBetweenJobs();
    // Read again once the tables' generation moved on (this process's steps,
    // or another's); a failure is tried again on the next look.
    (void)RefreshSearchWords();
  }
}

}  // namespace

void StartTrigramUpkeep() {
  std::call_once(g_upkeep_once, [] { std::thread(Loop).detach(); });
}

void WakeTrigramUpkeep() {
  {
    std::lock_guard lock(g_upkeep_mu);
    g_upkeep_woken = true;
  }
  g_upkeep_cv.notify_all();
}

Result<int64_t> CatchUpEntriesTrigram() {
  DatabasePtr db = GetDB();
  if (!db) return Error("database not open", Error::kUnavailable);
  int64_t total = 0;
  for (;;) {
    auto done = TokenisePendingEntries(*db, db->Prefix(), kTrigramStepBytes);
    if (!done.ok()) return done.err;
    if (done.value == 0) {
      if (Error err = RefreshSearchWords()) return err;
      return total;
    }
    ForgetSearchWords();
    total += done.value;
  }
}

}  // namespace lm
