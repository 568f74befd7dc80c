// The daily traffic loaders and the purge the back office uses, on the
// live database of this process.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/timeutil.h"
#include "site/sample_site.h"
#include "site/traffic.h"

namespace lm {
namespace {

// The loaders are called directly in this process, so no server is started. The ids are read from
// the database because the index assigns them.
class TrafficTest : public test::SampleSiteTest {
 protected:
  void SetUp() override {
    SampleSiteTest::SetUp();
    if (IsSkipped()) return;
    IndexSample();
    tools = Count("SELECT id FROM lm_projects WHERE slug = 'tools'");
    webapp = Count("SELECT id FROM lm_projects WHERE slug = 'webapp'");
  }
  // Project 0 stands for the whole site. Dates count back from today, so the rows stay inside or
  // outside a window whatever day the test runs.
  void Day(int days_back, int64_t project, int pv, int uv, int ip) {
    Exec("INSERT INTO lm_traffic_daily (stat_date, project_id, pv, uv, ip_count, updated_at) VALUES (?, ?, ?, ?, ?, 0)",
         {timeutil::AddDaysToDateInt(timeutil::TodayInt(), -days_back), project, pv, uv, ip});
  }
  // Table and column names cannot be bound as parameters, so they are joined into the text, while
  // the values are bound.
  void Seen(const char* table, const char* column, int days_back, int64_t project, const std::string& value) {
    Exec(std::string("INSERT INTO ") + table + " (stat_date, project_id, " + column + ") VALUES (?, ?, ?)",
         {timeutil::AddDaysToDateInt(timeutil::TodayInt(), -days_back), project, value});
  }
  int64_t tools = 0, webapp = 0;
};

// The date is one number, year, month, day: 20240501 / 100 is 202405, whose last two digits are
// 05, and 20240501 % 100 is 1, which gives "05-01".
std::string MonthDay(int days_back) {
  int d = timeutil::AddDaysToDateInt(timeutil::TodayInt(), -days_back);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d-%02d", (d / 100) % 100, d % 100);
  return buf;
}

TEST_P(TrafficTest, DailySeries) {
  Day(0, 0, 5, 3, 2);
  Day(2, 0, 7, 4, 4);
  Day(45, 0, 100, 1, 1);
  Day(0, tools, 9, 9, 9);
  // Zero and negative day counts mean the default of 30, and larger ones are capped at 90.
  struct Case {
    int days;
    size_t size;
  } cases[] = {{7, 7}, {0, 30}, {-1, 30}, {500, 90}};
  for (const auto& c : cases) {
    Json s = loadTrafficDailySeries(0, c.days);
    ASSERT_EQ(s["labels"].size(), c.size) << c.days;
    EXPECT_EQ(s["days"], static_cast<int64_t>(c.size));
    EXPECT_EQ(s["labels"][c.size - 1], MonthDay(0));
    EXPECT_EQ(s["pv"][c.size - 1], 5);
    // The last slot is today, so the third from the end is two days ago.
    EXPECT_EQ(s["pv"][c.size - 3], 7);
    EXPECT_EQ(s["uv"][c.size - 3], 4);
    EXPECT_EQ(json::Compact(s["today"]), R"({"pv":5,"uv":3,"ip":2})");
    EXPECT_EQ(s["project_id"], 0);
  }
  // Of 90 slots, today is index 89, and 45 days earlier is 89 - 45 = 44, which is 90 - 46.
  EXPECT_EQ(loadTrafficDailySeries(0, 90)["pv"][90 - 46], 100);
  EXPECT_EQ(json::Compact(loadTrafficDailySeries(webapp, 3)["today"]), R"({"pv":0,"uv":0,"ip":0})");
}

TEST_P(TrafficTest, ProjectSummaryAndPurge) {
  Day(0, webapp, 4, 2, 1);
  Day(1, webapp, 4, 2, 1);
  Day(40, webapp, 50, 1, 1);  // outside the 30-day window
  Day(0, 0, 99, 9, 9);
  // One visitor comes on both days and must count once, while the two different addresses count as
  // two.
  for (int d : {0, 1}) {
    Seen("lm_traffic_day_visitors", "visitor_key", d, webapp, "same-visitor");
    Seen("lm_traffic_day_ips", "ip_hash", d, webapp, "ip-" + std::to_string(d));
  }
  Exec("INSERT INTO lm_page_stats (url_path, page_kind, view_count) VALUES ('/webapp', 'project', 3), "
       "('/webapp/2024-05-10-launch.md', 'entry', 4)");
  // Zero days again means 30, so the row from 40 days ago is left out and pv is 4 + 4 = 8. A
  // window of 60 days adds its 50 and gives 58.
  Json rows = loadProjectTrafficSummary(0);
  ASSERT_EQ(rows.size(), 2u) << rows.dump() << " (the hidden project is left out)";
  EXPECT_EQ(rows[0]["slug"], "webapp");
  EXPECT_EQ(rows[0]["rank"], 1);
  EXPECT_EQ(rows[0]["pv_30d"], 8);
  EXPECT_EQ(rows[0]["uv_30d"], 1) << "distinct over the window, not a sum of days";
  EXPECT_EQ(rows[0]["ip_30d"], 2);
  EXPECT_EQ(rows[0]["view_total"], 7);
  EXPECT_EQ(rows[0]["href"], "/webapp/");
  EXPECT_EQ(rows[0]["name"], "Web App");
  // A project without traffic keeps its row, with zeros.
  EXPECT_EQ(json::Compact(rows[1]["pv_30d"]) + json::Compact(rows[1]["uv_30d"]) + json::Compact(rows[1]["ip_30d"]), "000");
  EXPECT_EQ(rows[1]["slug"], "tools");
  EXPECT_EQ(loadProjectTrafficSummary(60)[0]["pv_30d"], 58) << "the names keep _30d";

  // Equal figures: byte order of the slugs.
  Exec("DELETE FROM lm_traffic_daily");
  Json tied = loadProjectTrafficSummary(30);
  // webapp still has its visitor rows and page views, yet tools comes first, so these do not
  // decide the order.
  EXPECT_EQ(tied[0]["slug"], "tools");
  EXPECT_EQ(tied[1]["slug"], "webapp");

  // The delete above emptied this table, so without a new row the first count below would be 0
  // even if the purge did nothing.
  Day(0, webapp, 1, 1, 1);
  purgeProjectTraffic(db, webapp);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_traffic_daily WHERE project_id = ?", {webapp}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_traffic_day_visitors WHERE project_id = ?", {webapp}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_traffic_day_ips WHERE project_id = ?", {webapp}), 0);
  Day(0, 0, 1, 1, 1);
  purgeProjectTraffic(db, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lm_traffic_daily WHERE project_id = 0"), 1) << "site rows stay";
}

LM_SITE_SUITE(TrafficTest);

}  // namespace
}  // namespace lm
