// The update-service client, the upgrade-package download and the schema
// migration endpoints over the real server, against a fake update service
// on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "brand_build.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/strings.h"
#include "http/url.h"
#include "support/fake_update_service.h"
#include "support/site.h"

namespace lm::test {
namespace {

// Drives the admin endpoints for updates and schema migrations over HTTP and checks the replies,
// the files left in the site directory and the requests that reached a fake service. The
// Maintenance fixture starts a server whose environment points at that fake, so a test sets the
// fake's replies first and calls an endpoint afterwards. Downloads run in the background: a test
// starts one, polls until the state is no longer "running", and then looks at the files. Two
// further suites stand apart: one applies numbered SQL migrations, the other starts a server
// without the fake and counts connections on a local listener.
constexpr const char* kPkg = "lumeret-3.62.0.zip";

// The step 11 shares no factor with 26, so the bytes run through all 26 letters before repeating:
// A, L, W, H and so on. A piece stored at a wrong offset therefore changes the content, unless the
// shift is a multiple of 26; the 40-byte resumes used below are not.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 11) % 26);
  return s;
}

std::string Envelope(const Json& data) { return json::Compact(Json{{"success", true}, {"data", data}}); }

// gtest builds a new fixture for each test, so hit counts, cached files and sessions start empty
// in each one. Within a test they add up, which the later counts in a test have to allow for.
class Maintenance : public testing::Test {
 protected:
  void SetUp() override {
    SiteOptions opts;
    opts.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
    // The fake is a member and is already constructed when SetUp runs, so its address is known
    // before the server starts.
    opts.env.emplace("LUMERET_TEST_HUB_URL", hub.base());
    // Short timings keep the failure tests brief. A stalled download goes through five attempts,
    // and the whole of it has to fit in the 30 seconds that WaitDownload allows.
    opts.env.emplace("LUMERET_TEST_OTA_STALL_MS", "1200");
    opts.env.emplace("LUMERET_TEST_OTA_RETRY_MS", "50");
    site = std::make_unique<InstalledSite>(opts);
    // A fatal assertion in SetUp makes gtest skip the test body, so the tests can use the site and
    // the root session without checking them.
    ASSERT_TRUE(site->ready());
    ASSERT_TRUE(site->Start()) << (site->proc() ? site->proc()->Stderr() : "");
    root = SignedIn(site->port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed, when the site may not exist.
    if (site) site->Stop();
  }

  // Without a jar the request goes out as the administrator signed in by SetUp. Permission tests
  // pass the jar of another account.
  HttpReply Get(const std::string& path, const CookieJar* jar = nullptr) {
    return Call(site->port(), jar ? *jar : root, "GET", path);
  }
  // The form goes into the body, while a query in the path stays in the URL. Tests rely on that
  // difference, for instance to show that a file name given in the query is not accepted for
  // deletion.
  HttpReply Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form = {},
                 const CookieJar* jar = nullptr) {
    http::Values v;
    for (const auto& [k, val] : form) v.Add(k, val);
    return PostForm(site->port(), path, v.Encode(), (jar ? *jar : root).Headers());
  }

  // Announces a package of this content at the fake service.
  void Announce(const std::string& content, const std::string& sha, const std::string& url = "") {
    // The content only supplies the announced size, and the digest is passed separately. A test
    // can thus announce a size or a digest that does not match the file served. The file itself
    // has to be set with SetFile.
    hub.SetReply("/api/v1/version", 200,
                 Envelope({{"latest", "3.62.0"},
                           {"package_url", url.empty() ? hub.FileURL(kPkg) : url},
                           {"package_filename", kPkg},
                           {"package_sha256", sha},
                           {"package_size", static_cast<int64_t>(content.size())}}));
  }

  // The package's file at the fake service.
  static FakeUpdateService::File Package(std::string content,
                                         FakeUpdateService::FileMode mode = FakeUpdateService::FileMode::kNormal) {
    FakeUpdateService::File f;
    f.content = std::move(content);
    f.mode = mode;
    return f;
  }

  // Serves the package and announces it with its own digest.
  void Offer(const FakeUpdateService::File& f) {
    // Size and digest come from the same content as the file, so a download that fails after this
    // fails because of the file's mode or the state of the site directory, not the announcement.
    hub.SetFile(kPkg, f);
    Announce(f.content, crypto::SHA256Hex(f.content));
  }

