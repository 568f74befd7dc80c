// JSON bodies nested without end, and bodies of millions of brackets, over
// the real program: refused where they arrive, anonymously or signed in,
// before and after install, with the server still up and still small.
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>

#include "core/strings.h"
#include "support/site.h"

namespace lm::test {
namespace {

// {"a":[[[...]]],"b":1}: arrays nested `depth` deep, then another key.
std::string Nested(size_t depth) {
  // The size is 2 * depth + 12 bytes, so 2000 levels make 4012. The key after the arrays means a
  // reader has to get through the whole nest to reach the end of the object.
  return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"b":1})";
}

// Signal 0 delivers nothing and only tells whether the process exists. That also holds for one
// that has ended but was not yet collected, so a page has to be answered as well.
bool Alive(ServerProcess* proc, int port) {
  return proc && ::kill(proc->pid(), 0) == 0 && Get(port, "/robots.txt").status == 200;
}

class JSONBodies : public SiteTest {
 protected:
  // Without a jar the request goes out anonymously.
  HttpReply Post(const std::string& path, const std::string& body, const CookieJar* jar = nullptr) {
    HttpCall c;
    c.method = "POST";
    c.path = path;
    c.body = body;
    c.content_type = "application/json";
    if (jar) c.headers = jar->Headers();
    return Http(port(), c);
  }
};

TEST_P(JSONBodies, NestedWithoutEndIsRefusedAndTheServerStaysUp) {
  CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  const std::string deep = Nested(150000);  // 300 KB: past the caps of the public APIs
  const std::string shallow = Nested(2000);  // 4 KB: within them, far past the nesting limit
  // The body is a reference, so the rows share the two strings above, which must outlive the
  // table. The statuses show the order of the checks: 413 for size on the public APIs, 401 for a
  // back-office call without a session even though its body is bad, and 400 once the nesting
  // itself is what stops the request.
  struct Case {
    const char* name;
    std::string path;
    const std::string& body;
    bool signed_in;
    int status;
  } cases[] = {
      {"sign-in, past its cap", "/api/admin/login", deep, false, 413},
      {"sign-in", "/api/admin/login", shallow, false, 400},
      {"page view, past its cap", "/api/page/view", deep, false, 413},
      {"page view", "/api/page/view", shallow, false, 400},
      {"a back-office save before the session check", "/api/admin/users", deep, false, 401},
      {"a back-office save", "/api/admin/users", deep, true, 400},
      {"a project setting", "/api/admin/projects/create", deep, true, 400},
      {"the password form", "/api/admin/password", deep, true, 400},
  };
  for (const auto& c : cases) {
    HttpReply r = Post(c.path, c.body, c.signed_in ? &jar : nullptr);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Checked after every request and fatal, so a crash is blamed on the body that caused it.
    ASSERT_TRUE(Alive(site->proc(), port())) << c.name;
  }
  // The one account is the administrator from the install: the refused saves to /api/admin/users
  // added none.
  auto accounts = site->db()->GetOnePrepared("SELECT COUNT(*) FROM lm_admins");
  ASSERT_TRUE(accounts.ok() && accounts.value);
  EXPECT_EQ(ToInt64(*accounts.value), 1);
}

TEST_P(JSONBodies, MillionsOfBracketsCostLittle) {
  CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  const std::string brackets = std::string(4000000, '[') + std::string(4000000, ']');  // 8 MB
  const pid_t pid = site->proc()->pid();
  struct Case {
    const char* name;
    std::string path;
    bool signed_in;
    int status;
  } cases[] = {
      {"page view: refused unread", "/api/page/view", false, 413},
      {"a back-office save: read, then refused", "/api/admin/users", true, 400},
  };
  // Writing 5 to clear_refs sets the process's peak memory mark back to its present use, so the
  // growth measured belongs to this request alone. The inner block closes the stream, which gets
  // the write out before the mark is read.
  for (const auto& c : cases) {
    { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
    long before = ProcStatusKiB(pid, "VmHWM");
    HttpReply r = Post(c.path, brackets, c.signed_in ? &jar : nullptr);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    long grown = ProcStatusKiB(pid, "VmHWM") - before;
    // The limit is 20 * 1024 = 20480 KiB. Holding the 8 MB body takes about 7813 of them, which
    // leaves less than two bytes per bracket, so building a value for each array would go over.
    EXPECT_LT(grown, 20 << 10) << c.name << ": peak grew by " << grown << " KiB";
    ASSERT_TRUE(Alive(site->proc(), port())) << c.name;
  }
}

LM_SITE_SUITE(JSONBodies);

// Before install the install APIs read JSON from anyone.
TEST(JSONBodiesBeforeInstall, NestedWithoutEndIsRefused) {
  TempDir dir;
  CopySuppliedFiles(dir.path());
  int port = FreePort();
  // The configuration holds nothing but the port, so the server comes up as a site not yet
  // installed.
  dir.Write("config.json", "{\"server\":{\"port\":" + std::to_string(port) + "}}");
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  const std::string deep = Nested(150000);
  // The same 300 KB body that sign-in turns away for its size with 413 gets 400 here.
  HttpReply install = PostJSON(port, "/api/install", deep);
  EXPECT_EQ(install.status, 400) << install.body;
  HttpReply choice = PostJSON(port, "/api/install/check-config", deep);
  // For this call the verdict is read from the reply's success field, and its HTTP status is left
  // open.
  EXPECT_EQ(BodyJSON(choice)["success"], false) << choice.body;
  EXPECT_EQ(::kill(server.pid(), 0), 0);
  // Still answering "installed": false shows both that the server works and that the refused
  // install did not mark the site as installed.
  EXPECT_EQ(Get(port, "/api/install/check").body, "{\"success\":true,\"installed\":false}\n");
  server.Kill();
}

}  // namespace
}  // namespace lm::test
