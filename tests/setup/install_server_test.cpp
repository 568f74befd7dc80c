// The install over the real program in a fresh directory: the install APIs
// before and after, the files, database rows and marker it writes, and the
// self-restart that brings a new process up on the same port.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/strings.h"
#include "re2/re2.h"
#include "store/db.h"
#include "support/backend.h"
#include "support/testenv.h"

namespace lm::test {
namespace {

// Processes whose working directory is dir (the program and its relaunch).
std::vector<pid_t> ProcessesIn(const std::string& dir) {
  // Stays empty when /proc cannot be opened, so callers then see no processes and do not get an
  // error.
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Names that are not entirely digits, such as "self" or "meminfo", are no processes. The
    // test's own id is left out because the caller below kills whatever is returned.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::string(e->d_name) + "/cwd";
    // readlink adds no terminating zero, hence the string built from the returned length. It
    // returns -1 for a process that has ended meanwhile or may not be inspected, and such an entry
    // is skipped.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    // The link shows the resolved path and is compared whole, so dir must be free of symbolic
    // links, and a process in a subfolder does not match.
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == dir) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Ends, by their ids, the processes the test started in its directory.
struct KillProcessesIn {
  // Empty until SetUp fills it in. An empty value matches no process, so a test that ends earlier
  // kills nothing.
  std::string dir;
  ~KillProcessesIn() {
    for (pid_t p : ProcessesIn(dir)) ::kill(p, SIGKILL);
  }
};

// Polls until the check endpoint answers 200; any other status counts as not ready yet. The
// deadline is looked at between requests, so a slow request can stretch the wait beyond
// timeout_ms.
bool WaitAnswering(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Get(port, "/api/install/check").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The open descriptors of a process on a file (by path suffix), and whether
// each is close-on-exec.
std::vector<bool> CloseOnExecOf(pid_t pid, const std::string& suffix) {
  // An empty result means either no such descriptor or an unreadable process, so a caller that
  // needs the file to be open has to check for that itself.
  std::vector<bool> out;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  auto entries = fs::ListDir(fd_dir);
  if (!entries.ok()) return out;
  for (const auto& e : entries.value) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink((fd_dir + "/" + e.name).c_str(), buf, sizeof buf - 1);
    // A descriptor may be closed between the listing and this call, and it is then passed over.
    // The suffix must end the path, so a companion file with a longer name is not counted.
    if (n <= 0 || !EndsWith(std::string(buf, static_cast<size_t>(n)), suffix)) continue;
    auto info = fs::ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + e.name);
    std::string flags;
    for (const std::string& line : Split(info.value, "\n"))
      if (StartsWith(line, "flags:")) flags = Trim(line.substr(6));
    // The kernel prints the flags in octal, hence base 8. On x86-64 a value of 02100002 has the
    // bit 02000000, which is O_CLOEXEC, so the entry becomes true.
    out.push_back((std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0);
  }
  return out;
}

// The counterpart for replies that came over the network. Bad JSON is recorded together with the
// status and body, and the test continues.
Json Parse(const HttpReply& r) {
  auto j = json::Parse(r.body);
  EXPECT_TRUE(j.ok()) << r.status << " " << r.body;
  return j.value;
}

// Starts a real server process for each test, in a new folder and on a free port. The helpers
// follow the life of a site: not installed, the install with its restart, then installed.
class InstallServerTest : public testing::Test {
 protected:
  void SetUp() override {
    CopySuppliedFiles(dir.path());
    port = FreePort();
    // Only the port is given, so everything else starts from the program's defaults. The restarted
    // program reads the same file and therefore has to come back on this port.
    dir.Write("config.json", "{\"server\":{\"port\":" + std::to_string(port) + "}}");
    // Set before the start, so that processes are cleaned up even if one of the fatal checks below
    // ends the set-up.
    kill_all.dir = dir.path();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  }