  // Polls the download status until it leaves "running".
  Json WaitDownload() {
    // Polls up to 600 times, 50 ms apart, so for at least 30 seconds. "paused" and "idle" end the
    // wait just as "done" and "error" do, so callers check the state themselves. On a timeout the
    // last status is returned after the failure is recorded.
    Json st;
    for (int i = 0; i < 600; ++i) {
      HttpReply r = Get("/admin/ota-download-status");
      // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
      // function that returns one.
      EXPECT_EQ(r.status, 200) << r.body;
      st = BodyJSON(r)["data"]["status"];
      if (st.value("state", "") != "running") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "download still running: " << st.dump();
    return st;
  }

  // Declared before the site so that it is destroyed after it: the server never outlives the
  // service it talks to.
  FakeUpdateService hub;
  std::unique_ptr<InstalledSite> site;
  CookieJar root;
};

TEST_F(Maintenance, VersionCheckAsksOncePerDayUnlessFresh) {
  hub.SetReply("/api/v1/version", 200, Envelope({{"latest", "3.62.0"}, {"notes", "n"}}));
  HttpReply first = Get("/admin/version-check");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(BodyJSON(first)["data"]["latest"], "3.62.0");
  EXPECT_EQ(BodyJSON(first)["data"]["notes"], "n");
  ASSERT_EQ(hub.Hits("/api/v1/version"), 1);
  // Requests() lists what the fake received in order, so the last entry is the version request
  // only while nothing else has been asked since.
  auto q = hub.Requests().back().query;
  EXPECT_EQ(q, "current=3.61.5&product=lumeret&release=20261118");
  EXPECT_TRUE(fs::IsFile(site->dir().Sub("cache/install_ping.json")));

  // The fake now offers 3.63.0, but the stored reply with 3.62.0 keeps being served. Only the
  // exact value fresh=1 goes past it: fresh=true still gives 3.62.0 and leaves the hit count at 1.
  hub.SetReply("/api/v1/version", 200, Envelope({{"latest", "3.63.0"}}));
  EXPECT_EQ(BodyJSON(Get("/admin/version-check"))["data"]["latest"], "3.62.0");
  EXPECT_EQ(BodyJSON(Get("/admin/version-check?fresh=true"))["data"]["latest"], "3.62.0");
  EXPECT_EQ(hub.Hits("/api/v1/version"), 1);
  EXPECT_EQ(BodyJSON(Get("/admin/version-check?fresh=1"))["data"]["latest"], "3.63.0");
  EXPECT_EQ(hub.Hits("/api/v1/version"), 2);

  EXPECT_EQ(Post("/admin/version-check").status, 405);
}

TEST_F(Maintenance, FailedOrCutRepliesAreErrorsAndNeverCached) {
  hub.SetReply("/api/v1/version", 500, "{}");
  HttpReply down = Get("/admin/version-check");
  // Without quiet=1 a failing service shows as a 502 from the admin endpoint, whatever error
  // status the service itself gave.
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(BodyJSON(down)["message"], "Version check failed.");
  // A body over the cap is cut: refused, not cached, today not marked done.
  hub.SetReply("/api/v1/version", 200, Envelope({{"latest", std::string(70000, '9')}}));
  EXPECT_EQ(Get("/admin/version-check").status, 502);
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/install_ping_version_body.json")));
  // The file whose presence marks a successful check in the test above. Were it written on a
  // failure, the next request of the day would be answered without asking the service, and the
  // plain reply below would not be seen.
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/install_ping.json")));
  // Not JSON but 200: relayed as received.
  hub.SetReply("/api/v1/version", 200, "plain words");
  HttpReply plain = Get("/admin/version-check");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain words");

  const std::string notices = R"({"success":true,"data":{"items":[{"title":"Hello","content":"<b>x</b>"}]}})";
  hub.SetReply("/api/v1/notices", 200, notices);
  HttpReply n = Get("/admin/notices-proxy");
  EXPECT_EQ(n.status, 200);
  EXPECT_EQ(n.Header("content-type"), "application/json; charset=utf-8");
  // Both sides are parsed before comparing, so differences in spacing or key order do not matter
  // here. Wrapping the text in an HttpReply lets the same helper parse it.
  EXPECT_EQ(BodyJSON(n), BodyJSON(HttpReply{200, {}, notices}));
  EXPECT_EQ(hub.Requests().back().query, "limit=20&product=lumeret");
  // What goes back is what the limited reader read: a reply nested past
  // its depth, or no JSON at all, is an error like a cut one.
  for (const std::string& bad : {std::string(150000, '[') + std::string(150000, ']'), std::string("<html>busy</html>")}) {
    hub.SetReply("/api/v1/notices", 200, bad);
    HttpReply refused = Get("/admin/notices-proxy");
    // The failure text shows only the first 20 characters, since one of the bodies is 300000 bytes
    // long.
    EXPECT_EQ(refused.status, 502) << bad.substr(0, 20);
    EXPECT_EQ(BodyJSON(refused)["message"], "Failed to read notices.") << bad.substr(0, 20);
    // The refused body must not leak into the error reply.
    EXPECT_EQ(refused.body.find("[[["), std::string::npos);
  }
  // Valid JSON with a nesting depth of one and 1100004 bytes in all, so its length is the only
  // thing that can get it refused.
  hub.SetReply("/api/v1/notices", 200, "[\"" + std::string(1100000, 'x') + "\"]");
  HttpReply cut = Get("/admin/notices-proxy");
  EXPECT_EQ(cut.status, 502);
  EXPECT_EQ(BodyJSON(cut)["message"], "Failed to read notices.");
  hub.SetReply("/api/v1/notices", 503, "{}");
  EXPECT_EQ(BodyJSON(Get("/admin/notices-proxy"))["message"], "Notices API unavailable.");
}

TEST_F(Maintenance, TheDashboardsQuietAskGetsNotReachableWithoutAnErrorStatus) {
  hub.SetReply("/api/v1/version", 500, "{}");
  hub.SetReply("/api/v1/notices", 503, "{}");
  struct Case {
    const char* path;
    const char* message;
  };
  // Both messages are the same as without quiet=1; what changes is the status, 200 in place of 502
  // for the version check, and the added reachable flag. The caller has to read success, not the
  // status.
  for (const Case& c : {Case{"/admin/version-check?quiet=1", "Version check failed."},
                        Case{"/admin/notices-proxy?quiet=1", "Notices API unavailable."}}) {
    HttpReply r = Get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    Json b = BodyJSON(r);
    EXPECT_EQ(b["success"], false) << c.path;
    EXPECT_EQ(b["message"], c.message) << c.path;
    EXPECT_EQ(b["data"]["reachable"], false) << c.path;
  }
  // A service that answers is relayed as before.
  const std::string notices = R"({"success":true,"data":{"items":[]}})";
  hub.SetReply("/api/v1/notices", 200, notices);
  // Compared byte for byte: a successful reply gets no reachable field and is not written anew.
  EXPECT_EQ(Get("/admin/notices-proxy?quiet=1").body, notices);
}

// A reply nested without end (under each reply's size cap) used to end the
// process; it is now an error of the job that asked.
TEST_F(Maintenance, RepliesNestedWithoutEndAreErrors) {
  // For a depth of 2 the value of "deep" is [[]]. The fields a version reply normally carries
  // follow it, so a refusal comes from the nesting and not from a missing field.
  auto nested = [](size_t depth) {
    return R"({"success":true,"data":{"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"latest":"3.62.0","package_url":"x"}})";
  };
  hub.SetReply("/api/v1/version", 200, nested(150000));
  HttpReply start = Post("/admin/ota-download");
  // The start endpoint reports a refusal in the body, with success false, and keeps the HTTP
  // status at 200.
  EXPECT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(BodyJSON(start)["success"], false) << start.body;
  EXPECT_EQ(BodyJSON(start)["message"], "版本接口响应无效") << start.body;

  // The two address kinds differ only in the query, so the fake needs a reply set for each full
  // path with its query.
  for (const char* kind : {"/api/v1/ipgeo?kind=v4", "/api/v1/ipgeo?kind=v6"}) hub.SetReply(kind, 200, nested(100000));
  HttpReply check = Get("/admin/ipgeo-check");
  EXPECT_EQ(check.status, 200) << check.body;
  Json data = BodyJSON(check)["data"];
  for (const char* kind : {"v4", "v6"}) {
    EXPECT_EQ(data[kind]["available"], false) << kind;
    EXPECT_EQ(data[kind]["error"], "Hub 响应解析失败") << kind;
  }
  // One more ordinary request shows that the server still answers after the deeply nested replies.
  EXPECT_EQ(Get("/admin/ota-download-status").status, 200);
}

