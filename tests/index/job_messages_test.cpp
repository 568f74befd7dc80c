/*
 * Checks how stored index job rows are turned into text for a viewer's language. The fixture loads
 * language packs from a temporary folder, JobRow builds rows as the database would return them,
 * and the formatters are compared with fixed English and Chinese strings. The pack state is shared
 * by the process, so it is reset around each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/i18n.h"
#include "core/timeutil.h"
#include "index/job_messages.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Gives the tests three packs, with English as the default language: en, zh-cn and the empty xx.
class JobMessagesTest : public testing::Test {
 protected:
  void SetUp() override {
    test::CopySuppliedFiles(dir.path());
    // A pack is written only when the supplied one cannot be opened, so real translations are not
    // overwritten by an empty object.
    for (const char* code : {"en", "zh-cn"})
      if (!std::ifstream(dir.Sub(std::string("language/") + code + "/common.json"))) dir.Write(std::string("language/") + code + "/common.json", "{}");
    // A pack without the summary key.
    dir.Write("language/xx/common.json", "{}");
    // Reset comes before loading, so that packs or a default language left by an earlier test do
    // not carry over.
    ResetI18nForTest();
    InitI18n(dir.Sub("language"), "en");
  }
  // BuildAndEnrich changes the default language on the shared object, which must not leak into
  // other tests.
  void TearDown() override { ResetI18nForTest(); }
  test::TempDir dir;
};

// The row has no column for skipped files, so that count can come only from the message. A
// finished value of 0 stands for a job still running.
Row JobRow(std::string status, int64_t added, int64_t updated, int64_t deleted, int64_t errors, int64_t finished,
           std::string message) {
  return Row{{"status", std::move(status)}, {"added", added},         {"updated", updated},
             {"deleted", deleted},          {"errors", errors},       {"started_at", 1714530000},
             {"finished_at", finished},     {"message", std::move(message)}};
}

TEST_F(JobMessagesTest, StoredRowsInTheViewersLanguage) {
  const std::string en3 = "Added 3, updated 1, deleted 0, skipped 7, errors 0";
  // A finished row is rebuilt from its numbers instead of echoing its message. The first case
  // takes 3 and 1 from the columns and skipped 7 from the Chinese text; when the columns are all
  // 0, the counts are read from key=value text, a JSON object or the arrow form. A negative count
  // becomes 0, and either an error status or a nonzero error count adds the "Finished with errors"
  // prefix. Running rows go by their text, and unknown text passes through. The empty xx pack ends
  // in the default language, English.
  struct Case {
    const char* name;
    const char* lang;
    Row row;
    std::string shown;
  } cases[] = {
      {"done row, Chinese message read back", "en", JobRow("done", 3, 1, 0, 0, 1714530100, "新增 3，更新 1，删除 0，跳过 7，错误 0"), en3},
      {"done row, English message shown in Chinese", "zh-cn", JobRow("done", 3, 1, 0, 0, 1714530100, en3),
       "新增 3，更新 1，删除 0，跳过 7，错误 0"},
      {"no pattern: skipped 0", "en", JobRow("done", 3, 1, 0, 0, 1714530100, "whatever"),
       "Added 3, updated 1, deleted 0, skipped 0, errors 0"},
      {"error row without errors", "en", JobRow("error", 0, 0, 0, 0, 1714530100, ""),
       "Finished with errors: Added 0, updated 0, deleted 0, skipped 0, errors 0"},
      {"counts from a key=value message", "en",
       JobRow("done", 0, 0, 0, 0, 1714530100, "added=2 updated=0 deleted=1 skipped=5 errors=0"),
       "Added 2, updated 0, deleted 1, skipped 5, errors 0"},
      {"counts from a stats object", "en",
       JobRow("done", 0, 0, 0, 0, 1714530100,
              "{\"project\":\"a\",\"added\":4,\"updated\":0,\"deleted\":0,\"skipped\":-2,\"errors\":1,\"message\":\"x\"}"),
       "Finished with errors: Added 4, updated 0, deleted 0, skipped 0, errors 1"},
      {"old arrow form", "en", JobRow("done", 0, 0, 0, 0, 1, "indexed atlas: +1 ~2 -3 skip=4 err=0"),
       "Added 1, updated 2, deleted 3, skipped 4, errors 0"},
      {"running, empty message", "en", JobRow("running", 0, 0, 0, 0, 0, ""), "Running"},
      {"running, progress", "en", JobRow("running", 0, 0, 0, 0, 0, "12 / 40"), "12 / 40 processed"},
      {"running, indexing n", "zh-cn", JobRow("running", 0, 0, 0, 0, 0, "Indexing 9 files"), "正在索引 9 个文件…"},
      {"running, scanning", "en", JobRow("running", 0, 0, 0, 0, 0, "SCANNING tree"), "Scanning files…"},
      {"running, stats object's text", "en", JobRow("running", 0, 0, 0, 0, 0, "{\"message\":\"finalizing now\"}"),
       "Finalizing…"},
      {"running, other text", "en", JobRow("running", 0, 0, 0, 0, 0, "warming up"), "warming up"},
      {"stopped by the end of its process", "en",
       JobRow("error", 2, 0, 0, 0, 1714530100, "interrupted: the server stopped before this job finished"),
       "Interrupted: the server stopped before this job finished."},
      {"stopped by the end of its process, in Chinese", "zh-cn",
       JobRow("error", 0, 0, 0, 0, 1714530100, "interrupted: the server stopped before this job finished"),
       "已中断：服务器在此任务完成前停止。"},
      {"pack without the key gives the key", "xx", JobRow("done", 1, 0, 0, 0, 5, ""),
       "Added 1, updated 0, deleted 0, skipped 0, errors 0"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatIndexJobMessage(c.lang, &c.row), c.shown) << c.name;
  // A null row gives empty text.
  EXPECT_EQ(FormatIndexJobMessage("en", nullptr), "");
}

// Status words are matched without regard to case or outer spaces, and unknown ones come back as
// written. The two functions know different words: "missing" has a label for projects but not for
// jobs, "ready" reads as Idle, and a blank gives a dash for a job but Pending for a project.
TEST_F(JobMessagesTest, Labels) {
  EXPECT_EQ(FormatIndexJobStatusLabel("en", " DONE "), "Done");
  EXPECT_EQ(FormatIndexJobStatusLabel("zh-cn", "running"), "运行中");
  EXPECT_EQ(FormatIndexJobStatusLabel("en", "weird"), "weird");
  EXPECT_EQ(FormatIndexJobStatusLabel("en", ""), "—");
  EXPECT_EQ(FormatIndexJobStatusLabel("en", "missing"), "missing");
  EXPECT_EQ(FormatProjectIndexStatusLabel("en", "ready"), "Idle");
  EXPECT_EQ(FormatProjectIndexStatusLabel("en", "done"), "Done");
  EXPECT_EQ(FormatProjectIndexStatusLabel("en", "missing"), "Missing");
  EXPECT_EQ(FormatProjectIndexStatusLabel("en", "odd"), "odd");
  EXPECT_EQ(FormatProjectIndexStatusLabel("en", " "), "Pending");
}

TEST_F(JobMessagesTest, BuildAndEnrich) {
  EXPECT_EQ(BuildIndexJobMessage(1, 2, 3, 4, 0), "Added 1, updated 2, deleted 3, skipped 4, errors 0");
  EXPECT_EQ(BuildIndexJobMessage(1, 2, 3, 4, 5),
            "Finished with errors: Added 1, updated 2, deleted 3, skipped 4, errors 5");
  // BuildIndexJobMessage takes no language argument and follows the default, so the same call now
  // answers in Chinese.
  GetI18n().SetDefaultLang("zh-cn");
  EXPECT_EQ(BuildIndexJobMessage(0, 0, 0, 0, 0), "新增 0，更新 0，删除 0，跳过 0，错误 0");

  Rows rows{JobRow("done", 3, 1, 0, 0, 1714530100, ""), JobRow("running", 0, 0, 0, 0, 0, "")};
  // The default is still zh-cn here, so the English results show that the language argument wins.
  EnrichIndexJobsForDisplay("en", rows);
  EXPECT_EQ(ToString(rows[0], "status_raw"), "done");
  EXPECT_EQ(ToString(rows[0], "status_label"), "Done");
  EXPECT_EQ(ToString(rows[0], "message"), "Added 3, updated 1, deleted 0, skipped 0, errors 0");
  EXPECT_EQ(ToString(rows[0], "stats_label"), "3 / 1 / 0");
  EXPECT_EQ(ToString(rows[0], "finished_at_display"), timeutil::FormatLocal(1714530100, "%Y-%m-%d %H:%M"));
  EXPECT_EQ(ToString(rows[0], "indexed_at"), timeutil::FormatLocal(1714530100, "%Y-%m-%d %H:%M"));
  EXPECT_EQ(ToString(rows[1], "finished_at_display"), "—");
  // An unfinished job has no end time, so indexed_at falls back to started_at, 1714530000.
  // Expected times go through FormatLocal to hold in any time zone.
  EXPECT_EQ(ToString(rows[1], "indexed_at"), timeutil::FormatLocal(1714530000, "%Y-%m-%d %H:%M"));
  EXPECT_EQ(ToString(rows[1], "message"), "Running");
}

}  // namespace
}  // namespace lm
