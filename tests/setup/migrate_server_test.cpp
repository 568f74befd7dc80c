// The database migration wizard over the real server: a whole site copied
// from SQLite to the test MariaDB and back, with the switch each way; the
// gate, the form's confirmations, the step order, reset and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/url.h"
#include "setup/migrate.h"
#include "store/migrations.h"
#include "store/schema.h"
#include "support/site.h"

namespace lm::test {
namespace {

// The JSON endpoint takes GET for the preflight data and POST for the run and switch actions.
// Connect and reset go through the HTML form at kPage instead, so a full migration in these tests
// uses both.
constexpr const char* kAPI = "/api/admin/database/migrate";
constexpr const char* kProgress = "/api/admin/database/migrate/progress";
constexpr const char* kPage = "/admin/database-migrate";
// Used both when the account is created and for the sign-ins after a switch, so those sign-ins
// depend on the password hash having been copied unchanged.
constexpr const char* kEditorPw = "Editor-Pw-2024";

std::string Encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Values v;
  for (const auto& [k, val] : fields) v.Add(k, val);
  return v.Encode();
}

// Every row of a table, each as one "column=value" text (NULL and "" are
// the same), sorted: two tables are equal when these lists are.
std::vector<std::string> Dump(Database& db, const std::string& table) {
  // The table name comes without its prefix. It is added from the handle, so the same name can be
  // dumped from two databases and the results compared.
  auto rows = db.GetAllPrepared("SELECT * FROM " + db.Prefix() + table);
  EXPECT_TRUE(rows.ok()) << table << ": " << rows.err.message();
  std::vector<std::string> out;
  for (const Row& r : rows.value) {
    std::string line;
    // A row becomes text such as "id=7|slug=bare|" in the order the row yields its columns. Two
    // databases therefore match only when both yield the columns of a table in the same order.
    for (const auto& [col, v] : r) line += col + "=" + ToString(v) + "|";
    out.push_back(line);
  }
  // The SELECT has no ORDER BY, so either engine may return its rows in any order. The sort is by
  // text, which may put id 10 before id 9; that is fine because both sides are sorted the same
  // way.
  std::sort(out.begin(), out.end());
  return out;
}

// The list of tables comes from the migration code itself, so a table added there is compared
// without a change here. Two empty tables would be equal and prove nothing, hence the separate
// check: a new table also needs a row in FillSite().
void ExpectSameTables(Database& a, Database& b) {
  for (const std::string& t : migrateTables()) {
    std::vector<std::string> left = Dump(a, t), right = Dump(b, t);
    EXPECT_FALSE(left.empty()) << t << ": the fixture fills every table";
    EXPECT_EQ(left, right) << t;
  }
}

// Fixture with one installed site and the name of one MariaDB target per test. SetUp() prepares a
// site on SQLite but does not start it, so a test that needs other options replaces the site first
// and then calls Start(). Helpers that send requests need the running server and the cookies that
// Start() obtains.
class MigrateWizard : public testing::Test {
 protected:
  void SetUp() override {
    // Without a test server this is empty and the skip returns before the site and the target name
    // exist. Code that dereferences my relies on that.
    my = TestMySQL();
    if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
    site = std::make_unique<InstalledSite>(Options(false));
    ASSERT_TRUE(site->ready());
    target_db = UniqueMySQLName("lmmig_");
  }
  // The site's options: the fixed captcha, the step hold of the test build.
  SiteOptions Options(bool mysql) {
    SiteOptions opts;
    opts.mysql = mysql;
    opts.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
    // The file is not created here, so steps run freely until a test writes "hold" into hold_dir.
    // The directory is separate from the site's own.
    opts.env.emplace("LUMERET_TEST_MIGRATE_HOLD_FILE", hold_dir.Sub("hold"));
    return opts;
  }
  void TearDown() override {
    // Googletest calls TearDown() even when SetUp() skipped or failed, so the site and the
    // endpoint may both be unset. The server is stopped before the target is dropped, so that no
    // request is still using that database.
    if (site) site->Stop();
    if (my && !target_db.empty()) DropMySQLDatabase(*my, target_db);
  }

