#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include "config/config.h"
#include "core/timeutil.h"
#include "index/reindex_scheduler.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Unix time of a local date and time.
int64_t Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    cd = std::make_unique<test::ScopedChdir>(dir.path());
    ResetConfigStoreForTest();
  }
  void TearDown() override { ResetConfigStoreForTest(); }

  void Configure(bool enabled, const std::string& time) {
    (void)std::remove("cache/site_settings.json");  // its schedule would win over config.json's
    dir.Write("config.json", std::string("{\"reindex_schedule\": {\"enabled\": ") + (enabled ? "true" : "false") +
                                 ", \"time\": \"" + time + "\"}, \"token\": {\"secret\": \"s3cret-for-tests\"}}");
    auto cfg = LoadConfig("config.json");
    ASSERT_TRUE(cfg.ok()) << cfg.err.message();
  }

  // Runs the scheduler task on a fake clock from `start` until `until`;
  // the times of the job starts it asked for.
  std::vector<int64_t> Run(int64_t start, int64_t until, bool job_running = false) {
    std::vector<int64_t> starts;
    int64_t now = start;
    ReindexSchedulerDeps deps;
    deps.now = [&] { return now; };
    deps.sleep = [&](int64_t s) {
      now += s;
      return now <= until;
    };
    deps.job_running = [&] { return job_running; };
    deps.start = [&](std::string_view target) {
      EXPECT_EQ(target, "all");
      starts.push_back(now);
      return Error();
    };
    runReindexSchedulerLoop(deps);
    return starts;
  }

  test::TempDir dir;
  std::unique_ptr<test::ScopedChdir> cd;
};

TEST_F(SchedulerTest, OneJobInTheMinuteAndNoneAfterARestart) {
  Configure(true, "3:0");
  const int64_t start = Local(2026, 5, 1, 2, 59, 55);
  std::vector<int64_t> starts = Run(start, Local(2026, 5, 1, 3, 5, 0));
  // The first check 8 s after the start, at 03:00:03, starts it.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], Local(2026, 5, 1, 3, 0, 3));
  EXPECT_EQ(dir.Read("cache/reindex_schedule_state.json"), "{\n    \"last_run_day\": \"2026-05-01\"\n}");

  // A restart within the same minute finds the day recorded.
  EXPECT_TRUE(Run(Local(2026, 5, 1, 3, 0, 20), Local(2026, 5, 1, 3, 2, 0)).empty());
  // The next day runs again.
  EXPECT_EQ(Run(Local(2026, 5, 2, 2, 59, 0), Local(2026, 5, 2, 3, 2, 0)).size(), 1u);
}

TEST_F(SchedulerTest, RunningJobDisabledScheduleAndFailedStarts) {
  Configure(true, "03:00");
  // A job that runs through the whole minute: no scheduled run that day.
  EXPECT_TRUE(Run(Local(2026, 5, 1, 2, 59, 55), Local(2026, 5, 1, 3, 3, 0), true).empty());
  EXPECT_EQ(loadReindexScheduleLastDay(), "");

  // A refused start clears the day so that a later check may try again.
  int64_t now = Local(2026, 5, 1, 3, 0, 10);
  int calls = 0;
  ReindexSchedulerDeps deps;
  deps.now = [&] { return now; };
  deps.sleep = [](int64_t) { return false; };
  deps.job_running = [] { return false; };
  deps.start = [&](std::string_view) {
    ++calls;
    return calls == 1 ? Error("reindex already running") : Error();
  };
  test::LogCapture log;
  tryRunScheduledReindex(now, deps);
  EXPECT_TRUE(log.Contains("[reindex-schedule] start failed: reindex already running"));
  EXPECT_EQ(loadReindexScheduleLastDay(), "");
  now += 20;
  tryRunScheduledReindex(now, deps);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(loadReindexScheduleLastDay(), "2026-05-01");
  EXPECT_TRUE(log.Contains("[reindex-schedule] starting daily full reindex at " + timeutil::FormatRFC3339Local(now) +
                           " (schedule 03:00)"));

  // An invalid time counts as 03:00.
  Configure(true, "25:00");
  ASSERT_EQ(std::remove("cache/reindex_schedule_state.json"), 0);
  EXPECT_EQ(Run(Local(2026, 5, 3, 2, 59, 0), Local(2026, 5, 3, 3, 3, 0)).size(), 1u);

  // A disabled schedule never starts a job nor writes the state file.
  Configure(false, "03:00");
  ASSERT_EQ(std::remove("cache/reindex_schedule_state.json"), 0);
  EXPECT_TRUE(Run(Local(2026, 5, 4, 2, 59, 0), Local(2026, 5, 4, 3, 3, 0)).empty());
  EXPECT_FALSE(std::ifstream("cache/reindex_schedule_state.json").good());
}

TEST(ScheduleRule, ShouldRun) {
  const int64_t t = Local(2026, 5, 1, 3, 5, 30);
  EXPECT_TRUE(shouldRunScheduledReindex(true, "3:5", t, ""));
  EXPECT_TRUE(shouldRunScheduledReindex(true, "03:05", t, "2026-04-30"));
  EXPECT_FALSE(shouldRunScheduledReindex(true, "03:05", t, "2026-05-01"));
  EXPECT_FALSE(shouldRunScheduledReindex(false, "03:05", t, ""));
  EXPECT_FALSE(shouldRunScheduledReindex(true, "25:00", t, ""));
  EXPECT_FALSE(shouldRunScheduledReindex(true, "03:06", t, ""));
}

}  // namespace
}  // namespace lm
