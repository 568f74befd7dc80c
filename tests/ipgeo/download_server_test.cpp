// The IP-geolocation endpoints and the package job over the real server,
// with a fake update service on loopback.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/fs.h"
#include "support/fake_update_service.h"
#include "support/site.h"
#include "support/xdb_builder.h"

namespace lm {
namespace {

using test::CookieJar;
using test::FakeUpdateService;
using test::InstalledSite;

constexpr const char* kReaderPw = "Reader-Pw-12345";

// Every test gets its own fake service, server process and signed-in admin. Offer publishes a
// package on the fake, Start asks the server to fetch it, and WaitFinished polls the status until
// the job ends, after which the tests look at files, log and status replies. StartSite must have
// run before any request is made, and the derived fixtures override SetUp to call it with other
// settings or files.
class IPGeoServer : public testing::Test {
 protected:
  void SetUp() override { StartSite({}); }

  // `prepare` runs once the site folder is ready but before the server starts, so what it writes
  // is already there when the server first reads its configuration and databases. An ASSERT that
  // fails in here returns from this function only; gtest then skips the test body because SetUp
  // had a fatal failure.
  void StartSite(std::map<std::string, std::string> env, const std::string& extra = R"({"app": {"debug": true}})",
                 const std::function<void(const test::TempDir&)>& prepare = nullptr) {
    test::SiteOptions opts;
    opts.extra_config = extra;
    opts.env = std::move(env);
    // Set after the caller's map is moved in, so these two entries win over entries of the same
    // name.
    opts.env["LUMERET_TEST_HUB_URL"] = hub.base();
    opts.env["LUMERET_TEST_CAPTCHA_CODE"] = test::kCaptchaCode;
    site = std::make_unique<InstalledSite>(opts);
    ASSERT_TRUE(site->ready());
    if (prepare) prepare(site->dir());
    ASSERT_TRUE(site->Start());
    jar = test::SignedIn(site->port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  }

  // The kind's package on offer: a zip of `archive` under `file_name`.
  void Offer(const std::string& kind, const std::string& archive, int64_t published_at = 1760000000,
             const std::string& sha = "", FakeUpdateService::File file = {}) {
    std::string name = "ip2region_" + kind + ".zip";
    // The content always comes from `archive`; a caller passes `file` only to choose how the bytes
    // are delivered, such as dripped or stalled.
    file.content = archive;
    hub.SetFile(name, file);
    // An empty `sha` announces the archive's real digest, while any other value is announced as
    // given, which is how a checksum mismatch is produced. The size is the true one in both cases.
    Json data = {{"kind", kind},
                 {"release_date", "2026-10-09"},
                 {"published_at", published_at},
                 {"filename", name},
                 {"package_url", hub.FileURL(name)},
                 {"sha256", sha.empty() ? crypto::SHA256Hex(archive) : sha},
                 {"size_bytes", static_cast<int64_t>(archive.size())},
                 {"title", "IP database " + kind}};
    // The reply is registered for one kind only, so offering v4 leaves v6 without an offer.
    hub.SetReply("/api/v1/ipgeo?kind=" + kind, 200, Json({{"success", true}, {"data", data}}).dump());
  }

  // The jar decides who is asking: the fixture's admin, another account, or an empty jar for a
  // visitor who is not signed in.
  test::HttpReply As(const CookieJar& j, const std::string& method, const std::string& path) {
    return test::Call(site->port(), j, method, path);
  }

  // Returns the reply to the start request, not the outcome of the job. A refusal shows as
  // "success": false in the body, and the outcome has to be fetched with WaitFinished.
  Json Start(const std::string& kind) { return test::BodyJSON(As(jar, "POST", "/admin/ipgeo-download?kind=" + kind)); }

  // Polls until the job is no longer running.
  Json WaitFinished(int timeout_ms = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Json d;
    while (std::chrono::steady_clock::now() < until) {
      d = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-download-status"))["data"]["download"];
      // Anything but "running" ends the wait, including "idle" and a status without a state, so
      // callers must still check which state they got.
      if (d.value("state", "") != "running") return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // ADD_FAILURE rather than an ASSERT macro, because fatal assertions cannot be used in a
    // function that returns a value. The caller goes on with the last status seen.
    ADD_FAILURE() << "download still running: " << d.dump();
    return d;
  }

  // The status file once it no longer says "running": it is written after
  // the status changes, outside the job's lock, so it may come a moment
  // after the status the server reports.
  Json StatusFileFinished(int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Json state;
    while (std::chrono::steady_clock::now() < until) {
      state = json::Parse(site->dir().Read("cache/ipgeo-download.json")).value;
      if (state.value("state", "") != "running") return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Running out of time records no failure here; the caller's own check on "state" reports it.
    return state;
  }

  // The fixed install location, whatever path the configuration names. Tests with a configured
  // path have to spell that one out themselves.
  std::string Installed(const std::string& kind) const {
    return site->path() + "/data/ip2region/ip2region_" + kind + ".xdb";
  }
  // A temporary file of the install left beside the databases.
  bool TempFileLeft() const {
    auto listing = fs::ListDir(site->path() + "/data/ip2region");
    for (const auto& e : listing.value)
      if (fs::IsTempName(e.name)) return true;
    return false;
  }

  // Declared before `site` because members are destroyed in reverse order: the site goes first,
  // and the fake service it talks to is still there until then.
  FakeUpdateService hub;
  std::unique_ptr<InstalledSite> site;
  CookieJar jar;
};

TEST_F(IPGeoServer, DownloadInstallsAndReloads) {
  std::string db = test::SampleV4Xdb();
  // The entry may sit in a folder as long as its last component is right.
  Offer("v4", test::ZipOf({{"pkg/ip2region_v4.xdb", db}}));

  // Nothing installed yet: the offer is "missing".
  Json check = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-check"));
  // Fatal, because the lines below read nested values with get<bool>(), which throws on a missing
  // field.
  ASSERT_TRUE(check["success"].get<bool>()) << check.dump();
  EXPECT_EQ(check["data"]["v4"]["status"], "missing");
  EXPECT_TRUE(check["data"]["v4"]["updatable"].get<bool>());
  EXPECT_EQ(check["data"]["v4"]["hub"]["published_at"], 1760000000);
  EXPECT_FALSE(check["data"]["v6"]["available"].get<bool>());  // the fake answers 404 for v6
  EXPECT_NE(check["data"]["v6"]["error"].get<std::string>(), "");

  // The blanks and the capital letter are deliberate: the kind is accepted in this form and
  // reported back as "v4".
  Json started = Start(" V4 ");
  ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
  EXPECT_EQ(started["message"], "Download started.");
  EXPECT_EQ(started["data"]["download"]["kind"], "v4");

  Json done = WaitFinished();
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["received"], done["total"]);
  EXPECT_EQ(site->dir().Read("data/ip2region/ip2region_v4.xdb"), db);
  EXPECT_FALSE(TempFileLeft());
  EXPECT_FALSE(fs::Exists(site->path() + "/cache/ipgeo-download/ip2region_v4.zip"));
  EXPECT_FALSE(fs::Exists(site->path() + "/cache/ipgeo-download/ip2region_v4.zip.part"));
  EXPECT_TRUE(site->proc()->WaitForLog("[ipgeo] ip2region v4 ready (v6 off): " + Installed("v4")));
  // The file did not exist when the server started, so open handles on it show that the running
  // process loaded the new database without a restart.
  EXPECT_EQ(test::HandlesOn(site->proc()->pid(), Installed("v4")), 20);

  // The state file and the record of what was installed.
  Json state = StatusFileFinished();
  EXPECT_EQ(state["state"], "done");
  Json meta = json::Parse(site->dir().Read("cache/ipgeo_meta.json")).value;
  EXPECT_EQ(meta["v4"]["published_at"], 1760000000);
  // Only kinds that were installed get a record, and v6 was never offered.
  EXPECT_FALSE(meta.contains("v6"));

  Json status = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-status"))["data"];
  EXPECT_TRUE(status["v4"]["exists"].get<bool>());
  // The size is that of the extracted database, not of the zip.
  EXPECT_EQ(status["v4"]["size_bytes"], static_cast<int64_t>(db.size()));
  EXPECT_EQ(status["v4"]["meta_published_at"], 1760000000);
  EXPECT_FALSE(status["v6"]["exists"].get<bool>());
  EXPECT_FALSE(status["v6"].contains("meta_published_at"));
  EXPECT_EQ(status["v4"]["abs_path"], Installed("v4"));

  // Same publication as installed: "latest", not updatable.
  check = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-check"));
  // The fake still offers published_at 1760000000, which now equals the recorded value, so the
  // same offer that was "missing" before has become "latest".
  EXPECT_EQ(check["data"]["v4"]["status"], "latest");
  EXPECT_FALSE(check["data"]["v4"]["updatable"].get<bool>());

  // A finished status is cleared by dismiss.
  Json dismissed = test::BodyJSON(As(jar, "POST", "/admin/ipgeo-download-dismiss"))["data"]["download"];
  EXPECT_EQ(dismissed["state"], "idle");
  EXPECT_EQ(dismissed["percent"], 0);
  EXPECT_FALSE(dismissed.contains("kind"));
}

// Every bad package ends in "error" and leaves the installed database as it was.
TEST_F(IPGeoServer, BadPackagesNeverReplaceTheInstalledFile) {
  std::string good = test::SampleV4Xdb();
  // Written directly and not through the job, so there is no install record at this point. The
  // check after the loop relies on that: a record could only come from one of the bad packages.
  site->dir().Write("data/ip2region/ip2region_v4.xdb", good);
  std::string corrupt = good;
  corrupt[0] = 9;  // structure version 9
  // The sample must be longer than 5000 bytes, or substr would return it whole and the case would
  // test nothing. The version at the front survives the cut, so this fails later than the corrupt
  // header does, with an incomplete read.
  std::string cut = good.substr(0, 5000);

  // Only the start of each error is compared. In "two entries" the folder entry "data/" counts as
  // an entry of its own; a folder that appears merely as part of the single entry's path is
  // accepted, as DownloadInstallsAndReloads shows.
  struct Case {
    const char* name;
    std::string archive;
    std::string sha;  // "" = the archive's own
    std::string error_prefix;
    bool archive_left;  // a verified archive stays after a failed extraction
  } cases[] = {
      {"corrupt header", test::ZipOf({{"ip2region_v4.xdb", corrupt}}), "",
       "IP 库文件校验失败: invalid version: 9", true},
      {"truncated database", test::ZipOf({{"ip2region_v4.xdb", cut}}), "",
       "IP 库文件校验失败: failed to create v4 config: incomplete read", true},
      {"IPv6 database in a v4 package", test::ZipOf({{"ip2region_v4.xdb", test::SampleV6Xdb()}}), "",
       "IP 库文件校验失败: failed to create v4 config: ip verison not match", true},
      {"wrong checksum", test::ZipOf({{"ip2region_v4.xdb", good}}), std::string(64, 'a'), "SHA256 校验失败", false},
      {"two entries", test::ZipOf({{"data/", ""}, {"data/ip2region_v4.xdb", good}}), "", "zip 内须恰好一个文件", true},
      {"name in other case", test::ZipOf({{"IP2REGION_V4.xdb", good}}), "", "zip 内文件名须为 ip2region_v4.xdb", true},
      {"not a zip", "plain bytes, no archive", "", "打开 zip 失败: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases leave their archive behind, so without this the "wrong checksum" case would find
    // the zip of the case before it and fail its check that none is left. fs::RemoveAll returns an
    // error, hence ASSERT_FALSE for success.
    ASSERT_FALSE(fs::RemoveAll(site->path() + "/cache/ipgeo-download"));
    Offer("v4", c.archive, 1760000000, c.sha);
    Json started = Start("v4");
    ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
    Json d = WaitFinished();
    EXPECT_EQ(d["state"], "error");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // value() turns a missing "error" into an empty string, which then fails the comparison
    // instead of throwing.
    EXPECT_EQ(d.value("error", "").rfind(c.error_prefix, 0), 0u) << d.dump();
    EXPECT_EQ(site->dir().Read("data/ip2region/ip2region_v4.xdb"), good);
    EXPECT_FALSE(TempFileLeft());
    EXPECT_FALSE(fs::Exists(site->path() + "/cache/ipgeo-download/ip2region_v4.zip.part"));
    // A package that fails its checksum is deleted, while one that passes it and fails later stays
    // in the cache folder.
    EXPECT_EQ(fs::Exists(site->path() + "/cache/ipgeo-download/ip2region_v4.zip"), c.archive_left);
  }
  // No failed install may leave a record, or a later check could compare the offer with a
  // publication that was never installed.
  EXPECT_FALSE(fs::Exists(site->path() + "/cache/ipgeo_meta.json"));
}

// The cap is 80 * 1024 * 1024 = 83886080 bytes, so the package of 83886081 is the smallest that
// must fail. The refused starts follow in the same test so that the "error" status left by this
// job can be seen to survive them.
TEST_F(IPGeoServer, SizeCapAndRefusedStarts) {
  // One byte over 80 MiB.
  std::string big(83886081, 'z');
  Offer("v6", big);
  // The start itself succeeds although the offer announces the excessive size; the cap is reported
  // by the job, as an error in its status.
  ASSERT_TRUE(Start("v6")["success"].get<bool>());
  Json d = WaitFinished(60000);
  EXPECT_EQ(d["state"], "error");
  EXPECT_EQ(d["error"], "包体积超过上限");
  EXPECT_FALSE(fs::Exists(site->path() + "/cache/ipgeo-download/ip2region_v6.zip.part"));
  EXPECT_FALSE(fs::Exists(Installed("v6")));

  // An invalid kind is refused with a message alone, without a "data" member.
  Json empty = Start("");
  EXPECT_FALSE(empty["success"].get<bool>());
  EXPECT_EQ(empty["message"], "kind 无效");
  EXPECT_FALSE(empty.contains("data"));

  // A successful reply with null data means the service has no package registered for the kind,
  // which is a refusal and not a job that fails.
  hub.SetReply("/api/v1/ipgeo?kind=v4", 200, R"({"success": true, "data": null})");
  Json none = Start("v4");
  EXPECT_FALSE(none["success"].get<bool>());
  EXPECT_EQ(none["message"], "官方暂无登记该类型 IP 库");
  // A refused start leaves the last status alone.
  EXPECT_EQ(test::BodyJSON(As(jar, "GET", "/admin/ipgeo-download-status"))["data"]["download"]["state"], "error");

  // A package address on a private host that is not the service's own.
  std::string archive = test::ZipOf({{"ip2region_v4.xdb", test::SampleV4Xdb()}});
  // The digest is a genuine one for a valid archive, so the address is left as the reason for the
  // refusal. The check comes before a job is started: the start reply itself carries the error.
  Json data = {{"kind", "v4"}, {"published_at", 1}, {"filename", "x.zip"},
               {"package_url", "http://10.1.2.3/x.zip"}, {"sha256", crypto::SHA256Hex(archive)}};
  hub.SetReply("/api/v1/ipgeo?kind=v4", 200, Json({{"success", true}, {"data", data}}).dump());
  Json unsafe = Start("v4");
  EXPECT_FALSE(unsafe["success"].get<bool>());
  EXPECT_EQ(unsafe["message"], "官方下载地址不安全，已拒绝");
}

TEST_F(IPGeoServer, BusyWhileRunningAndDismissWaits) {
  std::string archive = test::ZipOf({{"ip2region_v4.xdb", test::SampleV4Xdb()}});
  FakeUpdateService::File slow;
  slow.mode = FakeUpdateService::FileMode::kDrip;
  // At 64 bytes per 100 ms about 640 bytes arrive each second. The transfer has to outlast the two
  // requests below, so a larger chunk or a much smaller archive could let the job finish before
  // they are answered.
  slow.drip_chunk = 64;  // a couple of seconds for the small archive
  slow.drip_ms = 100;
  Offer("v4", archive, 1760000000, "", slow);
  ASSERT_TRUE(Start("v4")["success"].get<bool>());

  // There is one job at a time across both kinds. No v6 offer exists here, so the busy message
  // also shows that a running job is noticed before the missing offer is.
  Json again = Start("v6");
  EXPECT_FALSE(again["success"].get<bool>());
  EXPECT_EQ(again["message"], "已有 IP 库下载任务进行中");
  // Dismissing clears only a finished status; during a run the reply carries the running job
  // unchanged.
  Json kept = test::BodyJSON(As(jar, "POST", "/admin/ipgeo-download-dismiss"))["data"]["download"];
  EXPECT_EQ(kept["state"], "running");
  EXPECT_EQ(kept["kind"], "v4");
  // The refused start and the dismiss must not have disturbed the transfer, which still completes.
  EXPECT_EQ(WaitFinished()["state"], "done");
}

TEST_F(IPGeoServer, MethodsAndPermissions) {
  // With "settings.read" alone the reader may open the page and read the statuses, but not start
  // or dismiss a download.
  int64_t role = site->CreateRole("ipgeo_reader", {"settings.read"});
  ASSERT_GT(role, 0);
  site->CreateAdmin("reader", kReaderPw, {"ipgeo_reader"});
  CookieJar reader = test::SignedIn(site->port(), "reader", kReaderPw);
  CookieJar nobody;

  // The numbers are HTTP statuses, not the "success" flag in the body, so the admin's POST with
  // kind=v9 counts as 200. A wrong method gives 405 to the reader as well, even on a POST to a
  // path that account may read, so the method is judged before the permission.
  struct Case {
    const char* method;
    const char* path;
    int admin, reader;  // statuses
  } cases[] = {
      {"GET", "/admin/ipgeo-upgrade", 200, 200},
      {"GET", "/admin/ipgeo-status", 200, 200},
      {"GET", "/admin/ipgeo-download-status", 200, 200},
      {"POST", "/admin/ipgeo-download?kind=v9", 200, 403},
      {"POST", "/admin/ipgeo-download-dismiss", 200, 403},
      {"POST", "/admin/ipgeo-upgrade", 405, 405},
      {"POST", "/admin/ipgeo-status", 405, 405},
      {"POST", "/admin/ipgeo-check", 405, 405},
      {"GET", "/admin/ipgeo-download?kind=v4", 405, 405},
      {"GET", "/admin/ipgeo-download-dismiss", 405, 405},
      {"DELETE", "/admin/ipgeo-download-status", 405, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = As(jar, c.method, c.path);
    EXPECT_EQ(a.status, c.admin);
    auto r = As(reader, c.method, c.path);
    EXPECT_EQ(r.status, c.reader);
    if (c.reader == 405) {
      EXPECT_EQ(r.body.rfind("Method Not Allowed", 0), 0u) << r.body;
    }
    if (c.reader == 403) {
      EXPECT_NE(r.Header("Content-Type").find("text/html"), std::string::npos);
    }
    // The visitor without a session is tried only where the method is right; there the answer is a
    // redirect to the login page, for GET and POST alike.
    if (c.admin == 405) continue;
    auto n = As(nobody, c.method, c.path);
    EXPECT_EQ(n.status, 302);
    EXPECT_EQ(n.Header("Location"), "/admin/login");
  }
  // The page is under the maintenance group and marks its menu entry.
  auto page = As(reader, "GET", "/admin/ipgeo-upgrade");
  EXPECT_NE(page.body.find("<title>IP geolocation databases"), std::string::npos) << page.body.substr(0, 400);
  EXPECT_NE(page.body.find("href=\"/admin/ipgeo-upgrade\" aria-current=\"page\""), std::string::npos);
  EXPECT_NE(page.body.find("/static/js/admin-ipgeo.js"), std::string::npos);
  // With no package record "meta" is an empty object.
  Json status = test::BodyJSON(As(reader, "GET", "/admin/ipgeo-status"))["data"];
  EXPECT_TRUE(status["meta"].is_object() && status["meta"].empty());
  EXPECT_EQ(status["download"]["state"], "idle");
}

// The v4 path has blanks around it and the v6 path is empty, to cover trimming and the fallback to
// the default. The database is written before the start, so it is loaded from the configured place
// right away.
class IPGeoConfiguredPaths : public IPGeoServer {
 protected:
  void SetUp() override {
    StartSite({}, R"({"app": {"debug": true}, "ipgeo": {"v4_xdb_path": " geo/my_v4.xdb ", "v6_xdb_path": ""}})",
              [](const test::TempDir& dir) { dir.Write("geo/my_v4.xdb", test::SampleV4Xdb()); });
  }
};

// A database configured outside data/ip2region: the offer still counts as
// missing there, the package lands in data/ip2region, and the configured
// file stays the one loaded.
TEST_F(IPGeoConfiguredPaths, InstallGoesToTheFixedFolderAndTheConfiguredFileStaysLoaded) {
  EXPECT_TRUE(site->proc()->WaitForLog("[ipgeo] ip2region v4 ready (v6 off): " + site->path() + "/geo/my_v4.xdb"));
  Json status = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-status"))["data"];
  EXPECT_EQ(status["v4"]["path"], "geo/my_v4.xdb");
  EXPECT_EQ(status["v4"]["abs_path"], site->path() + "/geo/my_v4.xdb");
  EXPECT_TRUE(status["v4"]["exists"].get<bool>());
  EXPECT_EQ(status["v6"]["path"], "data/ip2region/ip2region_v6.xdb");  // the default fills a blank path

  // Built with different content from the sample, so that the two files can be told apart when
  // both are read back after the install.
  std::string newer = test::BuildXdb({{"9.9.9.0", "9.9.9.255", "Newer|Land|0|0|0"}}, {2, 0, 0, 1, 1});
  Offer("v4", test::ZipOf({{"ip2region_v4.xdb", newer}}));
  Json check = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-check"))["data"];
  // The status above says the configured file exists, yet the offer is "missing": the check looks
  // at the fixed folder, where nothing has been installed. With no record the local publication
  // time is 0.
  EXPECT_EQ(check["v4"]["status"], "missing");
  EXPECT_EQ(check["v4"]["local_published_at"], 0);

  ASSERT_TRUE(Start("v4")["success"].get<bool>());
  EXPECT_EQ(WaitFinished()["state"], "done");
  EXPECT_EQ(site->dir().Read("data/ip2region/ip2region_v4.xdb"), newer);
  EXPECT_EQ(site->dir().Read("geo/my_v4.xdb"), test::SampleV4Xdb());
  // Read without waiting, which relies on the reload having been logged before the job reports
  // "done".
  std::string log = site->proc()->Stderr();
  std::string ready = "[ipgeo] ip2region v4 ready (v6 off): " + site->path() + "/geo/my_v4.xdb";
  // find gives the first occurrence and rfind the last. They are equal when the line appears once
  // or not at all, so a difference proves at least two loads.
  EXPECT_NE(log.find(ready), log.rfind(ready)) << log;  // loaded at start and again after the install
  // Still 20 after the second load and not 40, so the handles of the first load were closed.
  EXPECT_EQ(test::HandlesOn(site->proc()->pid(), site->path() + "/geo/my_v4.xdb"), 20);
}

class IPGeoFolderPath : public IPGeoServer {
 protected:
  void SetUp() override {
    StartSite({}, "{}", [](const test::TempDir& dir) {
      // An absolute configured path that names a folder.
      Json cfg = json::Parse(dir.Read("config.json")).value;
      // The path includes the site's own folder, known only once the site is set up, so
      // config.json is parsed and rewritten here instead of being passed as extra configuration.
      cfg["ipgeo"]["v6_xdb_path"] = dir.path() + "/geo-folder";
      dir.Write("config.json", cfg.dump(4));
      ASSERT_FALSE(fs::MkdirAll(dir.path() + "/geo-folder", 0755));
    });
  }
};

TEST_F(IPGeoFolderPath, FolderIsNoFileAndFailsToLoad) {
  EXPECT_TRUE(site->proc()->WaitForLog("[ipgeo] init: failed to create v6 config: loading header: "))
      << site->proc()->Stderr();
  Json status = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-status"))["data"];
  EXPECT_EQ(status["v6"]["path"], site->path() + "/geo-folder");
  // An absolute path is reported as configured and is not joined to the site folder, so "path" and
  // "abs_path" are equal.
  EXPECT_EQ(status["v6"]["abs_path"], site->path() + "/geo-folder");
  EXPECT_FALSE(status["v6"]["exists"].get<bool>());
  EXPECT_EQ(status["v6"]["size_bytes"], 0);
}

class IPGeoFolderAtTheFixedPath : public IPGeoServer {
 protected:
  void SetUp() override {
    StartSite({}, "{}", [](const test::TempDir& dir) {
      ASSERT_FALSE(fs::MkdirAll(dir.path() + "/data/ip2region/ip2region_v4.xdb", 0755));
      // The recorded time equals the default that Offer publishes. Going by the record alone the
      // offer would be "latest", so "missing" can only come from looking at what is really on
      // disk.
      dir.Write("cache/ipgeo_meta.json", R"({"v4": {"published_at": 1760000000, "sha256": "ab"}})");
    });
  }
};

// A folder where the database belongs is no database: the status and the
// offer check both say so, and the package on offer may be installed.
TEST_F(IPGeoFolderAtTheFixedPath, FolderCountsAsMissingForStatusAndCheck) {
  Offer("v4", test::ZipOf({{"ip2region_v4.xdb", test::SampleV4Xdb()}}));
  Json status = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-status"))["data"];
  EXPECT_FALSE(status["v4"]["exists"].get<bool>());
  Json check = test::BodyJSON(As(jar, "GET", "/admin/ipgeo-check"))["data"];
  EXPECT_EQ(check["v4"]["local_published_at"], 1760000000);
  EXPECT_EQ(check["v4"]["status"], "missing");
  EXPECT_TRUE(check["v4"]["updatable"].get<bool>());
}

class IPGeoStall : public IPGeoServer {
 protected:
  // Sets the stall limit to 1500 ms, far below the 20 seconds the test is prepared to wait, so the
  // job ends by this limit and not by the test's timeout.
  void SetUp() override { StartSite({{"LUMERET_TEST_IPGEO_STALL_MS", "1500"}}); }
};

TEST_F(IPGeoStall, StalledTransferEndsWithAnError) {
  FakeUpdateService::File stall;
  stall.mode = FakeUpdateService::FileMode::kStall;
  // The stall must come before the end of the archive, otherwise the transfer would complete and
  // there would be no error to check.
  stall.stall_after = 100;
  Offer("v4", test::ZipOf({{"ip2region_v4.xdb", test::SampleV4Xdb()}}), 1760000000, "", stall);
  ASSERT_TRUE(Start("v4")["success"].get<bool>());
  Json d = WaitFinished(20000);
  EXPECT_EQ(d["state"], "error");
  // The error starts with the general "download failed" text and names the stall after it; the two
  // checks cover both parts without fixing the wording between them.
  EXPECT_EQ(d.value("error", "").rfind("下载失败: ", 0), 0u) << d.dump();
  EXPECT_NE(d.value("error", "").find("stalled"), std::string::npos) << d.dump();
  EXPECT_FALSE(fs::Exists(site->path() + "/cache/ipgeo-download/ip2region_v4.zip.part"));
  EXPECT_FALSE(fs::Exists(Installed("v4")));
}

}  // namespace
}  // namespace lm