TEST_F(Maintenance, DismissHidesThePromptAndNeedsPostAndTheWritePermission) {
  hub.SetReply("/api/v1/version", 200, Envelope({{"latest", "3.62.0"}}));
  // fresh=1 makes each check in this test reach the fake; otherwise the first reply of the day
  // would be served again and the changed versions below would go unnoticed.
  EXPECT_FALSE(BodyJSON(Get("/admin/version-check?fresh=1"))["data"].contains("suppress_prompt"));
  EXPECT_EQ(Get("/admin/version-dismiss?type=version&v=3.62.0").status, 405);

  // This role can read the settings but not change them, so its POST passes the method check and
  // fails on the permission with 403, where the GET above fails with 405.
  site->CreateRole("dash_only", {"dashboard.view", "settings.read"});
  site->CreateAdmin("viewer", "Viewer-Pw-123", {"dash_only"});
  CookieJar viewer = SignedIn(site->port(), "viewer", "Viewer-Pw-123");
  EXPECT_EQ(Post("/admin/version-dismiss?type=version&v=3.62.0", {}, &viewer).status, 403);
  // The refusal has to come before anything is stored; a file here would hide the prompt for the
  // administrator too.
  EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/version_dismiss.json")));

  HttpReply ok = Post("/admin/version-dismiss?type=version&v=3.62.0");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(BodyJSON(ok)["message"], "ok");
  EXPECT_EQ(BodyJSON(Get("/admin/version-check?fresh=1"))["data"]["suppress_prompt"], true);
  // The dismissed version is matched as exact text: "v3.62.0" is not "3.62.0", so the prompt comes
  // back.
  hub.SetReply("/api/v1/version", 200, Envelope({{"latest", "v3.62.0"}}));
  EXPECT_FALSE(BodyJSON(Get("/admin/version-check?fresh=1"))["data"].contains("suppress_prompt"));
  // A snooze hides every prompt for a day.
  ASSERT_EQ(Post("/admin/version-dismiss?type=later").status, 200);
  hub.SetReply("/api/v1/version", 200, Envelope({{"latest", "9.0.0"}}));
  // Version 9.0.0 was never dismissed by name, so only the snooze can be hiding it.
  EXPECT_EQ(BodyJSON(Get("/admin/version-check?fresh=1"))["data"]["suppress_prompt"], true);
}