  void Start() {
    // The process object can be missing when the start fails early, so its error output is read
    // only if there is one. The cookies kept in root outlive the process: tests stop and start the
    // site again and go on with the same jar.
    ASSERT_TRUE(site->Start()) << (site->proc() ? site->proc()->Stderr() : "");
    root = SignedIn(site->port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  }

  // Two projects of Markdown files, indexed by the server, and a row or
  // more in every other table; comment 2 is deleted so ids have a gap.
  void FillSite() {
    // Start() must have run before this, because the files are indexed by a request to the server
    // rather than by the test. The other rows are then written straight into the live database.
    const TempDir& d = site->dir();
    d.Write("docbase_en/atlas/project.md", "---\ntitle: Atlas\n---\nMaps of everything.\n");
    d.Write("docbase_en/atlas/2024-05-01-first.md", "# Zircon release\n\nThe zircon build ships today.\n");
    d.Write("docbase_en/atlas/2024-05-02-second.md", "# Second\n\nQuartz notes.\n");
    d.Write("docbase_en/beacon/project.md", "---\ntitle: Beacon\n---\nSignals.\n");
    d.Write("docbase_en/beacon/2024-06-01-hello.md", "# Hello beacon\n\nFirst light.\n");
    HttpReply started = Call(site->port(), root, "POST", "/api/admin/reindex", R"({"all": true})");
    ASSERT_EQ(started.status, 200) << started.body;
    // Waits at most 400 times 25 ms, about ten seconds, for the reindex to leave "running".
    // Neither a timeout nor a failed job is reported here; it shows below, where the entry and the
    // project are looked up and must exist.
    for (int i = 0; i < 400; ++i) {
      Json p = BodyJSON(Call(site->port(), root, "GET", "/api/admin/reindex/progress"));
      if (p["data"]["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    Database& db = *site->db();
    // The indexer assigns the ids, so they are looked up and not assumed. Comments, reactions,
    // memberships and traffic rows below refer to them.
    auto entry = db.GetOnePrepared("SELECT id FROM lm_entries WHERE rel_path = '2024-05-01-first.md'");
    ASSERT_TRUE(entry.ok() && entry.value);
    const int64_t e = ToInt64(*entry.value), now = timeutil::NowUnix();
    auto atlas = db.GetOnePrepared("SELECT id FROM lm_projects WHERE slug = 'atlas'");
    ASSERT_TRUE(atlas.ok() && atlas.value);
    const int64_t project = ToInt64(*atlas.value);

    // The id is kept in the fixture because the OAuth identity inserted further down has to point
    // at an existing administrator.
    editor_id = site->CreateAdmin("editor", kEditorPw, {"content_editor"});
    // A name that differs only in case is another account, on MariaDB too.
    site->CreateAdmin("Editor", "Editor-Upper-Pw-1", {"content_editor"});
    int64_t member = site->CreateAdmin("member", "Member-Pw-2024", {"project_member"});
    site->AddMember(member, project);
    site->CreateRole("auditor", {"stats.view"});
    const char* comment =
        "INSERT INTO lm_comments (entry_id, nickname, content, status, ip_hash, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 'ab12', ?, ?)";
    for (const char* text : {"Great zircon work", "spam", "Pending question"}) {
      // Three rows go in and the middle one is deleted next, which leaves ids 1 and 3 in a fresh
      // table. A copy that renumbered its rows would give 1 and 2 and fail the comparison. The
      // "Pending question" row keeps a second status value in the data.
      ASSERT_FALSE(db.Exec(comment, {e, "mira", text, std::string(text) == "Pending question" ? "pending" : "approved",
                                     now, now}));
    }
    ASSERT_FALSE(db.Exec("DELETE FROM lm_comments WHERE content = 'spam'"));
    for (const char* kind : {"like", "useful"})
      ASSERT_FALSE(db.Exec("INSERT INTO lm_reactions (entry_id, kind, visitor_key, created_at) VALUES (?, ?, 'v1', ?)",
                           {e, kind, now}));
    ASSERT_FALSE(db.Exec("INSERT INTO lm_page_stats (url_path, page_kind, view_count, updated_at) VALUES "
                         "('/atlas/2024-05-01-first.md', 'entry', 42, ?), ('/atlas', 'project', 7, ?)",
                         {now, now}));
    // The placeholders are filled from left to right: the first row uses now, and the second uses
    // the project id and then now. The totals row and the project's row share a date, so the
    // project id is what tells them apart.
    ASSERT_FALSE(db.Exec("INSERT INTO lm_traffic_daily (stat_date, project_id, pv, uv, ip_count, updated_at) VALUES "
                         "(20240501, 0, 10, 4, 3, ?), (20240501, ?, 6, 2, 2, ?)",
                         {now, project, now}));
    ASSERT_FALSE(db.Exec("INSERT INTO lm_traffic_day_visitors (stat_date, project_id, visitor_key) VALUES "
                         "(20240501, 0, 'k1'), (20240501, 0, 'k2')"));
    ASSERT_FALSE(db.Exec("INSERT INTO lm_traffic_day_ips (stat_date, project_id, ip_hash) VALUES (20240501, 0, 'h1')"));
    ASSERT_FALSE(db.Exec("INSERT INTO lm_announcements (show_in_nav, sort_order, status, title, body, published_at, "
                         "created_at, updated_at, created_by) VALUES (1, 0, 1, 'Maintenance window', "
                         "'<p>Sunday</p>', ?, ?, ?, 1)",
                         {now, now, now}));
    ASSERT_FALSE(db.Exec("INSERT INTO lm_admin_oauth_identities (provider, subject, admin_id, email_snapshot, "
                         "created_at, updated_at) VALUES ('oauth2', 'sub-123', ?, 'ed@example.com', ?, ?)",
                         {editor_id, now, now}));
    ASSERT_FALSE(db.Exec("INSERT INTO lm_im_notify_events (channel, kind, success, message, payload_digest, "
                         "created_at) VALUES ('webhook', 'reindex', 1, 'sent', 'd1', ?)",
                         {now}));
    // The ledger table has to be ensured before the insert that follows can name it. The row gives
    // the comparison something to find in this table too.
    ASSERT_FALSE(EnsureSchemaMigrationsLedger(site->db()));
    ASSERT_FALSE(db.Exec("INSERT INTO lm_schema_migrations (version, name, applied_at) VALUES (1, 'init', ?)", {now}));
  }

  DatabasePtr OpenTarget() {
    auto h = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, target_db, "", "", 2, 2);
    // A function that returns a value cannot use the ASSERT macros, so a failed open is recorded
    // here and the callers check the returned handle before they use it.
    EXPECT_TRUE(h.ok()) << h.err.message();
    return h.value;
  }

  HttpReply PostPage(const std::vector<std::pair<std::string, std::string>>& fields, const CookieJar& jar) {
    // Redirects are not followed: an accepted form shows up as its own 303 with a Location header,
    // which is what the tests check.
    return PostForm(site->port(), kPage, Encode(fields), jar.Headers());
  }
  // The confirmed connect form for an endpoint of the test MariaDB, spelled
  // as given (an empty direction leaves the form's default).
  HttpReply ConnectAs(const std::string& direction, const std::string& sqlite_path, const std::string& host,
                      const std::string& port, const std::string& database, const std::string& query = "") {
    std::vector<std::pair<std::string, std::string>> fields = {{"action", "connect"}};
    // An empty argument leaves the field out of the form altogether and does not send it blank.
    // This is how the tests reach the default direction and the configured SQLite file.
    if (!direction.empty()) fields.emplace_back("direction", direction);
    if (!sqlite_path.empty()) fields.emplace_back("sqlite_path", sqlite_path);
    fields.insert(fields.end(), {{"host", host},
                                 {"port", port},
                                 {"user", my->user},
                                 {"password", my->password},
                                 {"database", database},
                                 {"confirm", "on"},
                                 {"overwrite_ack", "on"}});
    // The query is appended to the page's path and is not part of the form, for example
    // "?lang=zh-cn" to get the refusal in another language.
    return PostForm(site->port(), std::string(kPage) + query, Encode(fields), root.Headers());
  }
  // Both confirmations have accepted values by default, "on" and "true", so more than one spelling
  // is covered. A test passes "" or "yes" to have the form refused. No SQLite path is sent, so the
  // source is the configured file.
  HttpReply ConnectToMySQL(const CookieJar& jar, const std::string& confirm = "on", const std::string& ack = "true") {
    return PostPage({{"action", "connect"},
                     {"direction", "sqlite_to_mysql"},
                     {"host", my->host},
                     {"port", my->port},
                     {"user", my->user},
                     {"password", my->password},
                     {"database", target_db},
                     {"confirm", confirm},
                     {"overwrite_ack", ack}},
                    jar);
  }
  // Runs a step as the administrator and expects success unless told otherwise. On success callers
  // read "data" from the reply, on a refusal "message". The status check does not abort, so the
  // body can still be returned, and the helper also works from a second thread.
  Json Run(const std::string& step, int want = 200) {
    HttpReply r = Call(site->port(), root, "POST", kAPI, json::Compact(Json{{"action", "run"}, {"step", step}}));
    EXPECT_EQ(r.status, want) << step << ": " << r.body;
    return BodyJSON(r);
  }
  void RunRemaining() {
    // The order is the one the server demands: a step is refused until the one before it is
    // completed. Connect is absent because it goes through the form. On a session that is already
    // finalized this repeats the whole copy, starting with prepare.
    for (const char* step : {"prepare", "accounts", "projects", "entries", "engagement", "ops", "finalize"}) Run(step);
  }
  Json Progress(const CookieJar& jar, int want = 200) {
    HttpReply r = Call(site->port(), jar, "GET", kProgress);
    EXPECT_EQ(r.status, want) << r.body;
    return BodyJSON(r);
  }
  // The page script's settings (the JSON in #lm-migrate-config).
  Json PageConfig(const std::string& html) {
    const std::string open = "id=\"lm-migrate-config\">";
    // Cuts out the text between the opening tag's end and the next closing script tag. If the
    // marker is absent or the text does not parse, the result is a null value, so a comparison
    // with an expected setting fails without a crash.
    size_t at = html.find(open);
    if (at == std::string::npos) return Json();
    at += open.size();
    auto parsed = json::Parse(html.substr(at, html.find("</script>", at) - at));
    return parsed.ok() ? parsed.value : Json();
  }
  // The query goes into the URL as given, so callers pass plain words without blanks or reserved
  // characters. The result list is returned whole, which lets tests compare it before and after a
  // switch.
  Json Search(const std::string& q) { return BodyJSON(Get(site->port(), "/api/search?q=" + q))["data"]["results"]; }
  // The public pages of the filled site, by path: a migration that copies
  // it all and a switch give them back byte for byte.
  std::map<std::string, std::string> Pages() {
    std::map<std::string, std::string> out;
    for (const char* path : {"/", "/atlas/", "/atlas/2024-05-01-first.md", "/sitemap.xml", "/llms.txt",
                             "/announcements", "/help"}) {
      HttpReply r = Get(site->port(), path);
      EXPECT_EQ(r.status, 200) << path;
      out[path] = r.body;
    }
    return out;
  }
  void ExpectPages(const std::map<std::string, std::string>& want, const std::string& when) {
    std::map<std::string, std::string> now = Pages();
    // A page absent from the new map reads as an empty body, so it is reported as a difference.
    for (const auto& [path, body] : want) EXPECT_EQ(now[path], body) << path << " " << when;
  }
  // The filled site, restarted (its pages read anew), copied in full to the
  // MariaDB target and finalized; *pages gets its pages from before.
  void MigrateTheFilledSite(std::map<std::string, std::string>* pages) {
    // The assertions here return only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The site itself is still on SQLite at the end: the
    // switch is left to the test.
    Start();
    FillSite();
    site->Stop();
    ASSERT_TRUE(site->Start());
    *pages = Pages();
    ASSERT_EQ(ConnectToMySQL(root).status, 303);
    RunRemaining();
  }
  // data/source.db: the install schema and the site's administrator, the
  // source of a migration into MariaDB beside the live site.
  void MakeSQLiteSource() {
    // The path below is relative, and the test process does not run in the site's directory. The
    // same spelling can then be given to the server's connect form.
    ScopedChdir cd(site->path());
    auto src = OpenSQLiteAt("lm_", "data/source.db");
    ASSERT_TRUE(src.ok());
    ASSERT_FALSE(ApplyInstallSchema(src.value, "sqlite3"));
    // The id and name are those of the live administrator, so this database can confirm a session
    // opened on the live site. The password column holds a placeholder, since the tests using this
    // file sign in on the live database.
    ASSERT_FALSE(src.value->Exec("INSERT INTO lm_admins (id, username, password_hash, status) VALUES (?, ?, 'x', 1)",
                                 {site->admin_id(), InstalledSite::kAdminUser}));
    EnsureSchema(src.value);  // gives the only administrator super_admin
    src.value->Close();
  }
  // Rows of the tables a prepare would empty first.
  std::vector<int64_t> LiveCounts() {
    std::vector<int64_t> out;
    for (const char* t : {"admins", "projects", "entries", "comments", "announcements"}) {
      auto n = site->db()->GetOnePrepared(std::string("SELECT COUNT(*) FROM lm_") + t);
      // A failed query counts as -1, which keeps a table that cannot be read apart from one that
      // was emptied.
      out.push_back(n.ok() && n.value ? ToInt64(*n.value) : -1);
    }
    return out;
  }

  // Holds a value in every test body, because SetUp() skips the test otherwise.
  std::optional<MySQLEndpoint> my;
  TempDir hold_dir;  // a running step waits while "hold" exists in it
  // Replaced by some tests before Start(), when they need a site on MariaDB or extra
  // configuration.
  std::unique_ptr<InstalledSite> site;
  // Stays empty when SetUp() stops early, which tells TearDown() that there is nothing to drop.
  std::string target_db;
  // The administrator's cookies, filled by Start(). Nearly all wizard requests use them.
  CookieJar root;
  int64_t editor_id = 0;
};

// The round trip is checked on two levels: the tables of source and target are compared row by
// row, and after each switch the running site must give the same search results and accept the
// same account. The second half starts from the MariaDB copy, so rows added there after the first
// switch have to come back too.
TEST_F(MigrateWizard, WholeSiteToMariaDBAndBack) {
  Start();
  FillSite();
  // A fresh process: what the site caches (announcements) is read from the
  // rows just written, as it will be after the switch.
  site->Stop();
  ASSERT_TRUE(site->Start());
  const int port = site->port();
  const std::string entry_path = "/atlas/2024-05-01-first.md";
  const std::string portal = Get(port, "/").body;
  const std::string entry_page = Get(port, entry_path).body;
  ASSERT_NE(entry_page.find("Great zircon work"), std::string::npos);
  const Json found = Search("zircon");
  ASSERT_EQ(found.size(), 1u) << found;

  HttpReply connected = ConnectToMySQL(root);
  ASSERT_EQ(connected.status, 303) << connected.body;
  EXPECT_EQ(connected.Header("location"), "/admin/database-migrate?step=prepare&run=1");
  Json after_prepare = Run("prepare")["data"];
  EXPECT_EQ(after_prepare["step"], "accounts");
  // The reply already names the step to run next. With connect and prepare done, accounts is third
  // of the eight steps, and 2 of 8 completed gives 25 percent.
  EXPECT_EQ(after_prepare["step_index"], 3);
  EXPECT_EQ(after_prepare["step_percent"], 25);
  for (const char* step : {"accounts", "projects", "entries", "engagement"}) Run(step);
  Json after_ops = Run("ops")["data"];
  EXPECT_EQ(after_ops["step"], "finalize");
  // Seven of eight steps are 87.5 percent, which is rounded down to 87. The value 100 is thus left
  // for finalize.
  EXPECT_EQ(after_ops["step_percent"], 87);
  Json last = Run("finalize")["data"];
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["step_percent"], 100);
  EXPECT_EQ(Progress(root)["message"], "done");

  DatabasePtr target = OpenTarget();
  ASSERT_TRUE(target);
  // Must come before the rows that are inserted into the target further down, as those would make
  // the two databases differ.
  ExpectSameTables(*site->db(), *target);

  HttpReply switched = Call(port, root, "POST", kAPI, R"({"action": "switch", "active": "mysql"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(BodyJSON(switched)["data"]["active"], "mysql");
  EXPECT_EQ(Get(port, "/").body, portal) << "the same portal from MariaDB";
  std::string page = Get(port, entry_path).body;
  EXPECT_NE(page.find("Zircon release"), std::string::npos);
  EXPECT_NE(page.find("Great zircon work"), std::string::npos);
  EXPECT_EQ(Search("zircon"), found);
  // The copy also holds "Editor" with a different password, so this sign-in needs the row whose
  // name matches in case as well.
  SignedIn(port, "editor", kEditorPw);
  EXPECT_EQ(Call(port, root, "GET", "/api/admin/me").status, 200) << "the session holds on the copy";

  // New rows continue after the copied ids.
  for (const char* table : {"entries", "comments", "admins"}) {
    auto max = target->GetOnePrepared(std::string("SELECT MAX(id) FROM lm_") + table);
    ASSERT_TRUE(max.ok() && max.value);
    // Each statement leaves out the id, so the engine has to assign it. With comments 1 and 3
    // copied, the next one must get 4: a counter that was left behind would collide with a copied
    // row or reuse the gap.
    std::string sql = std::string(table) == "entries"
                          ? "INSERT INTO lm_entries (project_id, rel_path, url_path, title) VALUES (1, 'n.md', 'atlas/n.md', 'n')"
                      : std::string(table) == "comments"
                          ? "INSERT INTO lm_comments (entry_id, content, status) VALUES (1, 'later', 'approved')"
                          : "INSERT INTO lm_admins (username, password_hash) VALUES ('later', 'x')";
    auto id = target->InsertPrepared(sql);
    ASSERT_TRUE(id.ok()) << id.err.message();
    EXPECT_EQ(id.value, ToInt64(*max.value) + 1) << table;
  }

  // And back: an empty MySQL part of the form means the saved endpoint.
  HttpReply back = PostPage({{"action", "connect"},
                             {"direction", "mysql_to_sqlite"},
                             {"sqlite_path", "data/back.db"},
                             {"confirm", "1"},
                             {"overwrite_ack", "on"}},
                            root);
  ASSERT_EQ(back.status, 303) << back.body;
  RunRemaining();
  // The test process has its own working directory, so the file the server wrote is opened by its
  // full path.
  auto copy = OpenSQLiteAt("lm_", site->dir().Sub("data/back.db"));
  ASSERT_TRUE(copy.ok());
  // The source is now the MariaDB database, including the three rows added above, and the new file
  // has to match it.
  ExpectSameTables(*target, *copy.value);
  auto fts = copy.value->GetOnePrepared("SELECT COUNT(*) FROM lm_entries_fts WHERE lm_entries_fts MATCH 'zircon'");
  ASSERT_TRUE(fts.ok() && fts.value);
  EXPECT_EQ(ToInt64(*fts.value), 1) << "the full-text index is rebuilt from the copied entries";

  switched = Call(port, root, "POST", kAPI, R"({"action": "switch", "active": "sqlite3"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(Search("zircon"), found);
  EXPECT_NE(Get(port, entry_path).body.find("Great zircon work"), std::string::npos);
  SignedIn(port, "editor", kEditorPw);
  copy.value->Close();
  target->Close();
}

// Between prepare and finalize an administrator whom the live database no
// longer confirms passes when the migration's source confirms the same id,
// name and permission, and only then.
TEST_F(MigrateWizard, SourceAdministratorsPassMidWayWhenTheLiveDatabaseLacksThem) {
  // The site made by SetUp() is discarded unstarted. Here the live database is on MariaDB and the
  // source is a SQLite file, so the live database and the migration's source are different and can
  // disagree about an administrator.
  site = std::make_unique<InstalledSite>(Options(true));
  ASSERT_TRUE(site->ready());
  MakeSQLiteSource();
  Start();
  Database& live = *site->db();
  // The row is removed over the test's own connection while the server runs and root's cookies
  // stay valid in form. What changes is only whether the live database confirms the account.
  auto drop_admin = [&] { ASSERT_FALSE(live.Exec("DELETE FROM lm_admins WHERE id = ?", {site->admin_id()})); };
  auto restore_admin = [&] {
    ASSERT_FALSE(live.Exec("INSERT INTO lm_admins (id, username, password_hash, status) VALUES (?, ?, 'x', 1)",
                           {site->admin_id(), InstalledSite::kAdminUser}));
  };

  // The empty direction means SQLite to MySQL. The target is a second database beside the live one
  // on the same server.
  HttpReply connected = ConnectAs("", "data/source.db", my->host, my->port, target_db);
  ASSERT_EQ(connected.status, 303) << connected.body;
  drop_admin();
  Progress(root, 401);  // before prepare only the live database decides
  restore_admin();
  const std::vector<int64_t> before = LiveCounts();
  Run("prepare");
  EXPECT_EQ(LiveCounts(), before) << "prepare empties the target, never the live database";
  drop_admin();
  EXPECT_EQ(Progress(root)["data"]["status"], "running");
  EXPECT_EQ(Call(site->port(), root, "GET", kAPI).status, 200);
  CookieJar forged = root;
  // The cookies are the same except for the name. The 401 shows that the session's id alone is not
  // enough for the source to confirm it.
  forged.Set("lm_uname", "someone");
  Progress(forged, 401);
  // The administrator is still missing from the live database here, so these requests pass on the
  // source's word up to and including finalize.
  for (const char* step : {"accounts", "projects", "entries", "engagement", "ops", "finalize"}) Run(step);
  Progress(root, 401);  // after finalize the source decides nothing
}

TEST_F(MigrateWizard, GateConfirmationsOrderResetAndRefusals) {
  // The configured MySQL endpoint names a database nobody has created yet.
  SiteOptions opts;
  // The MySQL block below names target_db before anything has created it. Later checks use this to
  // show that looking at the wizard does not create a database.
  opts.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
  opts.extra_config = json::Compact(Json{
      {"database",
       {{"type", "sqlite3"},
        {"prefix", "lm_"},
        {"sqlite3", {{"database", "data/site.db"}}},
        {"mysql",
         {{"host", my->host}, {"port", my->port}, {"user", my->user}, {"password", my->password},
          {"database", target_db}}}}}});
  site = std::make_unique<InstalledSite>(opts);
  ASSERT_TRUE(site->ready());
  Start();
  const int port = site->port();
  CookieJar none;
  EXPECT_EQ(Progress(none, 401)["message"], "unauthorized");
  EXPECT_EQ(Call(port, none, "GET", kAPI).status, 401);
  HttpReply page = Get(port, kPage);
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("location"), "/admin/login");

  Json idle = Progress(root);
  EXPECT_EQ(idle["message"], "idle");
  EXPECT_EQ(idle["data"]["status"], "idle");
  EXPECT_TRUE(idle["data"].contains("health"));

  site->CreateAdmin("editor", kEditorPw, {"content_editor"});
  CookieJar editor = SignedIn(port, "editor", kEditorPw);
  HttpReply forbidden = Call(port, editor, "GET", kAPI);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(BodyJSON(forbidden)["message"], "You do not have permission to open this page.");
  EXPECT_EQ(Call(port, editor, "GET", kPage).status, 403);

  HttpReply shown = Call(port, root, "GET", std::string(kPage) + "?step=nosuch");
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("data-connect-form"), std::string::npos) << "an unknown step shows connect";
  EXPECT_EQ(PageConfig(shown.body)["step"], "connect");
  Json preflight = BodyJSON(Call(port, root, "GET", kAPI))["data"];
  EXPECT_EQ(preflight["mode"], "step_wizard");
  // The configured MySQL database does not exist yet, so the check reports it as unusable and the
  // preflight reply still succeeds.
  EXPECT_EQ(preflight["health"]["mysql"]["ok"], false);

  // The rows also fix which check comes first. A body with an unknown action and an unsupported
  // engine is refused for the engine, and a body with a step but no action is treated as a run.
  // The last row names a valid step, so the missing session is what stops it.
  struct Bad {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* message;
  } bad[] = {
      {"PUT", kAPI, R"({"step": "entries"})", 405, "GET/POST only"},
      {"POST", kProgress, "", 405, "GET only"},
      {"POST", kAPI, R"({"action": "run", "step": "connect"})", 400, "invalid step"},
      {"POST", kAPI, R"({"step": "nosuch"})", 400, "invalid step"},
      {"POST", kAPI, R"({"action": "dance"})", 400, "unknown action"},
      {"POST", kAPI, R"({"action": "dance", "active": "oracle"})", 400, "unsupported active type: oracle"},
      {"POST", kAPI, R"({"step": "accounts"})", 400, "no migration session; start from connect step"},
  };
  for (const Bad& b : bad) {
    HttpReply r = Call(port, root, b.method, b.path, b.body);
    EXPECT_EQ(r.status, b.status) << b.method << " " << b.body;
    EXPECT_EQ(BodyJSON(r)["message"], b.message) << b.method << " " << b.body;
  }

  // Both boxes must be ticked, with a value a browser sends.
  for (const auto& [confirm, ack, text] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "on", "Please confirm that you want to start the migration."},
           {"yes", "on", "Please confirm that you want to start the migration."},
           {"on", "", "Please acknowledge that the target database will be emptied and overwritten."}}) {
    HttpReply r = ConnectToMySQL(root, confirm, ack);
    // A missing confirmation shows the form again with its message and status 200, while an
    // accepted connect answers 303.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(text), std::string::npos) << confirm << "/" << ack;
  }
  EXPECT_EQ(Progress(root)["data"]["status"], "idle") << "a refused connect changes nothing";

