/*
 * Drives background reindex jobs through their public calls: a start returns a snapshot of the
 * progress, the test waits until the job is idle, then reads the progress again for the outcome.
 * That progress is shared by the whole process and outlives a single test, so each job must be
 * waited for before the next start or the end of the test. One test follows jobs to success and to
 * failure; the other blocks the database to look at a job while it runs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "index/index_env.h"
#include "index/indexer.h"
#include "index/reindex_job.h"

namespace lm {
namespace {

class ReindexJobTest : public test::IndexEnv {};

TEST_P(ReindexJobTest, ProgressOfJobs) {
  ReindexProgress idle = GetReindexProgress();
  if (idle.Status == "idle") {  // the first job of this process
    EXPECT_EQ(idle.Message, "idle");
    EXPECT_EQ(idle.Scope, "");
    EXPECT_EQ(idle.StartedAt, 0);
  }

  Doc("atlas/2024-05-01-a.md", "a");
  Doc("atlas/2024-05-02-b.md", "b");
  // Three spellings of the whole site. The wait belongs inside the loop, since a start during a
  // running job is refused.
  for (const char* target : {"", "all", "*"}) {
    auto started = StartReindexJob(target);
    ASSERT_TRUE(started.ok()) << started.err.message();
    EXPECT_EQ(started.value.Scope, "all");
    EXPECT_EQ(started.value.Project, "all");
    ASSERT_TRUE(WaitReindexJobIdleForTest(60000));
  }
  ReindexProgress done = GetReindexProgress();
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(done.Percent, 100);
  // Counts are per run: the first pass adds a and b, the later two skip both, and the last run
  // reports 2, not 4.
  EXPECT_EQ(done.Skipped, 2);
  EXPECT_GT(done.FinishedAt, 0);
  EXPECT_FALSE(IsReindexJobRunning());

  // An unknown project does not fail the start; the error appears only in the progress once the
  // job has ended.
  auto single = StartReindexJob("ghost");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single.value.Scope, "single");
  EXPECT_EQ(single.value.Project, "ghost");
  EXPECT_EQ(single.value.Status, "running");
  EXPECT_EQ(single.value.Message, "indexing...");
  ASSERT_TRUE(WaitReindexJobIdleForTest(60000));
  ReindexProgress failed = GetReindexProgress();
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.Percent, 100);
  EXPECT_EQ(failed.Message, "project not found: ghost");
  std::vector<std::string> keys;
  const Json as_json = ReindexProgressToJson(failed);
  for (const auto& item : as_json.items()) keys.push_back(item.key());
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "scope", "project", "percent", "added", "updated", "deleted",
                                            "skipped", "errors", "message", "started_at", "finished_at"}));

  // A run that counted errors ends as an error, with its counts.
  Doc("atlas/2024-05-03-c.md", std::string(11 * 1024 * 1024, 'x'));
  ASSERT_TRUE(StartReindexJob("atlas").ok());
  ASSERT_TRUE(WaitReindexJobIdleForTest(60000));
  ReindexProgress counted = GetReindexProgress();
  EXPECT_EQ(counted.Status, "error");
  EXPECT_EQ(counted.Errors, 1);
  // The large document is the one error; a and b are unchanged and skipped.
  EXPECT_EQ(counted.Skipped, 2);
}

TEST_P(ReindexJobTest, OneJobAtATime) {
  Doc("atlas/2024-05-01-a.md", "a");
  // Holding the database keeps the first job from finishing: SQLite has one
  // connection, and on MySQL a held table lock does the same.
  auto held = db->Acquire();
  ASSERT_TRUE(held.ok());
  if (mysql()) {
    // Exec returns an error, so false means the lock was taken.
    ASSERT_FALSE(held.value->Exec("LOCK TABLES " + p + "projects WRITE"));
  }
  auto first = StartReindexJob("");
  ASSERT_TRUE(first.ok());
  auto second = StartReindexJob("atlas");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err.message(), "reindex already running");
  ReindexProgress running = GetReindexProgress();
  // The refused start for atlas left the running job's progress untouched.
  EXPECT_EQ(running.Project, "all");
  EXPECT_EQ(running.Status, "running");
  EXPECT_TRUE(IsReindexJobRunning());
  // The whole-site run marks itself before its first pass (which now waits
  // on the database); a project run is refused meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto direct = RebuildProject("atlas");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.err.message(), "reindex already running for atlas");

  if (mysql()) {
    // The lock belongs to this connection's session, so it is released here before the connection
    // is given up.
    ASSERT_FALSE(held.value->Exec("UNLOCK TABLES"));
  }
  held.value.reset();
  ASSERT_TRUE(WaitReindexJobIdleForTest(60000));
  EXPECT_EQ(GetReindexProgress().Status, "done");
  EXPECT_EQ(GetReindexProgress().Added, 1);
  EXPECT_FALSE(IsReindexJobRunning());
}

LM_INDEX_SUITE(ReindexJobTest);

}  // namespace
}  // namespace lm