TEST_F(Maintenance, ResumedDownloadAsksForTheRestAndEndsDone) {
  std::string content = Pattern(100);
  Offer(Package(content));
  // The partial file carries the package's name plus ".part". With 40 of 100 bytes in place, the
  // download should ask for bytes=40- and fetch the other 60.
  site->dir().Write(std::string(kPkg) + ".part", content.substr(0, 40));

  HttpReply start = Post("/admin/ota-download");
  ASSERT_EQ(start.status, 200) << start.body;
  ASSERT_EQ(BodyJSON(start)["success"], true) << start.body;
  EXPECT_EQ(BodyJSON(start)["message"], "已开始下载");
  Json st = WaitDownload();
  EXPECT_EQ(st["state"], "done") << st.dump();
  // The count includes the 40 bytes that were already on disk, so a resumed download also ends at
  // 100 of 100.
  EXPECT_EQ(st["received"], 100);
  EXPECT_EQ(st["total"], 100);
  EXPECT_EQ(st["percent"], 100);
  // Exactly one request, and it carries the offset: the file was not fetched a second time from
  // the start.
  EXPECT_EQ(hub.Ranges(kPkg), std::vector<std::string>{"bytes=40-"});
  EXPECT_EQ(site->dir().Read(kPkg), content);
  EXPECT_FALSE(fs::Exists(site->dir().Sub(std::string(kPkg) + ".part")));
  EXPECT_TRUE(fs::IsFile(site->dir().Sub("cache/ota-download.json")));

  // Listed, verified; a second start asks before overwriting.
  Json list = BodyJSON(Get("/admin/ota-list"))["data"];
  ASSERT_EQ(list["files"].size(), 1u);
  EXPECT_EQ(list["files"][0]["filename"], kPkg);
  EXPECT_EQ(list["files"][0]["version"], "3.62.0");
  HttpReply ver = Post("/admin/ota-verify", {{"filename", kPkg}, {"sha256", crypto::SHA256Hex(content)}});
  EXPECT_EQ(BodyJSON(ver)["message"], "校验通过");
  // The digest has the right length of 64 digits but belongs to other content, so this is a failed
  // comparison and not a malformed request.
  EXPECT_EQ(BodyJSON(Post("/admin/ota-verify", {{"filename", kPkg}, {"sha256", std::string(64, '0')}}))["message"],
            "校验失败");
  HttpReply again = Post("/admin/ota-download");
  EXPECT_EQ(BodyJSON(again)["success"], false);
  EXPECT_EQ(BodyJSON(again)["message"], "3.62.0 版本已存在");
  // The flag lets the page ask before it repeats the request with overwrite set. Without that
  // field an existing package is kept.
  EXPECT_EQ(BodyJSON(again)["data"]["need_overwrite"], true);

  // Names containing path parts are refused, so a delete cannot reach outside the place where
  // packages are kept. The next line sends a valid name, but in the query and not the form, and
  // gets the same refusal.
  EXPECT_EQ(BodyJSON(Post("/admin/ota-delete", {{"filename", "../" + std::string(kPkg) + "/.."}}))["message"],
            "文件名不允许");
  EXPECT_EQ(BodyJSON(Post("/admin/ota-delete?filename=" + std::string(kPkg)))["message"], "文件名不允许");
  EXPECT_EQ(BodyJSON(Post("/admin/ota-delete", {{"filename", kPkg}}))["message"], "已删除");
  EXPECT_FALSE(fs::Exists(site->dir().Sub(kPkg)));
}

TEST_F(Maintenance, MissingPackagesAndLinksNamedLikeThemAreNoPackages) {
  const std::string missing = "文件不存在或无法读取";
  HttpReply none = Post("/admin/ota-verify", {{"filename", "lumeret-3.62.1.zip"}});
  EXPECT_EQ(BodyJSON(none)["success"], false) << none.body;
  EXPECT_EQ(BodyJSON(none)["message"], missing);
  // A missing file gives an empty digest with ok false, so it cannot be mistaken for a file that
  // was read and hashed.
  EXPECT_EQ(BodyJSON(none)["data"], (Json{{"sha256", ""}, {"ok", false}}));
  EXPECT_EQ(BodyJSON(Post("/admin/ota-verify", {{"filename", "lumeret-3.62.1.zip"}, {"sha256", std::string(64, 'a')}}))["success"],
            false);

  // A link named like the package, and one named like its part file.
  site->dir().Write("outside/precious.bin", "precious");
  const std::string target = site->dir().Sub("outside/precious.bin");
  std::string content = Pattern(100);
  // The offer is a good one, so the refusals in the loop can only come from the link.
  Offer(Package(content));
  for (const std::string& name : {std::string(kPkg), std::string(kPkg) + ".part"}) {
    ASSERT_EQ(::symlink(target.c_str(), site->dir().Sub(name).c_str()), 0) << name;
    EXPECT_EQ(BodyJSON(Get("/admin/ota-list"))["data"]["files"], Json::array()) << name;
    // The digest sent is that of the link's target. If verification followed the link it would
    // match and report success, so the false result proves the link was not read through.
    HttpReply v = Post("/admin/ota-verify", {{"filename", name}, {"sha256", crypto::SHA256Hex("precious")}});
    EXPECT_EQ(BodyJSON(v)["success"], false) << name;
    EXPECT_EQ(BodyJSON(v)["data"]["sha256"], "") << name;
    HttpReply start = Post("/admin/ota-download");
    EXPECT_EQ(BodyJSON(start)["success"], false) << start.body;
    EXPECT_EQ(BodyJSON(start)["message"], "升级包文件名已被符号链接占用：" + name);
    // The overwrite flag applies to an existing package, not to a link; the start is still
    // refused, and the target keeps its content.
    EXPECT_EQ(BodyJSON(Post("/admin/ota-download", {{"overwrite", "1"}}))["success"], false) << name;
    EXPECT_EQ(site->dir().Read("outside/precious.bin"), "precious");
    EXPECT_TRUE(fs::Lstat(site->dir().Sub(name)).is_symlink) << name;
    // Removing the link leaves one linked name per round, so the message in the second round names
    // the ".part" link and not the first. Remove gives a false value on success.
    ASSERT_FALSE(fs::Remove(site->dir().Sub(name)));
  }
  // The starts were refused before any byte of the package was requested.
  EXPECT_EQ(hub.Hits(std::string("/files/") + kPkg), 0);
}