  // The install APIs and gates of a site that is not installed yet.
  void ExpectNotInstalled() {
    EXPECT_EQ(Get(port, "/api/install/check").body, "{\"success\":true,\"installed\":false}\n");
    // Pages are redirected to the wizard, while an API call gets a 503 with a message, because a
    // script cannot make use of a redirect to HTML.
    auto root = Get(port, "/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.Header("location"), "/install");
    auto api = Get(port, "/api/search");
    EXPECT_EQ(api.status, 503);
    EXPECT_NE(api.body.find("system not installed"), std::string::npos);
    auto page = Get(port, "/install");
    EXPECT_EQ(page.status, 200);
    // No marker name may remain: one that was not filled would leave the page with an empty
    // language, list or bundle.
    EXPECT_EQ(page.body.find("__KT_INSTALL"), std::string::npos);
    EXPECT_NE(page.body.find("\"install.btn.install\":\"Install now\""), std::string::npos);
    EXPECT_EQ(Parse(Get(port, "/api/install/status"))["data"]["installed"], false);
    EXPECT_EQ(Parse(Get(port, "/api/install/languages"))["data"]["languages"].size(), 2u);
    EXPECT_EQ(Parse(Get(port, "/api/install/database-options"))["success"], true);
  }

  // Installs, checks the old image's database files, and waits for the
  // program to run again in the same process; its id.
  pid_t InstallAndRestart(const Json& body, const std::string& db_file_suffix) {
    // Taken before the install, because everything after the restart is compared with this id.
    pid_t old = server.pid();
    std::string started = "listening on";
    // The reply has to arrive complete although the program replaces itself shortly after, so the
    // restart may not begin before the answer is sent.
    auto reply = PostJSON(port, "/api/install", json::Compact(body));
    EXPECT_EQ(reply.status, 200) << reply.body;
    install_reply = Parse(reply);
    EXPECT_EQ(install_reply["data"]["auto_restart"], true);
    if (!db_file_suffix.empty()) {
      // Read between the reply and the restart, while the old image still has its database open.
      // The flag makes the kernel close the file at exec; without it the new image would inherit a
      // descriptor it knows nothing about.
      auto flags = CloseOnExecOf(old, db_file_suffix);
      EXPECT_FALSE(flags.empty()) << "no open database file";
      for (bool cloexec : flags) EXPECT_TRUE(cloexec) << "database file without close-on-exec";
    }
    // The same process (the test's child, on the same output) runs the
    // program again: a second start-up in its log, no exit, no new process.
    EXPECT_TRUE(server.WaitForLog("[install] self-restart scheduled", 5000)) << server.Stderr();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // Both images write to the same stream, so the first start-up counts as one and the restart
    // makes it two. The port alone would not do, since the old image may still be answering on it.
    while (std::chrono::steady_clock::now() < deadline && Count(server.Stderr(), started) < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exactly two, so a program that keeps restarting fails here just as one that never did.
    EXPECT_EQ(Count(server.Stderr(), started), 2u) << server.Stderr();
    EXPECT_TRUE(WaitAnswering(port, 8000)) << server.Stderr();
    // The -1 says that the process was still running after 300 milliseconds, which would not hold
    // if the restart were an exit with a new process taking over.
    EXPECT_EQ(server.WaitExit(300), -1) << "the process exited: " << server.Stderr();
    // One process with the old id also rules out a helper that was forked for the restart and
    // stayed behind.
    EXPECT_EQ(ProcessesIn(dir.path()), std::vector<pid_t>({old}));
    char exe[PATH_MAX], want[PATH_MAX];
    ssize_t n = ::readlink(("/proc/" + std::to_string(old) + "/exe").c_str(), exe, sizeof exe - 1);
    // The kernel's link shows the resolved path, so the expected path is resolved as well before
    // the two are compared.
    EXPECT_TRUE(n > 0 && ::realpath(BinaryPath().c_str(), want) && std::string(exe, static_cast<size_t>(n)) == want);
    // Nothing of the old image stays open: the new one holds only what it
    // opened itself, every one of them close-on-exec.
    if (!db_file_suffix.empty()) {
      // Unlike the check before the restart, an empty list passes here: the loop judges just the
      // descriptors that are open at this moment.
      auto flags = CloseOnExecOf(old, db_file_suffix);
      for (bool cloexec : flags) EXPECT_TRUE(cloexec);
    }
    return old;
  }

  // Moves on by one character after a match, so overlapping matches would count too; the log text
  // searched for cannot overlap itself.
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  void ExpectInstalled() {
    auto root = Get(port, "/");
    // The status of the home page is not pinned. What matters is that it neither leads to the
    // wizard nor reports 503, the sign of an installed site without a database.
    EXPECT_FALSE(root.status == 302 && root.Header("location") == "/install") << root.status;
    EXPECT_NE(root.status, 503) << "the new process opened no database";
    auto page = Get(port, "/install");
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.Header("location"), "/");
    EXPECT_EQ(Get(port, "/api/install/check").body, "{\"success\":true,\"installed\":true}\n");
    // A second install is refused with a 400 even though its account data is complete, so the
    // marker is what decides.
    auto again = PostJSON(port, "/api/install", R"({"username":"x","password":"Secr3t-pass"})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(Parse(again)["message"], "already installed");
    for (const char* p : {"/api/install/database-options"}) {
      EXPECT_EQ(Get(port, p).body, "{\"message\":\"already installed\",\"success\":false}\n") << p;
    }
    auto check = PostJSON(port, "/api/install/check-config", R"({"database_type":"sqlite"})");
    EXPECT_EQ(check.body, "{\"message\":\"already installed\",\"success\":false}\n");

    EXPECT_EQ(fs::Stat(dir.Sub("config.json")).mode & 0777, 0600u);
    auto cfg = json::Parse(dir.Read("config.json"));
    ASSERT_TRUE(cfg.ok());
    // The secret is "lm_" followed by 48 lower-case hex digits, enough for 24 bytes. FullMatch
    // ties both ends, so a longer or shorter value fails.
    EXPECT_TRUE(RE2::FullMatch(cfg.value["token"]["secret"].get<std::string>(), "lm_[0-9a-f]{48}"));
    // The port was written by the test before the install, so finding it again shows that the
    // install merged into the file and did not replace it.
    EXPECT_EQ(cfg.value["server"]["port"], port);
    EXPECT_EQ(cfg.value["admin"]["username"], "admin");
    EXPECT_TRUE(fs::IsFile(dir.Sub("cache/site_settings.json")));
    EXPECT_EQ(dir.Read("cache/install.lock"), "Lumeret (lumeret) installed!\n");
  }

  // The administrator bound to super_admin and the migration ledger.
  void ExpectAdminRows(const DatabasePtr& db) {
    // Fatal, because the handle is used right below. Inside a helper this ends just the helper,
    // and the calling test continues.
    ASSERT_TRUE(db);
    // The joins give one row for each role of the active administrator, so the size of one below
    // means a single role and no doubled binding.
    auto roles = db->GetAllPrepared(
        "SELECT r.code FROM lm_roles r JOIN lm_admin_roles ar ON ar.role_id = r.id JOIN lm_admins a ON a.id = "
        "ar.admin_id WHERE a.username = 'admin' AND a.status = 1");
    ASSERT_TRUE(roles.ok()) << roles.err.message();
    ASSERT_EQ(roles.value.size(), 1u);
    EXPECT_EQ(ToString(roles.value[0], "code"), "super_admin");
    for (const char* table : {"lm_projects", "lm_entries", "lm_schema_migrations"}) {
      // A count fails only when the table is missing or unreadable; the number is ignored, so an
      // empty table is accepted.
      auto n = db->GetOnePrepared(std::string("SELECT COUNT(*) FROM ") + table);
      EXPECT_TRUE(n.ok()) << table << ": " << n.err.message();
    }
  }

  TempDir dir;
  KillProcessesIn kill_all;  // after the server object, before the folder
  // Built from the path of dir, which therefore has to be declared above it. Members are
  // constructed in order of declaration, whatever the order in which the tests use them.
  ServerProcess server{dir.path()};
  int port = 0;
  Json install_reply;
};

TEST_F(InstallServerTest, SQLiteInstallRestartsIntoAnInstalledSite) {
  ExpectNotInstalled();
  // The wizard saves the database choice first.
  auto choice = Parse(PostJSON(port, "/api/install/check-config", R"({"database_type":"sqlite3"})"));
  EXPECT_EQ(choice["success"], true) << choice.dump();

  pid_t fresh = InstallAndRestart(
      {{"username", "admin"}, {"password", "Secr3t-pass"}, {"site_url", "http://127.0.0.1:" + std::to_string(port)}},
      "/data/lumeret.db");
  EXPECT_EQ(install_reply["data"]["database_type"], "SQLite");
  // The address was sent without a final slash and comes back with one, which is also the form the
  // other tests expect.
  EXPECT_EQ(install_reply["data"]["site_url"], "http://127.0.0.1:" + std::to_string(port) + "/");
  ExpectInstalled();
  // Opens the file directly from the test while the restarted program is running, so the rows are
  // read from disk and not through the program's own answers.
  auto db = OpenSQLiteAt("lm_", dir.Sub("data/lumeret.db"));
  ASSERT_TRUE(db.ok()) << db.err.message();
  ExpectAdminRows(db.value);
  db.value->Close();
  // Asked once more after all those requests: the process that answered them is still the one that
  // was installed.
  EXPECT_EQ(ProcessesIn(dir.path()), std::vector<pid_t>({fresh}));
}

// The refusals come first, on a site that could be installed, so they cannot be mistaken for
// "already installed". The last part then shows that an ordinary request still works.
TEST_F(InstallServerTest, AnotherSitesPageCannotInstallOrChooseTheDatabase) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  // Kept as text, so any rewrite of the file would show, even one that leaves its meaning
  // unchanged.
  const std::string config_before = dir.Read("config.json");
  const std::string account = json::Compact(Json{{"username", "evil"}, {"password", "Evil-Pw-123"}});
  struct Case {
    const char* what;
    const char* path;
    std::string content_type, body;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"a plain HTML form from another site", "/api/install", "application/x-www-form-urlencoded",
       "username=evil&password=Evil-Pw-123&site_url=http%3A%2F%2Fevil.example",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"JSON from another site", "/api/install", "application/json", account, {{"Origin", "http://evil.example"}}},
      {"no Origin but a cross-site fetch", "/api/install", "application/json", account, {{"Sec-Fetch-Site", "cross-site"}}},
      {"another port of this host", "/api/install", "application/json", account, {{"Origin", "http://127.0.0.1:1"}}},
      {"the database choice", "/api/install/check-config", "application/json", R"({"database_type":"sqlite3"})",
       {{"Origin", "http://evil.example"}}},
      {"the database import", "/api/install/import-database", "application/json", "{}", {{"Origin", "http://evil.example"}}},
  };
  // The rows vary one sign of a foreign page at a time: the Origin header, the Sec-Fetch-Site
  // header alone, and the same host on another port. The content type makes no difference to the
  // answer.
  for (const Case& c : cases) {
    HttpCall call;
    call.method = "POST";
    call.path = c.path;
    call.content_type = c.content_type;
    call.body = c.body;
    call.headers = c.headers;
    HttpReply r = Http(port, call);
    EXPECT_EQ(r.status, 403) << c.what << ": " << r.body;
    EXPECT_EQ(Parse(r)["message"], "cross-origin request refused") << c.what;
  }
  // A 403 alone would not show that nothing happened, so the marker, the file and the whole
  // uninstalled state are checked as well.
  EXPECT_FALSE(fs::Exists(dir.Sub("cache/install.lock")));
  EXPECT_EQ(dir.Read("config.json"), config_before);
  ExpectNotInstalled();