  // A session naming a SQLite file that is not there yet.
  site->dir().Write("cache/db_migrate_session.json",
                    R"({"direction": "sqlite_to_mysql", "sqlite_path": "data/later.db", "completed": ["connect"]})");
  ASSERT_EQ(Call(port, root, "GET", kPage).status, 200);
  // Opening a missing SQLite file normally creates it, so the absent file shows that rendering the
  // page did not open it that way.
  EXPECT_FALSE(fs::Exists(site->dir().Sub("data/later.db")));
  auto exists = MySQLDatabaseExists(my->host, my->port, my->user, my->password, target_db, "", "");
  ASSERT_TRUE(exists.ok()) << exists.err.message();
  EXPECT_FALSE(exists.value) << "pages and status replies create no database";

  // This connect replaces the session file written by hand above. From here the session has
  // connect alone as completed, which is why accounts is refused with prepare named as the missing
  // step.
  ASSERT_EQ(ConnectToMySQL(root).status, 303);
  HttpReply early = Call(port, root, "POST", kAPI, R"({"step": "accounts"})");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(BodyJSON(early)["message"], "previous step \"prepare\" not completed");
  Json open = Progress(root)["data"];
  EXPECT_EQ(open["status"], "running");
  EXPECT_EQ(open["completed"], Json::array({"connect"}));
  Json auto_run = PageConfig(Call(port, root, "GET", std::string(kPage) + "?step=prepare&run=1").body);
  EXPECT_EQ(auto_run["ajax_run"], true) << "right after connect the page runs prepare itself";
  EXPECT_EQ(auto_run["step"], "prepare");

