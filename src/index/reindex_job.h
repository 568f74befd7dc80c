// The one background reindex job of the process and its progress record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace lm {

// The running or last job. Status "running", then "done" or "error" ("idle"
// before any job); percent is 0 until the end, then 100.
struct ReindexProgress {
  std::string Status;
  std::string Scope;    // "all" or "single"
  std::string Project;  // "all", or the argument of StartReindexJob
  double Percent = 0;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Deleted = 0;
  int64_t Skipped = 0;
  int64_t Errors = 0;
  std::string Message;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
};
// {"status", "scope", "project", "percent", "added", "updated", "deleted",
//  "skipped", "errors", "message", "started_at", "finished_at"}.
Json ReindexProgressToJson(const ReindexProgress& p);

// Starts a job for one project slug, or for the whole site ("", "all" or
// "*", untrimmed); "reindex already running" while one runs. Returns the
// record as it stands right after the start.
Result<ReindexProgress> StartReindexJob(std::string_view project);
ReindexProgress GetReindexProgress();
bool IsReindexJobRunning();

// Work that must not overlap a reindex (a database migration step) holds
// jobs off: false while a job runs; otherwise no job starts ("database
// migration already running") until the hold is released.
bool AcquireReindexHold();
void ReleaseReindexHold();

// Background upkeep (the search's trigram table catching up) runs in short
// steps between jobs and migration steps: a step begins only while no job
// runs and no hold is held, and a job or hold asked for meanwhile waits
// for the step to end (no new step begins while one waits).
bool BeginIdleStep();
void EndIdleStep();

#ifdef LUMERET_TEST_HOOKS
// Waits until no job runs; false after timeout_ms. Tests only.
bool WaitReindexJobIdleForTest(int timeout_ms);
#endif

}  // namespace lm