  // A request that names no other origin installs; its Referer never
  // becomes the site address the cross-origin gate trusts afterwards.
  HttpReply ok = PostJSON(port, "/api/install", json::Compact(Json{{"username", "admin"}, {"password", "Secr3t-pass"}}),
                          {{"Referer", "http://evil.example/install"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // No address was sent in the body, so the stored one has to be the host and port the request
  // went to, with a slash at the end.
  EXPECT_EQ(Parse(ok)["data"]["site_url"], own + "/");
  auto cfg = json::Parse(dir.Read("config.json"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value["admin"]["site_url"], own + "/");
  // Waits only until the restart is announced. The second start-up is covered by the other tests,
  // and the folder's processes are killed at the end anyway.
  EXPECT_TRUE(server.WaitForLog("[install] self-restart scheduled", 5000)) << server.Stderr();
}

TEST_F(InstallServerTest, MySQLInstallRestartsIntoAnInstalledSite) {
  auto my = TestMySQL();
  if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
  std::string name = UniqueMySQLName("lm_setup_srv_");
  Json choice = {{"database_type", "mysql"}, {"host", my->host},         {"port", my->port},
                 {"user", my->user},         {"password", my->password}, {"database", name}};
  // This call saves the choice and creates the database. The install below sends just the account,
  // so it can reach MySQL only through the saved config.json.
  auto checked = Parse(PostJSON(port, "/api/install/check-config", json::Compact(choice)));
  ASSERT_EQ(checked["success"], true) << checked.dump();
  EXPECT_EQ(checked["database_type"], "MySQL");

  // The empty suffix skips the descriptor checks, as there is no database file to look for.
  InstallAndRestart({{"username", "admin"}, {"password", "Secr3t-pass"}}, "");
  EXPECT_EQ(install_reply["data"]["database_type"], "MySQL");
  EXPECT_EQ(install_reply["data"]["database_name"], name);
  ExpectInstalled();
  auto cfg = json::Parse(dir.Read("config.json"));
  EXPECT_EQ(cfg.value["database"]["type"], "mysql");
  // A leftover SQLite file would mean that the program had opened the default database at some
  // point before or after the restart.
  EXPECT_FALSE(fs::Exists(dir.Sub("data/lumeret.db")));

  auto db = OpenMySQLEndpoint("lm_", my->host, my->port, my->user, my->password, name, "", "", 1, 1);
  ASSERT_TRUE(db.ok()) << db.err.message();
  ExpectAdminRows(db.value);
  // The running program still has connections to the database, so it is killed before the database
  // is dropped through the test's own connection.
  for (pid_t p : ProcessesIn(dir.path())) ::kill(p, SIGKILL);
  (void)db.value->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  db.value->Close();
}


// Site settings set before the install (in config.json, which the start
// before the install moves into cache/site_settings.json) stay; the site
// address is stored percent-encoded. On both databases.
class InstallKeepsSiteSettings : public InstallServerTest, public testing::WithParamInterface<Backend> {
 protected:
  // Replaces the base set-up instead of extending it, since config.json needs the app settings
  // before the program starts for the first time. The steps and their order are otherwise the
  // same.
  void SetUp() override {
    CopySuppliedFiles(dir.path());
    port = FreePort();
    Json cfg = {{"server", {{"port", port}}}, {"app", {{"name", "Harbour Notes"}, {"description", "Tide tables"}}}};
    dir.Write("config.json", json::Compact(cfg));
    kill_all.dir = dir.path();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  }
};

TEST_P(InstallKeepsSiteSettings, NameAndSettingsSetBeforeAndAnEscapedAddress) {
  // The test never wrote this file, so its existence is already the work of the first start.
  auto moved = json::Parse(dir.Read("cache/site_settings.json"));
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved.value["app"]["name"], "Harbour Notes") << "the start before the install moved it";
  std::string name;
  // Filled only on the MySQL side, and used at the end to decide whether there is a database to
  // drop.
  std::optional<MySQLEndpoint> my;
  // On SQLite no choice is posted at all, so that run also covers an install that relies on the
  // default database type.
  if (GetParam() == Backend::kMySQL) {
    my = TestMySQL();
    if (!my) GTEST_SKIP() << "no test MariaDB server (run scripts/test.sh)";
    name = UniqueMySQLName("lm_setup_keep_");
    Json choice = {{"database_type", "mysql"}, {"host", my->host},         {"port", my->port},
                   {"user", my->user},         {"password", my->password}, {"database", name}};
    ASSERT_EQ(Parse(PostJSON(port, "/api/install/check-config", json::Compact(choice)))["success"], true);
  }

  // The address mixes an encoded blank with a raw one. The raw blank becomes %20, while the
  // existing %20 must not turn into %2520, and the final slash is not doubled.
  InstallAndRestart({{"username", "admin"}, {"password", "Secr3t-pass"}, {"site_url", "http://h.example/a%20b/c d/"}},
                    "");
  EXPECT_EQ(install_reply["data"]["site_url"], "http://h.example/a%20b/c%20d/");
  auto cfg = json::Parse(dir.Read("config.json"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value["admin"]["site_url"], "http://h.example/a%20b/c%20d/");
  // Read again after the install and the restart, either of which could have written default
  // values over the moved settings.
  auto settings = json::Parse(dir.Read("cache/site_settings.json"));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings.value["app"]["name"], "Harbour Notes");
  EXPECT_EQ(settings.value["app"]["description"], "Tide tables");
  HttpReply home = Get(port, "/");
  EXPECT_EQ(home.status, 200);
  // The name in the rendered page shows that the new process uses the file, not merely that the
  // file survived.
  EXPECT_NE(home.body.find("Harbour Notes"), std::string::npos);
  if (my) {
    for (pid_t p : ProcessesIn(dir.path())) ::kill(p, SIGKILL);
    DropMySQLDatabase(*my, name);
  }
}

// A TEST_P suite has no cases until it is instantiated, so without this line the test above would
// not run.
LM_BOTH_BACKENDS(InstallKeepsSiteSettings);

}  // namespace
}  // namespace lm::test