  HttpReply reset = PostPage({{"action", "reset"}}, root);
  EXPECT_EQ(reset.status, 303);
  EXPECT_EQ(reset.Header("location"), "/admin/database-migrate?step=connect");
  EXPECT_EQ(Progress(root)["data"]["status"], "idle");
}


// A migration's endpoints live in its session until the switch: a restart
// of the process between its steps keeps the site on the database it runs
// on, with its content and accounts, and the migration then goes on to the
// switch. Both directions, each with a target of the other engine and of
// the live one.
struct RestartCase {
  // The name is used twice: as the suffix of the generated test and as the text printed when a
  // case fails.
  const char* name;
  // The engine the site runs on before the migration. It is independent of the direction, so the
  // source or the target can be a second database of the live engine.
  bool live_mysql;
  const char* direction;
};

// Googletest finds this function by argument lookup, so it has to be in the namespace of the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class MigrateRestart : public MigrateWizard, public testing::WithParamInterface<RestartCase> {
 protected:
  void SetUp() override {
    MigrateWizard::SetUp();
    // A skip or fatal failure in the base method returns from that method alone. Without this
    // check the code below would go on with no server to build a MariaDB site on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam().live_mysql) {
      site = std::make_unique<InstalledSite>(Options(true));
      ASSERT_TRUE(site->ready());
    }
  }
  Json ConfigFile() { return json::Parse(site->dir().Read("config.json")).value; }
  // The type and the block of the engine that config.json makes live.
  Json LiveBlock() {
    // Only the active engine's block is returned: for type "mysql" that is the "mysql" object. The
    // other block is left out of the comparison on purpose, because what the tests hold fixed is
    // the database the site runs on.
    Json d = ConfigFile()["database"];
    const std::string type = d.value("type", "sqlite3");
    return Json{{"type", type}, {"block", d[type == "mysql" ? "mysql" : "sqlite3"]}};
  }
  std::vector<std::pair<std::string, std::string>> MySQLFields(const std::string& database) {
    return {{"host", my->host}, {"port", my->port}, {"user", my->user}, {"password", my->password},
            {"database", database}};
  }
  HttpReply Connect(const std::string& direction, const std::string& sqlite_path,
                    std::vector<std::pair<std::string, std::string>> mysql) {
    // An empty list of MySQL fields makes the server use the saved endpoint, and an empty SQLite
    // path the configured file. With both confirmations set, the endpoints alone decide the
    // result.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"action", "connect"}, {"direction", direction}, {"confirm", "on"}, {"overwrite_ack", "on"}};
    if (!sqlite_path.empty()) fields.emplace_back("sqlite_path", sqlite_path);
    for (auto& f : mysql) fields.push_back(std::move(f));
    return PostPage(fields, root);
  }
};

