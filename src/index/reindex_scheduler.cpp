/*
 * Polls the clock on one detached thread and starts a whole-site job in the configured local
 * minute. Each check takes the configuration and the day stored on disk, so no schedule state
 * lives in memory. The day is stored before the job starts and blanked if the start fails, which
 * lets a later check in that minute retry. Clock, sleep and job calls go through
 * ReindexSchedulerDeps.
 */
#include "index/reindex_scheduler.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "config/site_settings.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "index/reindex_job.h"

namespace lm {

namespace {

std::once_flag g_scheduler_once;
// The stop signal of the scheduler task; nothing raises it in the program.
std::mutex g_scheduler_stop_mu;  // guards g_scheduler_stop
std::condition_variable g_scheduler_stop_cv;
bool g_scheduler_stop = false;

std::string LocalDay(int64_t t) { return timeutil::FormatLocal(t, "%Y-%m-%d"); }

}  // namespace

ReindexSchedulerDeps RealReindexSchedulerDeps() {
  ReindexSchedulerDeps d;
  d.now = [] { return timeutil::NowUnix(); };
  d.sleep = [](int64_t seconds) {
    std::unique_lock lock(g_scheduler_stop_mu);
    // wait_for returns the predicate's value, so a full sleep gives false, negated to true; a
    // spurious wake-up does not end the sleep early.
    return !g_scheduler_stop_cv.wait_for(lock, std::chrono::seconds(seconds), [] { return g_scheduler_stop; });
  };
  d.job_running = [] { return IsReindexJobRunning(); };
  d.start = [](std::string_view target) { return StartReindexJob(target).err; };
  return d;
}

bool shouldRunScheduledReindex(bool enabled, std::string_view time, int64_t now, std::string_view last_day) {
  if (!enabled) return false;
  if (last_day == LocalDay(now)) return false;
  ScheduleTime t = ParseReindexScheduleTime(time);
  if (!t.ok) return false;
  std::tm tm = timeutil::LocalTm(now);
  // The minute must match exactly. For 03:30, checks at 03:30:05, :25 and :45 all match, and the
  // stored day stops those after the first start; a minute missed altogether is not made up later
  // that day.
  return tm.tm_hour == t.hour && tm.tm_min == t.minute;
}

std::string loadReindexScheduleLastDay() {
  auto data = fs::ReadFile(kReindexScheduleStateFile);
  if (!data.ok()) return "";
  auto parsed = json::Parse(data.value);
  if (!parsed.ok() || !parsed.value.is_object()) return "";
  std::string day;
  Error err;
  json::GetString(parsed.value, "last_run_day", &day, &err);
  // Every failure reads as "", which equals no day and so does not block a run.
  return err ? "" : day;
}

Error saveReindexScheduleLastDay(std::string_view day) {
  Error err = fs::MkdirAll("./cache", 0755);
  if (err) return err;
  Json state = Json::object();
  state["last_run_day"] = std::string(day);
  return fs::WriteFileAtomic(kReindexScheduleStateFile, json::Indent(state, 4), 0644);
}

void tryRunScheduledReindex(int64_t now, const ReindexSchedulerDeps& deps) {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return;
  // Normalizing changes its argument, so it works on a copy and leaves the shared configuration
  // alone.
  ReindexScheduleConfig schedule = cfg->reindex_schedule;
  NormalizeReindexSchedule(schedule);
  if (!schedule.enabled) return;
  const std::string last_day = loadReindexScheduleLastDay();
  if (!shouldRunScheduledReindex(schedule.enabled, schedule.time, now, last_day)) return;
  if (deps.job_running()) {
    if (cfg->app.debug) LogLine("[reindex-schedule] skip: job already running");
    // The day is not stored here, so the next check in the same minute tries again.
    return;
  }
  // A failed save is only logged; the job still starts.
  if (Error err = saveReindexScheduleLastDay(LocalDay(now)); err)
    Logf("[reindex-schedule] save state: {}", err.message());
  Logf("[reindex-schedule] starting daily full reindex at {} (schedule {})", timeutil::FormatRFC3339Local(now),
       schedule.time);
  // This can fail despite the check above, for example while a migration hold is held.
  if (Error err = deps.start("all"); err) {
    Logf("[reindex-schedule] start failed: {}", err.message());
    (void)saveReindexScheduleLastDay("");
  }
}

void runReindexSchedulerLoop(const ReindexSchedulerDeps& deps) {
  if (!deps.sleep(kReindexScheduleFirstCheckSeconds)) return;
  tryRunScheduledReindex(deps.now(), deps);
  while (deps.sleep(kReindexScheduleIntervalSeconds)) tryRunScheduledReindex(deps.now(), deps);
}

void StartReindexScheduler() {
  std::call_once(g_scheduler_once, [] {
    // The temporary deps live until the loop call returns, so the reference stays valid
    // throughout.
    std::thread([] { runReindexSchedulerLoop(RealReindexSchedulerDeps()); }).detach();
    LogLine("[reindex-schedule] scheduler started");
  });
}

}  // namespace lm
