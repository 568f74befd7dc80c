/*
 * Runs reindexing on a detached thread, one job at a time, and keeps jobs, holds and short upkeep
 * steps apart with counters under one mutex. StartReindexJob fills the shared record and launches
 * RunJob, which indexes without the lock and then stores the outcome. A job and a hold refuse each
 * other at once, but both wait for running steps. A successful AcquireReindexHold or BeginIdleStep
 * must be matched by its release or end.
 */
#include "index/reindex_job.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/timeutil.h"
#include "index/indexer.h"
#include "index/trigram_upkeep.h"

namespace lm {

namespace {

std::mutex g_job_mu;  // guards g_progress, g_job_running, g_holds, g_idle_steps, g_idle_waiters
std::condition_variable g_job_done;
std::condition_variable g_idle_step_done;
ReindexProgress g_progress;
bool g_job_running = false;
int g_holds = 0;
int g_idle_steps = 0;    // upkeep steps running
int g_idle_waiters = 0;  // jobs and holds waiting for them

// Waits until no upkeep step runs; the lock is held on return.
void WaitIdleSteps(std::unique_lock<std::mutex>& lock) {
  // While this count is above zero BeginIdleStep refuses, so back-to-back steps cannot keep a
  // waiter out forever.
  ++g_idle_waiters;
  g_idle_step_done.wait(lock, [] { return g_idle_steps == 0; });
  --g_idle_waiters;
}

void RunJob(std::string project, bool whole_site) {
  // The lock is not held here, so progress can be read during a long run.
  Result<IndexStats> run = whole_site ? RebuildAll() : RebuildProject(project);
  std::lock_guard lock(g_job_mu);
  g_job_running = false;
  g_progress.FinishedAt = timeutil::NowUnix();
  g_progress.Percent = 100;
  // On failure the counts keep the zeros set at the start.
  if (!run.ok()) {
    g_progress.Status = "error";
    g_progress.Message = run.err.message();
  } else {
    const IndexStats& s = run.value;
    // A run that counted errors is not reported as a clean one.
    g_progress.Status = s.Errors > 0 ? "error" : "done";
    g_progress.Added = s.Added;
    g_progress.Updated = s.Updated;
    g_progress.Deleted = s.Deleted;
    g_progress.Skipped = s.Skipped;
    g_progress.Errors = s.Errors;
    g_progress.Message = s.Message;
  }
  g_job_done.notify_all();
  WakeTrigramUpkeep();
}

}  // namespace

Json ReindexProgressToJson(const ReindexProgress& p) {
  Json j = Json::object();
  j["status"] = p.Status;
  j["scope"] = p.Scope;
  j["project"] = p.Project;
  j["percent"] = p.Percent;
  j["added"] = p.Added;
  j["updated"] = p.Updated;
  j["deleted"] = p.Deleted;
  j["skipped"] = p.Skipped;
  j["errors"] = p.Errors;
  j["message"] = p.Message;
  j["started_at"] = p.StartedAt;
  j["finished_at"] = p.FinishedAt;
  return j;
}

Result<ReindexProgress> StartReindexJob(std::string_view project) {
  const bool whole_site = project.empty() || project == "all" || project == "*";
  ReindexProgress started;
  {
    std::unique_lock lock(g_job_mu);
    // The wait gives up the lock, so a job or hold may slip in meanwhile; the checks must come
    // after it.
    WaitIdleSteps(lock);
    if (g_job_running) return Error("reindex already running");
    if (g_holds > 0) return Error("database migration already running");
    g_job_running = true;
    g_progress = ReindexProgress{};
    g_progress.Status = "running";
    g_progress.Scope = whole_site ? "all" : "single";
    g_progress.Project = whole_site ? "all" : std::string(project);
    g_progress.Message = "indexing...";
    g_progress.StartedAt = timeutil::NowUnix();
    // Taken before the job runs: a quick job must not show its end here.
    started = g_progress;
  }
  // The thread gets its own copy of the slug, since the caller's view may be gone once this
  // returns.
  std::thread(RunJob, std::string(project), whole_site).detach();
  return started;
}

ReindexProgress GetReindexProgress() {
  std::lock_guard lock(g_job_mu);
  // A finished job's record stays readable until the next start replaces it.
  if (g_job_running || !g_progress.Status.empty()) return g_progress;
  ReindexProgress idle;
  idle.Status = "idle";
  idle.Message = "idle";
  return idle;
}

bool IsReindexJobRunning() {
  std::lock_guard lock(g_job_mu);
  return g_job_running;
}

bool AcquireReindexHold() {
  std::unique_lock lock(g_job_mu);
  WaitIdleSteps(lock);
  if (g_job_running) return false;
  // Holds are counted and may overlap: after two acquires and one release, jobs are still refused.
  ++g_holds;
  return true;
}

bool BeginIdleStep() {
  std::lock_guard lock(g_job_mu);
  if (g_job_running || g_holds > 0 || g_idle_waiters > 0) return false;
  ++g_idle_steps;
  return true;
}

void EndIdleStep() {
  {
    std::lock_guard lock(g_job_mu);
    // A surplus call must not take the count below zero, or the wait for exactly zero would not
    // end.
    if (g_idle_steps > 0) --g_idle_steps;
  }
  g_idle_step_done.notify_all();
}

void ReleaseReindexHold() {
  std::lock_guard lock(g_job_mu);
  // Nobody needs waking, because a job refused by a hold returns an error instead of waiting.
  if (g_holds > 0) --g_holds;
}

#ifdef LUMERET_TEST_HOOKS
bool WaitReindexJobIdleForTest(int timeout_ms) {
  std::unique_lock lock(g_job_mu);
  return g_job_done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return !g_job_running; });
}
#endif

}  // namespace lm