TEST_P(MigrateRestart, RestartMidWayKeepsTheLiveDatabaseAndTheSwitchMovesTheSite) {
  const RestartCase& c = GetParam();
  const bool to_mysql = std::string(c.direction) == "sqlite_to_mysql";
  Start();
  FillSite();
  site->Stop();
  ASSERT_TRUE(site->Start());
  const int port = site->port();
  const std::string entry_path = "/atlas/2024-05-01-first.md";
  const std::string portal = Get(port, "/").body;
  const std::string entry_page = Get(port, entry_path).body;
  ASSERT_NE(entry_page.find("Great zircon work"), std::string::npos);
  const Json found = Search("zircon");
  ASSERT_EQ(found.size(), 1u) << found;

  // A source of the other engine than the live one is a full copy of the
  // site, made first (and not switched to).
  std::string source_file;
  // When the source is not the live engine it has to be filled first. A MariaDB site gets a SQLite
  // file for this, and a SQLite site gets target_db, which then serves as the source and not as
  // the target. In the other two cases the live database is the source and neither branch runs.
  if (c.live_mysql && to_mysql) {
    source_file = "data/source.db";
    ASSERT_EQ(Connect("mysql_to_sqlite", source_file, {}).status, 303);
    RunRemaining();
  } else if (!c.live_mysql && !to_mysql) {
    ASSERT_EQ(ConnectToMySQL(root).status, 303);
    RunRemaining();
  }
  // Taken after the preparatory copy, which was finalized but not switched to. The later checks
  // therefore measure the second migration alone.
  const Json live_before = LiveBlock();

  // Into another database of the target's engine.
  const std::string target_file = c.live_mysql ? "data/copy.db" : "data/other.db";
  // The first form covers both ways into MariaDB; an empty source file there means the site's own.
  // A MariaDB site copied to a file sends no endpoint, so the saved one is the source. A SQLite
  // site copied from MariaDB has to name target_db explicitly.
  HttpReply connected = to_mysql ? Connect(c.direction, source_file, MySQLFields(target_db))
                        : c.live_mysql ? Connect(c.direction, target_file, {})
                                       : Connect(c.direction, target_file, MySQLFields(target_db));
  ASSERT_EQ(connected.status, 303) << connected.body;
  Run("prepare");
  Run("accounts");
  EXPECT_EQ(LiveBlock(), live_before) << "config.json keeps the live engine's block";
  const std::string target_type = to_mysql ? "mysql" : "sqlite3";
  const std::string switch_body = json::Compact(Json{{"action", "switch"}, {"active", target_type}});
  HttpReply early = Call(port, root, "POST", kAPI, switch_body);
  EXPECT_EQ(early.status, 400) << early.body;
  EXPECT_EQ(BodyJSON(early)["message"], "migration not finalized: run \"finalize\" before switching to its target");

  site->Stop();
  ASSERT_TRUE(site->Start()) << site->proc()->Stderr();
  EXPECT_EQ(LiveBlock(), live_before);
  EXPECT_EQ(Get(port, "/").body, portal) << "the restarted site runs on the database it ran on";
  EXPECT_EQ(Get(port, entry_path).body, entry_page);
  EXPECT_EQ(Search("zircon"), found);
  SignedIn(port, "editor", kEditorPw);
  EXPECT_EQ(Call(port, root, "GET", "/api/admin/me").status, 200);

  // Prepare and accounts are not repeated: the session on disk has to carry their completion
  // across the restart, or projects would be refused.
  for (const char* step : {"projects", "entries", "engagement", "ops", "finalize"}) Run(step);
  EXPECT_EQ(LiveBlock(), live_before) << "finalize leaves the live block to the switch";
  HttpReply switched = Call(port, root, "POST", kAPI, switch_body);
  ASSERT_EQ(switched.status, 200) << switched.body;
  // Type and database name are both checked, because in two of the cases the engine stays the same
  // and only the database changes.
  Json now = LiveBlock();
  EXPECT_EQ(now["type"], target_type);
  if (to_mysql) {
    EXPECT_EQ(now["block"]["database"], target_db);
  } else {
    EXPECT_EQ(now["block"]["database"], target_file);
  }
  EXPECT_EQ(Get(port, "/").body, portal) << "the same portal from the target";
  EXPECT_EQ(Get(port, entry_path).body, entry_page);
  EXPECT_EQ(Search("zircon"), found);
  SignedIn(port, "editor", kEditorPw);
  // And it stays there.
  site->Stop();
  ASSERT_TRUE(site->Start());
  EXPECT_EQ(LiveBlock(), now);
  EXPECT_EQ(Get(port, entry_path).body, entry_page);
}