TEST_F(Maintenance, IgnoredRangeRewritesThePartFromZero) {
  // The part file below holds '#', a byte that Pattern never produces. The server asks for
  // bytes=40- and gets the whole package; appending it would give 140 bytes and a wrong digest, so
  // "done" means the file was written again from byte 0.
  std::string content = Pattern(100);
  Offer(Package(content, FakeUpdateService::FileMode::kIgnoreRange));
  // A part file whose bytes are not the package's start: only a restart
  // from byte 0 gives the announced digest.
  site->dir().Write(std::string(kPkg) + ".part", std::string(40, '#'));
  ASSERT_EQ(BodyJSON(Post("/admin/ota-download"))["success"], true);
  Json st = WaitDownload();
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(hub.Ranges(kPkg), std::vector<std::string>{"bytes=40-"});
  EXPECT_EQ(site->dir().Read(kPkg), content);
}

TEST_F(Maintenance, WrongChecksumEndsInErrorWithNoPartFile) {
  std::string content = Pattern(5000);
  hub.SetFile(kPkg, Package(content));
  // Size and content are right and only the digest is wrong, so the full 5000 bytes arrive before
  // the job fails.
  Announce(content, crypto::SHA256Hex("something else"));
  ASSERT_EQ(BodyJSON(Post("/admin/ota-download"))["success"], true);
  Json st = WaitDownload();
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "SHA256 校验失败");
  // A part file left here would be resumed by the next start, which would then build on content
  // already known to be wrong.
  EXPECT_FALSE(fs::Exists(site->dir().Sub(std::string(kPkg) + ".part")));
  EXPECT_FALSE(fs::Exists(site->dir().Sub(kPkg)));
  // Dismiss clears a finished status.
  Json idle = BodyJSON(Post("/admin/ota-download-dismiss"))["data"]["status"];
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_FALSE(idle.contains("error"));
}

TEST_F(Maintenance, RedirectingOrPrivatePackageAddressesAreRefused) {
  std::string content = Pattern(100);
  // The target of the redirect is the announced package itself. A client that followed it would
  // end in "done", so the error and the zero hits show that it stopped at the 302.
  hub.SetFile("elsewhere.zip", Package(content));
  FakeUpdateService::File redirect;
  redirect.mode = FakeUpdateService::FileMode::kRedirect;
  redirect.redirect_to = hub.FileURL("elsewhere.zip");
  hub.SetFile(kPkg, redirect);
  Announce(content, crypto::SHA256Hex(content));
  ASSERT_EQ(BodyJSON(Post("/admin/ota-download"))["success"], true);
  Json st = WaitDownload();
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "下载失败 HTTP 302");
  EXPECT_EQ(hub.Hits("/files/elsewhere.zip"), 0);

  const std::string refused = "升级包下载地址无效（须为公网 http/https，禁止内网地址）";
  for (const std::string& url : {"http://localhost:" + std::to_string(hub.port()) + "/files/" + kPkg,
                                 std::string("http://10.1.2.3/") + kPkg, std::string("http://[::1]/") + kPkg,
                                 std::string("http://169.254.1.1/") + kPkg, std::string("http://100.64.0.9/") + kPkg,
                                 std::string("ftp://93.184.216.34/") + kPkg}) {
    Announce(content, crypto::SHA256Hex(content), url);
    HttpReply r = Post("/admin/ota-download");
    EXPECT_EQ(BodyJSON(r)["success"], false) << url;
    EXPECT_EQ(BodyJSON(r)["message"], refused) << url;
  }
  EXPECT_EQ(hub.Hits("/files/elsewhere.zip"), 0);
}

