// Reindex control over the server with the real indexer: starting jobs
// and their permission rules, progress, the job list, the schedule and the
// folders an administrator may reindex.
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/strings.h"
#include "core/timeutil.h"
#include "support/site.h"

namespace lm::test {
namespace {

// Drives the reindex endpoints of a running server and checks their replies against the database,
// the admin log and the settings file. The fixture writes two project folders, alpha and beta,
// each giving two entries, and signs in the main administrator; nothing is indexed until a test
// starts a job. Jobs run in the background, so a test starts one, polls with WaitIdle, and only
// then reads results or starts another, because a second start during a run is refused. A derived
// fixture repeats the setup on a server told to fail one project's commit.
class Reindex : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    if (!site) return;
    for (const char* p : {"alpha", "beta"}) {
      site->dir().Write(std::string("docbase_en/") + p + "/project.md", std::string("---\ntitle: ") + p + "\n---\nBrief.\n");
      site->dir().Write(std::string("docbase_en/") + p + "/2026-11-05-first.md", "# First\n\nNotes.\n");
    }
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  // Waits until no job runs (a minute at most: the big job on MySQL takes
  // many seconds on a busy machine); the last progress record.
  Json WaitIdle(const CookieJar& jar) {
    Json p;
    // 1200 rounds of 50 ms make 60 seconds of sleeping; the time the requests take comes on top.
    for (int i = 0; i < 1200; ++i) {
      p = BodyJSON(Call(port(), jar, "GET", "/api/admin/reindex/progress"));
      // Anything but "running" ends the wait, including "error" and "idle", so callers must check
      // the status themselves. For a project-bound account, "idle" can also mean that the latest
      // job is hidden from it.
      if (p["data"]["status"] != "running") return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // This records a failure without leaving the function, so the caller still receives the last
    // record.
    ADD_FAILURE() << "job did not finish";
    return p;
  }
  // A project-bound administrator of alpha.
  CookieJar Member() {
    int64_t id = site->CreateAdmin("member", "Member-Pw-123", {"project_member"});
    auto alpha = site->db()->GetOnePrepared("SELECT id FROM lm_projects WHERE slug = 'alpha'");
    // Membership needs a project row. If alpha has been indexed its row is used; otherwise one is
    // created, so this works before and after a job.
    site->AddMember(id, alpha.value ? ToInt64(*alpha.value) : site->CreateProject("alpha"));
    return SignedIn(port(), "member", "Member-Pw-123");
  }
  CookieJar root;
};

// A project whose entry commit fails: the job reports only what was kept.
class ReindexFailedCommit : public Reindex {
 protected:
  // The base SetUp is not called, since it would start the server without the option: the
  // environment has to be filled in before StartSite. The folders and the sign-in are therefore
  // repeated here.
  void SetUp() override {
    SiteOptions opts;
    opts.env["LUMERET_TEST_FAIL_ENTRY_COMMIT"] = "beta";
    StartSite(opts);
    if (!site) return;
    for (const char* p : {"alpha", "beta"}) {
      site->dir().Write(std::string("docbase_en/") + p + "/project.md", std::string("---\ntitle: ") + p + "\n---\nBrief.\n");
      site->dir().Write(std::string("docbase_en/") + p + "/2026-11-05-first.md", "# First\n\nNotes.\n");
    }
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
};

TEST_P(ReindexFailedCommit, ReportsWhatWasKept) {
  HttpReply started = Call(port(), root, "POST", "/api/admin/reindex", R"({"all":true})");
  ASSERT_EQ(started.status, 200) << started.body;
  Json done = WaitIdle(root);
  EXPECT_EQ(done["data"]["status"], "error") << done.dump();
  // Two projects with two entries each would add 4. Beta's 2 are rolled back, so the total must be
  // corrected to 2 and not stay at what was processed.
  EXPECT_EQ(done["data"]["added"], 2) << "beta's two entries were rolled back: " << done.dump();
  // One failed commit counts as one error, not one for each lost entry.
  EXPECT_EQ(done["data"]["errors"], 1) << done.dump();
  EXPECT_NE(json::AsString(done["data"]["message"]).find("Added 2, updated 0, deleted 0"), std::string::npos)
      << done.dump();
  auto rows = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_entries WHERE status = 1");
  EXPECT_EQ(ToInt64(*rows.value), 2);
  // The project row itself exists, but its stored entry count must agree with the rollback.
  auto beta = site->db()->GetOnePrepared("SELECT entry_count FROM lm_projects WHERE slug = 'beta'");
  ASSERT_TRUE(beta.ok() && beta.value);
  EXPECT_EQ(ToInt64(*beta.value), 0);
}

TEST_P(Reindex, WholeSiteJobRunsAndIsListed) {
  EXPECT_EQ(Get(port(), "/api/admin/reindex").status, 401);
  EXPECT_EQ(BodyJSON(Call(port(), root, "GET", "/api/admin/reindex"))["message"], "POST only");
  // A project name of blanks is trimmed and then treated as not given.
  HttpReply none = Call(port(), root, "POST", "/api/admin/reindex", R"({"project":"  "})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(BodyJSON(none)["message"], "project required");

  // The same start as a form post: "1" must count as true, just like the JSON boolean. The headers
  // from the cookie jar carry the sign-in, which Http does not add by itself.
  HttpCall form;
  form.method = "POST";
  form.path = "/api/admin/reindex";
  form.content_type = "application/x-www-form-urlencoded";
  form.body = "all=1";
  form.headers = root.Headers();
  HttpReply started = Http(port(), form);
  ASSERT_EQ(started.status, 200) << started.body;
  Json s = BodyJSON(started);
  EXPECT_EQ(s["message"], "started");
  EXPECT_EQ(s["data"]["project"], "all");

  Json done = WaitIdle(root);
  EXPECT_EQ(done["data"]["status"], "done") << done.dump();
  EXPECT_EQ(done["message"], "done");
  // Two folders times two files, project.md and one update each.
  EXPECT_EQ(done["data"]["added"], 4) << done.dump();

  Json jobs = BodyJSON(Call(port(), root, "GET", "/api/admin/reindex/jobs"))["data"];
  // A single whole-site start leaves at least two job rows. The assertion also protects the
  // indexing of jobs[1] below.
  ASSERT_GE(jobs.size(), 2u);
  // Newest first: the higher id leads the list.
  EXPECT_GT(jobs[0]["id"].get<int64_t>(), jobs[1]["id"].get<int64_t>());
  EXPECT_TRUE(jobs[0].contains("status_label"));
  EXPECT_TRUE(jobs[0].contains("finished_at_display"));
  auto rows = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_entries WHERE status = 1");
  EXPECT_EQ(ToInt64(*rows.value), 4);
  // The log is one file per day, named by local date, so the name is built from the local time as
  // well.
  std::string log = site->dir().Read("cache/admin_log/" + timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log");
  EXPECT_NE(log.find("\"act\":\"reindex:all\""), std::string::npos) << log;
}

TEST_P(Reindex, TargetRules) {
  // Precedence of the target fields: "directory" wins over "project" and is trimmed, "*" stands
  // for the whole site, and "all" overrides a named project.
  struct Case {
    std::string body;
    std::string want_project;
  } cases[] = {
      {R"({"directory":" beta ","project":"alpha"})", "beta"},
      {R"({"project":"*"})", "all"},
      {R"({"project":"alpha","all":true})", "all"},
      {R"({"project":"alpha"})", "alpha"},
  };
  for (const auto& c : cases) {
    HttpReply r = Call(port(), root, "POST", "/api/admin/reindex", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["data"]["project"], c.want_project) << c.body;
    // Without this wait the next case could meet the running job and get 409.
    WaitIdle(root);
  }
  // A target without a folder ends as a failed job, not as a refusal.
  ASSERT_EQ(Call(port(), root, "POST", "/api/admin/reindex", R"({"project":"ghost"})").status, 200);
  // The start is accepted because the folder is looked for only by the job, so the error appears
  // in the progress record.
  EXPECT_EQ(WaitIdle(root)["data"]["status"], "error");
}

TEST_P(Reindex, ProjectBoundAdministrator) {
  // This job must come first: it indexes alpha, so that Member finds its row, and it leaves a
  // whole-site record as the latest one for the check that follows.
  ASSERT_EQ(Call(port(), root, "POST", "/api/admin/reindex", R"({"all":true})").status, 200);
  WaitIdle(root);
  CookieJar member = Member();
  // A whole-site record is not shown to it.
  HttpReply idle = Call(port(), member, "GET", "/api/admin/reindex/progress");
  ASSERT_EQ(idle.status, 200);
  EXPECT_EQ(BodyJSON(idle)["message"], "idle");
  EXPECT_EQ(BodyJSON(idle)["data"]["status"], "idle");
  // The same record read by the main administrator, which proves that "idle" above came from
  // filtering and not from a lack of jobs.
  EXPECT_EQ(BodyJSON(Call(port(), root, "GET", "/api/admin/reindex/progress"))["message"], "done");

  EXPECT_EQ(Call(port(), member, "POST", "/api/admin/reindex", R"({"all":true})").status, 403);
  EXPECT_EQ(Call(port(), member, "POST", "/api/admin/reindex", R"({"project":"beta"})").status, 403);
  // An unknown project is refused in the same way as a foreign one, whereas the main
  // administrator's request for it is accepted and fails later.
  EXPECT_EQ(Call(port(), member, "POST", "/api/admin/reindex", R"({"project":"ghost"})").status, 403);
  ASSERT_EQ(Call(port(), member, "POST", "/api/admin/reindex", R"({"project":"alpha"})").status, 200);
  Json mine = WaitIdle(member);
  EXPECT_EQ(mine["data"]["project"], "alpha");
  EXPECT_EQ(mine["data"]["status"], "done");
  // A job on another project replaces the member's own as the latest record, and the member is
  // back to "idle".
  ASSERT_EQ(Call(port(), root, "POST", "/api/admin/reindex", R"({"project":"beta"})").status, 200);
  WaitIdle(root);
  EXPECT_EQ(BodyJSON(Call(port(), member, "GET", "/api/admin/reindex/progress"))["message"], "idle");

  // Its job list holds only its project's jobs, never whole-site ones.
  Json jobs = BodyJSON(Call(port(), member, "GET", "/api/admin/reindex/jobs"))["data"];
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(jobs.empty());
  for (const Json& j : jobs) {
    EXPECT_EQ(j["project_slug"], "alpha") << j.dump();
    EXPECT_NE(j["scope"], "all") << j.dump();
  }
  // Folders: only its own.
  Json dirs = BodyJSON(Call(port(), member, "GET", "/api/admin/directories"))["data"];
  // Beta has a folder and is indexed by now, so its absence from both lists is due to the member's
  // scope.
  EXPECT_EQ(dirs["filesystem"], Json::array({"alpha"}));
  ASSERT_EQ(dirs["indexed"].size(), 1u);
  EXPECT_EQ(dirs["indexed"][0]["slug"], "alpha");
  EXPECT_EQ(Call(port(), member, "GET", "/api/admin/reindex/schedule").status, 403);
}

TEST_P(Reindex, BusyWhileAJobRuns) {
  // Enough files that the first job is still running when the second asks.
  for (int i = 0; i < 3000; ++i)
    site->dir().Write("docbase_en/big/2026-01-" + std::to_string(10 + i % 18) + "-e" + std::to_string(i) + ".md",
                      "# Entry " + std::to_string(i) + "\n\n" + std::string(400, 'x') + "\n");
  // The day is 10 + i % 18, so it stays between 10 and 27 and always has two digits: i = 17 gives
  // 27 and i = 18 is back at 10. The number after "-e" keeps files of the same day apart.
  ASSERT_EQ(Call(port(), root, "POST", "/api/admin/reindex", R"({"all":true})").status, 200);
  // The second request names a different target and is still refused, so the limit is one job for
  // the site and not one per project.
  HttpReply busy = Call(port(), root, "POST", "/api/admin/reindex", R"({"project":"alpha"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(BodyJSON(busy)["message"], "reindex already running");
  Json p = BodyJSON(Call(port(), root, "GET", "/api/admin/reindex/progress"));
  EXPECT_EQ(p["message"], "running");
  // Lets the big job finish before the test ends, so it is not still indexing during teardown.
  WaitIdle(root);
}

TEST_P(Reindex, Schedule) {
  EXPECT_EQ(Get(port(), "/api/admin/reindex/schedule").status, 401);
  // Signed out, even an unsupported method gets 401; the next request shows that the method is
  // judged only after the sign-in.
  EXPECT_EQ(Call(port(), CookieJar(), "PUT", "/api/admin/reindex/schedule").status, 401);
  EXPECT_EQ(BodyJSON(Call(port(), root, "PUT", "/api/admin/reindex/schedule"))["message"], "GET or POST only");

  Json first = BodyJSON(Call(port(), root, "GET", "/api/admin/reindex/schedule"))["data"];
  // The defaults before anything is saved. A time of 0 means never indexed and is displayed as a
  // dash, not as a date in 1970.
  EXPECT_EQ(first, (Json{{"enabled", false}, {"time", "03:00"}, {"last_indexed_at", 0}, {"last_indexed", "—"}}));
  // Without any job the projects' latest indexing time counts.
  site->CreateProject("alpha");
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET last_indexed_at = 1700000000 WHERE slug = 'alpha'"));
  Json after = BodyJSON(Call(port(), root, "GET", "/api/admin/reindex/schedule"))["data"];
  EXPECT_EQ(after["last_indexed_at"], 1700000000);
  // The expected text goes through the same local formatting, so the check holds in any time zone.
  EXPECT_EQ(after["last_indexed"], timeutil::FormatLocal(1700000000, "%Y-%m-%d %H:%M"));

  // Accepted times are trimmed and padded, so " 7:5 " is stored as 07:05. The refused ones are an
  // hour past 23, a value without a colon, a minute past 59 and letters.
  struct Case {
    std::string body;
    int status;
    std::string message;
    std::string time;
  } cases[] = {
      {R"({"enabled":true,"time":" 7:5 "})", 200, "saved", "07:05"},
      {R"({"enabled":false,"time":""})", 200, "saved", "03:00"},
      {R"({"time":"24:00"})", 400, "invalid time, expect HH:MM", ""},
      {R"({"time":"7"})", 400, "invalid time, expect HH:MM", ""},
      {R"({"time":"07:60"})", 400, "invalid time, expect HH:MM", ""},
      {R"({"time":"aa:bb"})", 400, "invalid time, expect HH:MM", ""},
      {"{broken", 400, "invalid json", ""},
  };
  for (const auto& c : cases) {
    HttpReply r = Call(port(), root, "POST", "/api/admin/reindex/schedule", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.body;
    // Only a saved schedule has a time to compare; refused bodies are checked by status and
    // message alone.
    if (!c.time.empty()) {
      EXPECT_EQ(BodyJSON(r)["data"]["time"], c.time) << c.body;
    }
  }
  HttpCall form;
  form.method = "POST";
  form.path = "/api/admin/reindex/schedule";
  form.content_type = "application/x-www-form-urlencoded";
  // The form variant again, with "1" for true. It is read back by a separate GET, so the value
  // must have been stored and not merely echoed.
  form.body = "enabled=1&time=23:59";
  form.headers = root.Headers();
  ASSERT_EQ(Http(port(), form).status, 200);
  Json now = BodyJSON(Call(port(), root, "GET", "/api/admin/reindex/schedule"))["data"];
  EXPECT_EQ(now["enabled"], true);
  EXPECT_EQ(now["time"], "23:59");
  // The schedule must also reach the settings file on disk.
  std::string file = site->dir().Read("cache/site_settings.json");
  EXPECT_NE(file.find("23:59"), std::string::npos) << file;
}

TEST_P(Reindex, DirectoriesForAnAdministratorOfEveryProject) {
  // A folder whose name starts with a dot must not be offered as a project.
  site->dir().Write("docbase_en/.hidden/x.md", "x");
  ASSERT_EQ(Call(port(), root, "POST", "/api/admin/reindex", R"({"project":"alpha"})").status, 200);
  WaitIdle(root);
  Json dirs = BodyJSON(Call(port(), root, "GET", "/api/admin/directories"))["data"];
  EXPECT_EQ(dirs["filesystem"], Json::array({"alpha", "beta"}));
  // Only alpha was reindexed, so beta appears as a folder but not as an indexed project: the two
  // lists are independent.
  ASSERT_EQ(dirs["indexed"].size(), 1u);
  EXPECT_EQ(dirs["indexed"][0]["slug"], "alpha");
  site->CreateAdmin("nobody", "Nobody-Pw-123", {});
  // An account without a role is refused outright instead of being given empty lists.
  EXPECT_EQ(Call(port(), SignedIn(port(), "nobody", "Nobody-Pw-123"), "GET", "/api/admin/directories").status, 403);
}

LM_SITE_SUITE(Reindex);
// GoogleTest treats a derived fixture as a suite of its own, so it is registered separately from
// Reindex.
LM_SITE_SUITE(ReindexFailedCommit);

}  // namespace
}  // namespace lm::test