// The last argument turns the case's name into the test's name. Googletest accepts only letters,
// digits and underscores there, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Both, MigrateRestart,
    testing::Values(RestartCase{"SQLiteSiteToMariaDB", false, "sqlite_to_mysql"},
                    RestartCase{"SQLiteSiteFromMariaDBToAnotherFile", false, "mysql_to_sqlite"},
                    RestartCase{"MariaDBSiteToSQLite", true, "mysql_to_sqlite"},
                    RestartCase{"MariaDBSiteFromSQLiteToAnotherDatabase", true, "sqlite_to_mysql"}),
    [](const testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// One thing at a time: while a step runs, connect is refused with 409 and
// changes nothing, and a switch to the target waits for the step and is
// then refused, since "finalize" has not run.
TEST_F(MigrateWizard, ConnectWhileAStepRunsIsRefusedAndTheSwitchWaitsForFinalize) {
  Start();
  FillSite();
  const int port = site->port();
  ASSERT_EQ(ConnectToMySQL(root).status, 303);
  Run("prepare");
  // Written after prepare has finished, so accounts is the step that waits. The request goes to a
  // second thread because it does not return until the step ends.
  hold_dir.Write("hold", "");
  std::thread step([&] { Run("accounts"); });
  std::thread sw;
  HttpReply switched;  // by sw, which the release below joins first
  // Released and joined on every way out, a failed assertion included.
  struct Release {
    // Declared after both threads, so it is destroyed before them; a thread destroyed while
    // joinable would end the whole process. The hold file goes first, since joining a step that is
    // still held would not return. After the explicit joins below, the destructor has nothing left
    // to join.
    const TempDir& dir;
    std::thread& a;
    std::thread& b;
    ~Release() {
      (void)fs::Remove(dir.Sub("hold"));
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } release{hold_dir, step, sw};
  // Waiting for the log line makes sure the step is inside the hold. Without it the connect below
  // could arrive before the step started and be accepted.
  ASSERT_TRUE(site->proc()->WaitForLog("[migrate] step accounts held by the test", 20000)) << "the step never started";
  EXPECT_EQ(Progress(root)["data"]["current"]["step"], "accounts");
  // Both files are read while the step is held, so a difference after the refused connect could
  // only come from that connect.
  const std::string session = site->dir().Read("cache/db_migrate_session.json");
  const std::string config = site->dir().Read("config.json");

  // A different database name is used, so that the absence of that database can be checked at the
  // end.
  HttpReply second = ConnectAs("sqlite_to_mysql", "", my->host, my->port, target_db + "_b");
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.body.find("database migration already running"), std::string::npos);
  EXPECT_EQ(site->dir().Read("cache/db_migrate_session.json"), session);
  EXPECT_EQ(site->dir().Read("config.json"), config);

  sw = std::thread([&] { switched = Call(port, root, "POST", kAPI, R"({"action": "switch", "active": "mysql"})"); });
  // Gives the switch time to reach the server while the step is held. The result does not depend
  // on it: a switch that arrives late is refused as well, because finalize has not run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(fs::Remove(hold_dir.Sub("hold")));
  step.join();
  // The join also makes it valid to read switched here, which the other thread wrote.
  sw.join();
  EXPECT_EQ(switched.status, 400) << switched.body;
  EXPECT_NE(switched.body.find("finalize"), std::string::npos) << switched.body;
  EXPECT_EQ(json::Parse(site->dir().Read("config.json")).value["database"]["type"], "sqlite3");
  Json p = Progress(root)["data"];
  EXPECT_EQ(p["completed"], Json::array({"connect", "prepare", "accounts"})) << "the running migration went on";
  auto exists = MySQLDatabaseExists(my->host, my->port, my->user, my->password, target_db + "_b", "", "");
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(exists.value) << "the refused connect touched nothing";
}

// prepare compares the target's tables with the schema and names the first
// table of another shape; a step that fails shows the database's own text.
TEST_F(MigrateWizard, PrepareNamesATableOfAnotherShapeAndFailuresShowTheDatabaseText) {
  Start();
  FillSite();
  {
    // A table with the right name and the wrong columns is put into the target before the wizard
    // connects. Connect still accepts the database; the shape is checked by prepare.
    auto made = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, target_db, "", "", 1, 1);
    ASSERT_TRUE(made.ok()) << made.err.message();
    ASSERT_FALSE(made.value->Exec("CREATE TABLE lm_admins (id INT PRIMARY KEY, name VARCHAR(10))"));
    made.value->Close();
  }
  ASSERT_EQ(ConnectToMySQL(root).status, 303);
  const char* odd = "schema mismatch: table lm_admins has no column username";
  EXPECT_EQ(Run("prepare", 400)["message"], odd);
  Json p = Progress(root)["data"];
  // A failed prepare is not counted as completed, so the session can go on from the same point
  // once the table is out of the way.
  EXPECT_EQ(p["completed"], Json::array({"connect"}));
  HttpReply page = Call(site->port(), root, "GET", std::string(kPage) + "?step=prepare");
  EXPECT_NE(page.body.find(odd), std::string::npos) << "the page shows the recorded error";

  DatabasePtr target = OpenTarget();
  ASSERT_TRUE(target);
  // With the odd table gone, prepare creates it in the expected shape.
  ASSERT_FALSE(target->Exec("DROP TABLE lm_admins"));
  Run("prepare");
  // The column is removed after prepare has passed, so the mismatch is not met until rows are
  // copied. The message then begins with the table and goes on with the engine's own error.
  ASSERT_FALSE(target->Exec("ALTER TABLE lm_admins DROP COLUMN display_name"));
  std::string failed = Run("accounts", 400)["message"];
  EXPECT_EQ(failed.rfind("admins: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("display_name"), std::string::npos) << "the database's own text: " << failed;
  // Schema upkeep gives the column back; the step then copies.
  Run("prepare");
  Run("accounts");
  // A column too short for what the schema's holds, or of another type.
  ASSERT_FALSE(target->Exec("ALTER TABLE lm_projects MODIFY slug VARCHAR(4) COLLATE utf8mb4_bin NOT NULL"));
  EXPECT_EQ(Run("prepare", 400)["message"],
            "schema mismatch: column lm_projects.slug is VARCHAR(4), expected VARCHAR(191)");
  // 255 is longer than the 191 of the schema and is accepted, so the next prepare gets past this
  // table and stops at the entries column changed on the following line.
  ASSERT_FALSE(target->Exec("ALTER TABLE lm_projects MODIFY slug VARCHAR(255) COLLATE utf8mb4_bin NOT NULL"));
  ASSERT_FALSE(target->Exec("ALTER TABLE lm_entries MODIFY entry_date VARCHAR(8) NOT NULL DEFAULT ''"));
  std::string other = Run("prepare", 400)["message"];
  EXPECT_EQ(other.rfind("schema mismatch: column lm_entries.entry_date is VARCHAR(8), expected ", 0), 0u) << other;
  // Dropping the table lets prepare create it anew, while the longer slug column is left in place
  // to show that it passes.
  ASSERT_FALSE(target->Exec("DROP TABLE lm_entries"));
  Run("prepare");  // a longer column holds what the schema's holds
  target->Close();

  // A SQLite target likewise, filled from the MariaDB copy.
  DropMySQLDatabase(*my, target_db);
  ASSERT_EQ(ConnectToMySQL(root).status, 303);
  // The target was dropped just before, so this fills a fresh MariaDB database, which then serves
  // as a complete source for the opposite direction.
  RunRemaining();
  {
    ScopedChdir cd(site->path());
    auto made = OpenSQLiteAt("lm_", "data/odd.db");
    ASSERT_TRUE(made.ok());
    ASSERT_FALSE(made.value->Exec("CREATE TABLE lm_admins (id INTEGER PRIMARY KEY, name TEXT)"));
    made.value->Close();
  }
  HttpReply back = ConnectAs("mysql_to_sqlite", "data/odd.db", my->host, my->port, target_db);
  ASSERT_EQ(back.status, 303) << back.body;
  // The same wording is expected from a SQLite target as from the MariaDB one above.
  EXPECT_EQ(Run("prepare", 400)["message"], odd);
}

// A migration never writes into the database the site runs on: connect
// refuses it however the endpoint is spelled (MySQL: the host by any name
// or address of this machine, the port with or without blanks and zeros,
// the database in any case; SQLite: the same file by any path), and
// nothing of the site changes.
TEST_F(MigrateWizard, ConnectRefusesTheDatabaseTheSiteRunsOn) {
  site = std::make_unique<InstalledSite>(Options(true));
  ASSERT_TRUE(site->ready());
  MakeSQLiteSource();
  Start();
  FillSite();
  site->Stop();
  ASSERT_TRUE(site->Start());
  const int port = site->port();
  const auto pages = Pages();
  const std::vector<int64_t> rows = LiveCounts();
  const std::string config = site->dir().Read("config.json");
  // The name is asked of the connection itself, so it is the database the site really uses and not
  // a guess from its options.
  auto live_db = site->db()->GetOnePrepared("SELECT DATABASE()");
  ASSERT_TRUE(live_db.ok() && live_db.value);
  const std::string live_name = ToString(*live_db.value);
  const std::string refused_en =
      "The target is the database this site runs on: preparing it would empty the live site.";

  struct Spelling {
    // The rows vary one part at a time or several together: host name, blanks, letter case, IPv6
    // with and without brackets, and a leading zero in the port, such as "03306" for 3306. Each
    // has to be recognised as the live endpoint.
    std::string host, port, database;
  } spellings[] = {
      {my->host, my->port, live_name},
      {"localhost", my->port, live_name},
      {" LocalHost ", " " + my->port + " ", live_name},
      {"::1", "0" + my->port, live_name},
      {"[::1]", my->port, ToUpperASCII(live_name)},
  };
  for (const Spelling& sp : spellings) {
    HttpReply r = ConnectAs("sqlite_to_mysql", "data/source.db", sp.host, sp.port, sp.database);
    // The refusal is a 400 with the page, unlike a form with a missing confirmation, which is
    // shown again with status 200.
    EXPECT_EQ(r.status, 400) << sp.host << ":" << sp.port << "/" << sp.database;
    EXPECT_NE(r.body.find(refused_en), std::string::npos) << sp.host << ":" << sp.port << "/" << sp.database;
  }
  HttpReply zh = ConnectAs("", "data/source.db", "localhost", my->port, live_name, "?lang=zh-cn");
  EXPECT_EQ(zh.status, 400);
  EXPECT_NE(zh.body.find("目标就是本站正在使用的数据库"), std::string::npos);

  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/db_migrate_session.json"))) << "no migration began";
  EXPECT_EQ(site->dir().Read("config.json"), config);
  EXPECT_EQ(LiveCounts(), rows) << "nothing emptied";
  ExpectPages(pages, "after the refused connects");
  SignedIn(port, "editor", kEditorPw);
  EXPECT_EQ(Call(port, root, "GET", "/api/admin/me").status, 200);

  // Another database on the same server is a target like any other.
  HttpReply other = ConnectAs("", "data/source.db", "localhost", my->port, target_db);
  EXPECT_EQ(other.status, 303) << other.body.substr(0, 2000);
}

TEST_F(MigrateWizard, ConnectRefusesTheFileTheSiteRunsOn) {
  Start();
  FillSite();
  const auto pages = Pages();
  const std::vector<int64_t> rows = LiveCounts();
  auto live_file = json::Parse(site->dir().Read("config.json")).value["database"]["sqlite3"]["database"];
  const std::string file = live_file.get<std::string>();
  // The spellings below put "data/" before the bare file name, which is right only if the
  // configured file is directly in that directory.
  ASSERT_EQ(file.rfind("data/", 0), 0u) << file;
  // The link holds just the file name, because a relative link is resolved from its own directory.
  // For data/site.db, data/alias.db points to site.db beside it.
  ASSERT_EQ(::symlink(path::Base(file).c_str(), site->dir().Sub("data/alias.db").c_str()), 0);
  // The empty string stands for the configured file. The other spellings change the text of the
  // path or go through the link, so comparing strings would miss them.
  for (const std::string& spelled : {std::string(""), file, "./" + file, "data//" + path::Base(file),
                                     std::string("data/alias.db")}) {
    HttpReply r = ConnectAs("mysql_to_sqlite", spelled, my->host, my->port, target_db);
    EXPECT_EQ(r.status, 400) << "\"" << spelled << "\"";
    EXPECT_NE(r.body.find("The target is the database this site runs on"), std::string::npos) << spelled;
  }
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/db_migrate_session.json")));
  EXPECT_EQ(LiveCounts(), rows);
  ExpectPages(pages, "after the refused connects");
}

// A session whose target the site has since switched to goes no further:
// every step is refused, and the site keeps its pages and accounts.
TEST_F(MigrateWizard, StepsStopOnceTheSiteRunsOnTheTarget) {
  std::map<std::string, std::string> pages;
  ASSERT_NO_FATAL_FAILURE(MigrateTheFilledSite(&pages));
  const int port = site->port();
  HttpReply switched = Call(port, root, "POST", kAPI, R"({"action": "switch", "active": "mysql"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  ExpectPages(pages, "right after the switch");

  DatabasePtr target = OpenTarget();
  ASSERT_TRUE(target);
  // Counts over the test's own connection to the target, which after the switch is the live
  // database. The value is -1 if the query fails.
  auto count = [&](const char* table) {
    auto n = target->GetOnePrepared(std::string("SELECT COUNT(*) FROM lm_") + table);
    return n.ok() && n.value ? ToInt64(*n.value) : -1;
  };
  const int64_t admins = count("admins"), entries = count("entries");
  // One step that empties, one that copies and the last one. The session counts all of them as
  // completed, so the refusal has to come from the target being live.
  for (const char* step : {"prepare", "accounts", "finalize"}) {
    EXPECT_EQ(Run(step, 400)["message"], "The target is the database this site runs on: preparing it would empty the "
                                         "live site. Choose another database or file.")
        << step;
  }
  EXPECT_EQ(count("admins"), admins);
  EXPECT_EQ(count("entries"), entries);
  ExpectPages(pages, "after the refused steps");
  SignedIn(port, "editor", kEditorPw);
  target->Close();
}

// A step that runs again leaves every step after it to run again: the
// switch waits for them and for finalize, and then moves the site to a
// whole copy.
TEST_F(MigrateWizard, ARerunStepUndoesTheStepsAfterIt) {
  std::map<std::string, std::string> pages;
  ASSERT_NO_FATAL_FAILURE(MigrateTheFilledSite(&pages));
  const int port = site->port();
  const std::string switch_body = R"({"action": "switch", "active": "mysql"})";
  const std::string not_finalized = "migration not finalized: run \"finalize\" before switching to its target";

  Run("prepare");
  Json p = Progress(root)["data"];
  // Running prepare on a finalized session cuts the completed list back to prepare itself. The
  // tables copied earlier have been emptied, so their steps no longer count.
  EXPECT_EQ(p["completed"], Json::array({"connect", "prepare"}));
  EXPECT_EQ(p["status"], "running");
  HttpReply early = Call(port, root, "POST", kAPI, switch_body);
  EXPECT_EQ(early.status, 400) << early.body;
  EXPECT_EQ(BodyJSON(early)["message"], not_finalized);
  EXPECT_EQ(json::Parse(site->dir().Read("config.json")).value["database"]["type"], "sqlite3");

  // A re-run that fails drops itself too.
  for (const char* step : {"accounts", "projects", "entries", "engagement", "ops", "finalize"}) Run(step);
  DatabasePtr target = OpenTarget();
  ASSERT_TRUE(target);
  // Removing a column from the target alone makes the copy of entries fail while the earlier
  // tables remain good.
  ASSERT_FALSE(target->Exec("ALTER TABLE lm_entries DROP COLUMN badge"));
  Run("entries", 400);
  // The session was complete before the failed run. Entries and the steps after it are dropped
  // from the list, and accounts and projects stay because their tables were not touched.
  EXPECT_EQ(Progress(root)["data"]["completed"], Json::array({"connect", "prepare", "accounts", "projects"}));
  EXPECT_EQ(Call(port, root, "POST", kAPI, switch_body).status, 400);
  target->Close();

  RunRemaining();  // prepare gives the column back
  HttpReply switched = Call(port, root, "POST", kAPI, switch_body);
  ASSERT_EQ(switched.status, 200) << switched.body;
  ExpectPages(pages, "right after the switch");
  SignedIn(port, "editor", kEditorPw);
}

// An empty password in the form is the configured one only for the
// configured host, port and user: another user gets none.
TEST_F(MigrateWizard, StoredPasswordOnlyForTheStoredAccount) {
  // The configuration below holds a complete MySQL endpoint with its password. The forms in this
  // test send the user but no host, port or password, so the server has to decide what to fill in
  // from it.
  SiteOptions opts = Options(false);
  opts.extra_config = json::Compact(Json{
      {"database",
       {{"type", "sqlite3"},
        {"prefix", "lm_"},
        {"sqlite3", {{"database", "data/site.db"}}},
        {"mysql",
         {{"host", my->host}, {"port", my->port}, {"user", my->user}, {"password", my->password},
          {"database", target_db}}}}}});
  site = std::make_unique<InstalledSite>(opts);
  ASSERT_TRUE(site->ready());
  Start();
  // The process id makes it unlikely that an account of this name exists on the test server.
  const std::string stranger = "lm_nobody_" + std::to_string(::getpid());
  struct Case {
    std::string user;
    // The database's own error text tells whether a password was sent, so the test can observe the
    // decision from outside. The second case gets past the login and fails later, on the missing
    // data.
    std::string want;  // in the refusal: whether a password was sent
  } cases[] = {
      {stranger, "using password: NO"},
      // The stored account: the password goes with it and is accepted (the
      // configured database is still empty).
      {my->user, "mysql source data incomplete"},
  };
  for (const Case& c : cases) {
    HttpReply r = PostPage({{"action", "connect"},
                            {"direction", "mysql_to_sqlite"},
                            {"sqlite_path", "data/copy.db"},
                            {"user", c.user},
                            {"confirm", "on"},
                            {"overwrite_ack", "on"}},
                           root);
    EXPECT_EQ(r.status, 200) << c.user;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.user << ": " << r.body.substr(0, 2000);
    // This text would mean that a password was sent and rejected. For the unknown user it would be
    // the stored one, handed to an account it does not belong to.
    EXPECT_EQ(r.body.find("using password: YES"), std::string::npos) << c.user;
  }
}

}  // namespace
}  // namespace lm::test