TEST_F(Maintenance, StalledDownloadEndsInError) {
  std::string content = Pattern(50000);
  FakeUpdateService::File f = Package(content, FakeUpdateService::FileMode::kStall);
  // The fake goes quiet after 1000 bytes. Even if each of five attempts brought another 1000, that
  // would be 5000 of 50000, so the download cannot finish by retrying.
  f.stall_after = 1000;
  Offer(f);
  ASSERT_EQ(BodyJSON(Post("/admin/ota-download"))["success"], true);
  Json st = WaitDownload();
  EXPECT_EQ(st["state"], "error");
  EXPECT_NE(st.value("error", "").find("stalled"), std::string::npos) << st.dump();
  // Each attempt resumed from what the one before had stored.
  auto ranges = hub.Ranges(kPkg);
  // One request per attempt: the first has no Range header, recorded as an empty string, and four
  // more follow before the job gives up.
  ASSERT_EQ(ranges.size(), 5u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=1000-");
}

TEST_F(Maintenance, CancelPausesAndTheNextStartResumes) {
  std::string content = Pattern(400000);
  FakeUpdateService::File f = Package(content, FakeUpdateService::FileMode::kDrip);
  // 4000 bytes every 20 ms makes 100 chunks, about two seconds for the whole package, which leaves
  // time to cancel while it is still running.
  f.drip_chunk = 4000;
  f.drip_ms = 20;
  Offer(f);
  ASSERT_EQ(BodyJSON(Post("/admin/ota-download"))["success"], true);
  const std::string part = site->dir().Sub(std::string(kPkg) + ".part");
  // Waits for at least 20000 bytes, five chunks, for up to 200 rounds of 20 ms. Cancelling sooner
  // could leave nothing to resume.
  for (int i = 0; i < 200 && fs::Stat(part).size < 20000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  HttpReply cancel = Post("/admin/ota-download-cancel");
  EXPECT_EQ(BodyJSON(cancel)["message"], "已取消");
  Json st = BodyJSON(cancel)["data"]["status"];
  // The cancel reply already says "paused", although the job may still be finishing its last
  // chunk; the retries below exist for that gap.
  EXPECT_EQ(st["state"], "paused");
  EXPECT_EQ(st["error"], "已取消");

  // The job lets go of the slot; the partial file stays for the next start.
  f.mode = FakeUpdateService::FileMode::kNormal;
  hub.SetFile(kPkg, f);
  HttpReply again;
  int64_t kept = 0;
  for (int i = 0; i < 100; ++i) {
    // Read before each try: the cancelled job may still add a chunk before
    // it lets go, and the new one grows the file at once.
    kept = fs::Stat(part).size;
    again = Post("/admin/ota-download");
    // Only the "already running" answer is worth another try. Any other message ends the loop, and
    // the assertion after it tells success from refusal. The loop gives the old job about 5
    // seconds to finish.
    if (BodyJSON(again)["message"] != "已有下载任务进行中") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(BodyJSON(again)["success"], true) << again.body;
  EXPECT_GE(kept, 20000);
  EXPECT_EQ(WaitDownload()["state"], "done");
  // The second request asks for the rest of what the part file held, and
  // the whole comes out intact.
  auto ranges = hub.Ranges(kPkg);
  // One request from the cancelled job and one from the job that resumed. Starts turned away while
  // the old job held the slot made no request for the file.
  ASSERT_EQ(ranges.size(), 2u);
  int64_t from = -1;
  ASSERT_EQ(std::sscanf(ranges[1].c_str(), "bytes=%lld-", reinterpret_cast<long long*>(&from)), 1) << ranges[1];
  // The offset may be above the size read before the start, since the old job could still add a
  // chunk in between, but never below it: that would mean stored bytes were thrown away.
  EXPECT_GE(from, kept);
  EXPECT_LT(from, static_cast<int64_t>(content.size()));
  EXPECT_EQ(site->dir().Read(kPkg), content);
}

TEST_F(Maintenance, BodyOverTheAnnouncedSizeAndRefusedRangesEndInError) {
  // The announced size caps the download; the part file does not stay.
  std::string content = Pattern(3000);
  FakeUpdateService::File f = Package(content);
  hub.SetFile(kPkg, f);
  // Announces 1000 bytes for a 3000-byte file but gives the digest of the whole file, so the size
  // is the only mismatch.
  Announce(content.substr(0, 1000), crypto::SHA256Hex(content));
  ASSERT_EQ(BodyJSON(Post("/admin/ota-download"))["success"], true);
  Json big = WaitDownload();
  EXPECT_EQ(big["state"], "error");
  EXPECT_EQ(big["error"], "包体积超过上限");
  EXPECT_FALSE(fs::Exists(site->dir().Sub(std::string(kPkg) + ".part")));
  // Going over the size is final: the job makes no second request.
  EXPECT_EQ(hub.Ranges(kPkg).size(), 1u);

  // No announced size and a server that refuses every range: five tries.
  f.mode = FakeUpdateService::FileMode::kRange416;
  hub.SetFile(kPkg, f);
  hub.SetReply("/api/v1/version", 200,
               Envelope({{"package_url", hub.FileURL(kPkg)}, {"package_filename", kPkg},
                         {"package_sha256", crypto::SHA256Hex(content)}}));
  // The first half of the test removed the part file, so a new one is needed to make the client
  // send a Range.
  site->dir().Write(std::string(kPkg) + ".part", content.substr(0, 40));
  ASSERT_EQ(BodyJSON(Post("/admin/ota-download"))["success"], true);
  Json refused = WaitDownload();
  EXPECT_EQ(refused["state"], "error");
  EXPECT_EQ(refused["error"], "下载失败 HTTP 416");
  // Ranges keep adding up within a test: one request from the oversized download plus five refused
  // ones makes six.
  EXPECT_EQ(hub.Ranges(kPkg).size(), 6u);
}

TEST_F(Maintenance, SchemaEndpointsAndPermissions) {
  HttpReply st = Get("/admin/schema-status");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(BodyJSON(st)["success"], true);
  EXPECT_TRUE(BodyJSON(st)["data"]["schema"].contains("schema_current"));
  HttpReply m = Post("/admin/schema-migrate");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(BodyJSON(m)["success"], true);
  EXPECT_EQ(BodyJSON(m)["message"], "数据库已是最新");
  // With nothing to apply the list is null, not an empty array, so a reader of this reply has to
  // accept both null and an array.
  EXPECT_TRUE(BodyJSON(m)["data"]["applied"].is_null());

  struct Case {
    const char* method;
    const char* path;
  } wrong[] = {{"GET", "/admin/schema-migrate"}, {"POST", "/admin/schema-status"}, {"GET", "/admin/ota-delete"},
               {"POST", "/admin/ota-list"},      {"GET", "/admin/ota-download"},  {"POST", "/admin/software-upgrade"},
               {"GET", "/admin/ota-download-cancel"}, {"GET", "/admin/ota-verify"}};
  // These are sent by the administrator, who has the permissions, so the 405 can only come from
  // the method.
  for (const auto& c : wrong) {
    HttpReply r = Call(site->port(), root, c.method, c.path);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "Method Not Allowed\n") << c.path;
  }

  site->CreateRole("reader", {"dashboard.view", "settings.read"});
  site->CreateAdmin("reader", "Reader-Pw-123", {"reader"});
  CookieJar reader = SignedIn(site->port(), "reader", "Reader-Pw-123");
  // The read permission opens the lists and the page; the POST endpoints below need more and
  // answer 403.
  EXPECT_EQ(Get("/admin/ota-list", &reader).status, 200);
  EXPECT_EQ(Get("/admin/schema-status", &reader).status, 200);
  EXPECT_EQ(Get("/admin/software-upgrade", &reader).status, 200);
  for (const char* p : {"/admin/schema-migrate", "/admin/ota-download", "/admin/ota-delete",
                        "/admin/ota-download-cancel", "/admin/ota-download-dismiss"})
    EXPECT_EQ(Post(p, {{"filename", kPkg}}, &reader).status, 403) << p;
  // The refused download start never got as far as asking the update service, so the permission is
  // checked before any outside request.
  EXPECT_EQ(hub.Hits("/api/v1/version"), 0);

  // Without settings.read even the read-only endpoints are closed to this account.
  site->CreateRole("nobody", {"dashboard.view"});
  site->CreateAdmin("nobody", "Nobody-Pw-123", {"nobody"});
  CookieJar nobody = SignedIn(site->port(), "nobody", "Nobody-Pw-123");
  EXPECT_EQ(Get("/admin/ota-list", &nobody).status, 403);
  EXPECT_EQ(Get("/admin/software-upgrade", &nobody).status, 403);
}

TEST_F(Maintenance, PageRendersForTheAdministrator) {
  HttpReply page = Get("/admin/software-upgrade");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("lumeret"), std::string::npos);
  EXPECT_EQ(Get("/admin/ota").status, 200);
}

}  // namespace
}  // namespace lm::test

