// State files of the version check: the day rule, the cached reply and the
// prompt dismissal.
#include <gtest/gtest.h>

#include <time.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/timeutil.h"
#include "setup/update_service.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Exercises functions that keep their state in small files under the relative folder cache/, so
// each test first moves into a temporary directory. The tests write through the functions or plant
// file contents directly, then read the state back. LocalTime turns a local calendar time into
// Unix seconds for the day comparisons.
int64_t LocalTime(int year, int mon, int day, int hour, int min) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  // Lets mktime work out daylight saving itself; a fixed 0 would shift summer times by an hour
  // where clocks change.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

// The order of the members matters: dir must exist before cd enters it, and cd is destroyed before
// the folder is.
class UpdateServiceState : public testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedChdir cd{dir.path()};
};

TEST_F(UpdateServiceState, DoneTodayFollowsTheLocalCalendarDay) {
  EXPECT_FALSE(InstallPingDoneToday());
  MarkInstallPingSuccess();
  EXPECT_TRUE(InstallPingDoneToday());
  auto saved = json::Parse(dir.Read("cache/install_ping.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value["product"], "lumeret");
  EXPECT_EQ(saved.value["version"], "3.61.5");
  EXPECT_EQ(saved.value["fail_count"], 0);
  // Two days back and not one, since a day can last 25 hours when clocks change and 86400 seconds
  // might then stay within it.
  dir.Write("cache/install_ping.json", "{\"last_ok_unix\": " + std::to_string(timeutil::NowUnix() - 2 * 86400) + "}");
  EXPECT_FALSE(InstallPingDoneToday());
  dir.Write("cache/install_ping.json", "{\"last_ok_unix\": " + std::to_string(timeutil::NowUnix()) + "}");
  EXPECT_TRUE(InstallPingDoneToday());
  // A file that does not parse counts as not done.
  dir.Write("cache/install_ping.json", "not json");
  EXPECT_FALSE(InstallPingDoneToday());
  // Times 23 hours 58 minutes apart share a day, while one minute across midnight does not. The
  // last pair differs in the year alone.
  EXPECT_TRUE(SameLocalDay(LocalTime(2026, 3, 1, 23, 59), LocalTime(2026, 3, 1, 0, 1)));
  EXPECT_FALSE(SameLocalDay(LocalTime(2026, 3, 1, 23, 59), LocalTime(2026, 3, 2, 0, 0)));
  EXPECT_FALSE(SameLocalDay(LocalTime(2025, 3, 1, 12, 0), LocalTime(2026, 3, 1, 12, 0)));
}

TEST_F(UpdateServiceState, CachedReplyIsCappedAndAnEmptyOneKeepsThePrevious) {
  CacheVersionCheckBody("first");
  CacheVersionCheckBody("");
  EXPECT_EQ(LoadCachedVersionCheckBody(), "first");
  // 70000 bytes are cut to 65536 and not refused.
  CacheVersionCheckBody(std::string(70000, 'x'));
  EXPECT_EQ(LoadCachedVersionCheckBody().size(), 65536u);
}

TEST_F(UpdateServiceState, DismissalAndSnooze) {
  Json data = {{"latest", "3.62.0"}};
  applyVersionDismissSuppress(data);
  // With nothing stored the key is absent, not false.
  EXPECT_FALSE(data.contains("suppress_prompt"));
  persistVersionDismiss("Version", "3.62.0");
  persistVersionDismiss("VERSION", "");  // keeps the stored version
  EXPECT_EQ(loadVersionDismissState().dismissed_version, "3.62.0");
  EXPECT_EQ(loadVersionDismissState().close_until, 0);
  struct Case {
    const char* latest;
    bool hidden;
  } cases[] = {{"3.62.0", true}, {" 3.62.0 ", true}, {"v3.62.0", false}, {"3.62.1", false}};
  // The comparison is on trimmed text and not on version numbers, so "v3.62.0" still prompts.
  for (const auto& c : cases) {
    Json d = {{"latest", c.latest}};
    applyVersionDismissSuppress(d);
    EXPECT_EQ(d.contains("suppress_prompt"), c.hidden) << c.latest;
  }
  // A blank kind snoozes every version for a day and keeps the dismissed one. The five seconds
  // allow for time passing between the call and the check.
  persistVersionDismiss("", "");
  VersionDismissState s = loadVersionDismissState();
  EXPECT_GE(s.close_until, timeutil::NowUnix() + 86400 - 5);
  EXPECT_EQ(s.dismissed_version, "3.62.0");
  Json any = {{"latest", "9.9.9"}};
  applyVersionDismissSuppress(any);
  EXPECT_EQ(any["suppress_prompt"], true);
  // An empty state file reads as the default state.
  dir.Write("cache/version_dismiss.json", "");
  EXPECT_EQ(loadVersionDismissState().dismissed_version, "");
}

}  // namespace
}  // namespace lm
