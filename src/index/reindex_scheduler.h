// The daily reindex schedule: one whole-site job a day when the local time
// reaches reindex_schedule.time, recorded in
// "./cache/reindex_schedule_state.json" so that a restart in the same
// minute does not start a second one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lm {

constexpr const char* kReindexScheduleStateFile = "./cache/reindex_schedule_state.json";
constexpr int64_t kReindexScheduleFirstCheckSeconds = 8;
constexpr int64_t kReindexScheduleIntervalSeconds = 20;

// What the scheduler needs from the world; tests pass a fake clock.
struct ReindexSchedulerDeps {
  std::function<int64_t()> now;                  // Unix seconds
  std::function<bool(int64_t seconds)> sleep;    // false: stop signalled
  std::function<bool()> job_running;             // IsReindexJobRunning
  std::function<Error(std::string_view)> start;  // StartReindexJob
};
ReindexSchedulerDeps RealReindexSchedulerDeps();

// Starts the scheduler task once per process; later calls do nothing.
void StartReindexScheduler();
// The task: first check after 8 s, then every 20 s until sleep says stop.
void runReindexSchedulerLoop(const ReindexSchedulerDeps& deps);
// One check at `now`.
void tryRunScheduledReindex(int64_t now, const ReindexSchedulerDeps& deps);
bool shouldRunScheduledReindex(bool enabled, std::string_view time, int64_t now, std::string_view last_day);

std::string loadReindexScheduleLastDay();
Error saveReindexScheduleLastDay(std::string_view day);

}  // namespace lm