namespace lm::test {
namespace {

// Pending numbered migrations applied from the back office, on both
// databases: a run that applies files, one with nothing left, and one
// that stops at a failing file with the versions applied before it.
class SchemaMigrateEndpoint : public SiteTest {};

TEST_P(SchemaMigrateEndpoint, AppliesPendingFilesAndReportsAFailure) {
  CookieJar root = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  // Posts a migration run and returns the parsed reply; each call is a separate run, so the test
  // can compare what successive runs applied.
  auto post = [&] { return BodyJSON(Call(port(), root, "POST", "/admin/schema-migrate")); };
  Json none = post();
  EXPECT_EQ(none["message"], "数据库已是最新");
  EXPECT_TRUE(none["data"]["applied"].is_null());

  // The file name carries the version, a name and the database dialect. Both dialects are written
  // so that the test body is the same whichever database the suite runs on.
  for (const char* dialect : {"sqlite", "mysql"}) {
    site->dir().Write(std::string("migrations/0001_maint_probe.") + dialect + ".sql",
                      "-- probe table\nCREATE TABLE __PREFIX__maint_probe (id INTEGER PRIMARY KEY);\n"
                      "INSERT INTO __PREFIX__maint_probe (id) VALUES (7);");
  }
  Json status = BodyJSON(Call(port(), root, "GET", "/admin/schema-status"))["data"]["schema"];
  // Two files were written but one migration is pending: only the file for the site's own dialect
  // counts.
  ASSERT_EQ(status["pending"].size(), 1u) << status.dump();
  EXPECT_EQ(status["schema_target"], 1);
  Json done = post();
  EXPECT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["message"], "数据库升级完成");
  EXPECT_EQ(done["data"]["applied"], Json::array({1}));
  EXPECT_EQ(done["data"]["schema"]["schema_current"], 1);
  // The __PREFIX__ in the file has become lm_. The single row shows that the second statement of
  // the file ran as well.
  auto rows = site->db()->GetAllPrepared("SELECT id FROM lm_maint_probe");
  ASSERT_TRUE(rows.ok()) << rows.err.message();
  EXPECT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(post()["message"], "数据库已是最新");

  for (const char* dialect : {"sqlite", "mysql"}) {
    site->dir().Write(std::string("migrations/0002_maint_more.") + dialect + ".sql",
                      "CREATE TABLE __PREFIX__maint_more (id INTEGER PRIMARY KEY)");
    // Broken SQL for both dialects. It comes after a valid 0002, so the run has something to apply
    // before it fails.
    site->dir().Write(std::string("migrations/0003_maint_broken.") + dialect + ".sql", "CREATE TABLE (");
  }
  Json failed = post();
  EXPECT_EQ(failed["success"], false);
  EXPECT_NE(failed.value("message", "").find("迁移 0003 (maint_broken) 失败"), std::string::npos) << failed.dump();
  // The list covers this run only: 2 was applied before 0003 failed, and 1 from the earlier run is
  // not repeated.
  EXPECT_EQ(failed["data"]["applied"], Json::array({2}));
}

LM_SITE_SUITE(SchemaMigrateEndpoint);

// Counts the connections made to a port on loopback and closes each.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // reads it back below for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last in the constructor, since the thread uses the listening socket at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout lets the loop look at the stop flag even when nobody connects; a plain
        // accept would block and the destructor's join would never return.
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    // The order matters: the flag ends the loop, the join waits for the thread to leave it, and
    // only then is the socket it was polling closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Declared after the flag and the counter, so both are initialised before the thread can exist.
  std::thread thread_;
};

// Sets (or, for none, removes) environment variables for the scope.
class ScopedEnv {
 public:
  // List each name once. The old values are put back in the order given, so for a name listed
  // twice the value set first, not the original one, would remain.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before the change, because the pointer from getenv may no longer
      // be valid after setenv. A variable that was not set is kept as nullopt and removed again at
      // the end.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The build's update-service address is a placeholder under the reserved
// "example" domain: asking it used to look the name up (and, through a
// proxy, to connect). Here every proxy variable points at a listener of
// the test, so a request that went out would show there.
TEST(UpdateServicePlaceholder, IsNotReachableWithoutALookupOrAConnection) {
  std::string host = ToLowerASCII(LM_BUILD_HUB_URL);
  if (!EndsWith(TrimRightChars(host, "/"), ".example")) GTEST_SKIP() << "this build names an update service";
  // Declared before the site, so it is still listening until the site has been destroyed.
  CountingListener proxy;
  SiteOptions opts;
  opts.env.emplace("LUMERET_TEST_CAPTCHA_CODE", kCaptchaCode);
  InstalledSite site(opts);
  ASSERT_TRUE(site.ready());
  {
    // The variables only need to be in place while the server starts, as a process receives its
    // environment at that moment. Removing the hub variable keeps a value from the test run's own
    // environment out, and removing the no_proxy pair keeps hosts from being exempted from the
    // proxy.
    ScopedEnv env({{"LUMERET_TEST_HUB_URL", std::nullopt},
                   {"https_proxy", proxy.url()},
                   {"HTTPS_PROXY", proxy.url()},
                   {"http_proxy", proxy.url()},
                   {"all_proxy", proxy.url()},
                   {"ALL_PROXY", proxy.url()},
                   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}});
    ASSERT_TRUE(site.Start()) << (site.proc() ? site.proc()->Stderr() : "");
  }
  CookieJar root = SignedIn(site.port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  for (const char* path : {"/admin/version-check?quiet=1", "/admin/notices-proxy?quiet=1"}) {
    auto asked = std::chrono::steady_clock::now();
    HttpReply r = Call(site.port(), root, "GET", path);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(BodyJSON(r)["success"], false) << path;
    EXPECT_EQ(BodyJSON(r)["data"]["reachable"], false) << path;
    // A lookup or a connection attempt that had to time out could take seconds, so the time limit
    // catches tries that would not show up at the proxy listener.
    EXPECT_LT(took, 2.0) << path;
  }
  EXPECT_EQ(Call(site.port(), root, "GET", "/admin/version-check").status, 502);
  Json offers = BodyJSON(Call(site.port(), root, "GET", "/admin/ipgeo-check"))["data"];
  EXPECT_EQ(offers["v4"]["available"], false) << offers.dump();
  // Checked after the last request, so it covers the version check, the notices and the address
  // check together.
  EXPECT_EQ(proxy.accepted(), 0);
  site.Stop();
}

}  // namespace
}  // namespace lm::test
