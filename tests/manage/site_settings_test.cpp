// The site settings API, the logo upload and the favicon upload and clear,
// over the running server on both databases.
#include <filesystem>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "render/image_codec.h"
#include "manage/site_admin_env.h"
#include "support/site.h"

namespace lm::test {
namespace {

// The same size gives the same bytes, which lets the tests compare a stored or served file with a
// second call.
std::string PNGOf(int w, int h) { return EncodePNG(RGBAImage(w, h)).value; }

// Gives the tests a running site, an admin session and two views of the settings: Settings asks
// the server and SettingsFile reads the raw text on disk. A test that expects no change compares
// both, because either could move without the other.
class SiteSettings : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    if (!site) return;
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  Json Settings() { return BodyJSON(Call(port(), root, "GET", "/api/admin/settings"))["data"]; }
  std::string SettingsFile() { return site->dir().Read("cache/site_settings.json"); }
  HttpReply Post(const Json& body) { return Call(port(), root, "POST", "/api/admin/settings", json::Compact(body)); }
  bool Exists(const std::string& rel) { return std::filesystem::exists(site->dir().Sub(rel)); }
  CookieJar root;
};

TEST_P(SiteSettings, ReadAndGuards) {
  EXPECT_EQ(Get(port(), "/api/admin/settings").status, 401);
  HttpReply got = Call(port(), root, "GET", "/api/admin/settings");
  ASSERT_EQ(got.status, 200);
  Json d = BodyJSON(got);
  EXPECT_EQ(d["message"], "ok");
  EXPECT_EQ(d["data"]["language_default"], "en");
  EXPECT_EQ(d["data"]["language_allow_switch"], false);
  EXPECT_TRUE(d["data"]["app"].contains("logo_icon_size"));
  bool en_active = false;
  for (const Json& p : d["data"]["language_packs"])
    if (p["code"] == "en") en_active = p["active"];
  EXPECT_TRUE(en_active) << d.dump();

  HttpReply put = Call(port(), root, "PUT", "/api/admin/settings", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(BodyJSON(put)["message"], "GET or POST only");

  site->CreateRole("reader", {"settings.read"});
  site->CreateAdmin("reader", "Reader-Pw-123", {"reader"});
  CookieJar reader = SignedIn(port(), "reader", "Reader-Pw-123");
  EXPECT_EQ(Call(port(), reader, "GET", "/api/admin/settings").status, 200);
  // The body is one an admin could save, so the 403 comes from the role, which holds settings.read
  // alone.
  EXPECT_EQ(Call(port(), reader, "POST", "/api/admin/settings", R"({"app":{"name":"X"}})").status, 403);
  EXPECT_EQ(Call(port(), reader, "POST", "/api/admin/logo-upload").status, 403) << "before the method is looked at";
  EXPECT_EQ(Call(port(), reader, "GET", "/admin/settings").status, 200);
  EXPECT_EQ(Call(port(), reader, "GET", "/admin/settings").body.find("data-favicon-file"), std::string::npos);
}

TEST_P(SiteSettings, IdentityRules) {
  ASSERT_EQ(Post({{"app", {{"name", "Old Name"}, {"description", "Kept"}}}}).status, 200);
  // Each row checks one member of app after its save. For the sizes, zero, negative and wrongly
  // typed values give the default, 28 for the icon and 16 for the font, while other numbers are
  // pulled into range: icon 10 gives 16 and 100 gives 48, font 5 gives 12 and 50 gives 36.
  // Keywords are split at commas and trimmed, empty ones are dropped, and the first spelling of a
  // repeated word stays, so " Go, rust ,go,, C " becomes "Go, rust, C".
  struct Case {
    const char* name;
    Json app;
    const char* key;
    Json want;
  } cases[] = {
      {"blank name keeps the name", {{"name", "  "}}, "name", "Old Name"},
      {"blank description clears it", {{"name", "N"}, {"description", ""}}, "description", ""},
      {"repeated keyword in another case", {{"keywords", " Go, rust ,go,, C "}}, "keywords", "Go, rust, C"},
      {"empty text logo takes the name", {{"name", "Site A"}, {"logo_type", "text"}, {"logo", ""}}, "logo", "Site A"},
      {"Image with a capital is text", {{"name", "B"}, {"logo_type", "Image"}, {"logo", "/cache/logo/x.png"}}, "logo_type", "text"},
      {"image below /cache/logo/", {{"logo_type", "image"}, {"logo", " /cache/logo/site_logo.png "}}, "logo", "/cache/logo/site_logo.png"},
      {"icon size 0", {{"logo_icon_size", 0}}, "logo_icon_size", 28},
      {"icon size 10", {{"logo_icon_size", 10}}, "logo_icon_size", 16},
      {"icon size 100", {{"logo_icon_size", 100}}, "logo_icon_size", 48},
      {"font size -1", {{"logo_font_size", -1}}, "logo_font_size", 16},
      {"font size 5", {{"logo_font_size", 5}}, "logo_font_size", 12},
      {"font size 50", {{"logo_font_size", 50}}, "logo_font_size", 36},
      {"bad icon class", {{"logo_icon", "fa fa-x"}}, "logo_icon", "bx-news"},
      {"short icon colour", {{"logo_icon_color", "ABC"}}, "logo_icon_color", "#aabbcc"},
      {"bad text colour", {{"logo_text_color", "red"}}, "logo_text_color", ""},
      {"wrong type counts as empty", {{"name", "C"}, {"logo_icon_size", "40"}}, "logo_icon_size", 28},
  };
  // The saves build on each other: the first row can keep the name because Old Name was stored
  // above. Reading through Settings shows what was stored, not just what the reply says.
  for (const Case& c : cases) {
    HttpReply r = Post({{"app", c.app}});
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], "saved") << c.name;
    EXPECT_EQ(Settings()["app"][c.key], c.want) << c.name;
  }
  EXPECT_NE(TodayLog(*site).find("\"act\":\"settings-save\""), std::string::npos);
  // The public header follows the saved identity.
  ASSERT_EQ(Post({{"app", {{"name", "Changelog Hub"}, {"logo_type", "text"}, {"logo", "Hub"}}}}).status, 200);
  std::string home = Get(port(), "/").body;
  EXPECT_NE(home.find(">Hub</span>"), std::string::npos);
  EXPECT_NE(home.find("Changelog Hub"), std::string::npos);
}

TEST_P(SiteSettings, RefusalsChangeNothing) {
  ASSERT_EQ(Post({{"app", {{"name", "Before"}}}}).status, 200);
  const std::string before = SettingsFile();
  const Json settings_before = Settings();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"absolute logo address", R"({"app":{"name":"After","logo_type":"image","logo":"https://evil.example/x.png"}})", 400,
       "invalid logo image url"},
      {"empty image logo", R"({"app":{"name":"After","logo_type":"image","logo":""}})", 400, "invalid logo image url"},
      {"climbing logo address", R"({"app":{"logo_type":"image","logo":"/cache/logo/../../config.json"}})", 400,
       "invalid logo image url"},
      {"quote in logo address", R"({"app":{"logo_type":"image","logo":"/cache/logo/a\" onerror=\"x.png"}})", 400,
       "invalid logo image url"},
      {"control character", "{\"app\":{\"logo_type\":\"image\",\"logo\":\"/cache/logo/a\\u0001.png\"}}", 400,
       "invalid logo image url"},
      {"language without a pack", R"({"app":{"name":"After"},"language_default":"xx","language_allow_switch":true})", 400,
       "language pack not found: xx"},
      {"language that is a path", R"({"language_default":"../language/en"})", 400,
       "language pack not found: ../language/en"},
  };
  // Several rows join a valid name, After, to a bad logo or language. Name, language and switch
  // must stay as they were, so the whole body has to be checked before the first value is stored.
  for (const Case& c : cases) {
    HttpReply r = Call(port(), root, "POST", "/api/admin/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.name;
    // A language change sets cookies in its reply. A refused one must not, or the browser would
    // switch to a language the site did not take.
    EXPECT_TRUE(r.Headers("set-cookie").empty()) << c.name;
    EXPECT_EQ(SettingsFile(), before) << c.name;
    EXPECT_EQ(Settings(), settings_before) << c.name;
  }
  // The running language settings did not move either.
  std::string html = Get(port(), "/").body;
  EXPECT_NE(html.find("<html lang=\"en\""), std::string::npos);

  // A body that is not one JSON object is refused and changes nothing.
  std::string deep(150000, '[');
  // The brackets balance, so this is well-formed JSON of 300,000 characters. At 150,000 levels a
  // parser that recurses without a limit could run out of stack, and the reads after the post show
  // that the server still answers.
  deep += std::string(150000, ']');
  for (const std::string& junk_body : {std::string("not json"), std::string("[1,2,3]"), deep,
                                       std::string("\"text\""), std::string("{\"app\":")}) {
    HttpReply junk = Call(port(), root, "POST", "/api/admin/settings", junk_body);
    EXPECT_EQ(junk.status, 400) << junk_body.substr(0, 20);
    EXPECT_EQ(BodyJSON(junk)["message"], "invalid json") << junk_body.substr(0, 20);
    EXPECT_EQ(SettingsFile(), before);
    EXPECT_EQ(Settings(), settings_before);
  }
  // Nested 150,000 deep inside an object, too.
  std::string deep_member = "{\"app\":" + deep + "}";
  // The top level is an object this time, so a check for a list or text at the top would not stop
  // it.
  HttpReply nested = Call(port(), root, "POST", "/api/admin/settings", deep_member);
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(BodyJSON(nested)["message"], "invalid json");
  EXPECT_EQ(Settings(), settings_before);
}

TEST_P(SiteSettings, LanguageChange) {
  // The pack code goes in and comes back as zh-cn, while the public page writes it as zh-CN in its
  // lang attribute.
  HttpReply r = Post({{"language_default", "zh-cn"}, {"language_allow_switch", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = BodyJSON(r)["data"];
  EXPECT_EQ(d["language_default"], "zh-cn");
  EXPECT_EQ(d["language_allow_switch"], true);
  // Both language cookies follow the new default, so the browser that made the change doesn't keep
  // asking for the earlier language.
  EXPECT_NE(SetCookieLine(r, "lm_admin_lang").find("lm_admin_lang=zh-cn"), std::string::npos);
  EXPECT_NE(SetCookieLine(r, "lm_lang").find("lm_lang=zh-cn"), std::string::npos);
  EXPECT_NE(SettingsFile().find("\"default\": \"zh-cn\""), std::string::npos);
  // The public site speaks the new default at once.
  EXPECT_NE(Get(port(), "/").body.find("<html lang=\"zh-CN\""), std::string::npos);
  // Without app, the identity stays.
  ASSERT_EQ(Post({{"app", {{"name", "Keep Me"}}}}).status, 200);
  ASSERT_EQ(Post({{"language_allow_switch", false}}).status, 200);
  EXPECT_EQ(Settings()["app"]["name"], "Keep Me");
  EXPECT_EQ(Settings()["language_allow_switch"], false);
}

TEST_P(SiteSettings, LogoUpload) {
  // The declared type is image/png for each upload here, so the refusals and successes below
  // depend on the file name, the bytes and the size.
  auto upload = [&](const std::string& name, const std::string& bytes) {
    return PostMultipart(port(), root, "/api/admin/logo-upload", {{"logo", bytes, name, "image/png"}});
  };
  site->dir().Write("cache/logo/site_logo.jpg", "old");
  // The client's file name gives only its extension, lowered in case: Logo.PNG is stored as
  // site_logo.png.
  HttpReply ok = upload("Logo.PNG", PNGOf(40, 20));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(BodyJSON(ok)["data"], (Json{{"logo", "/cache/logo/site_logo.png"}, {"url", "/cache/logo/site_logo.png"}}));
  EXPECT_EQ(BodyJSON(ok)["message"], "ok");
  EXPECT_TRUE(Exists("cache/logo/site_logo.png"));
  EXPECT_FALSE(Exists("cache/logo/site_logo.jpg")) << "the earlier logo goes";
  EXPECT_EQ(Get(port(), "/cache/logo/site_logo.png").status, 200);
  EXPECT_EQ(TodayLog(*site).find("logo"), std::string::npos) << "uploads are not logged";

  std::string png_head = PNGOf(2, 2).substr(0, 16);
  // The first 16 bytes hold the PNG signature and the start of the first chunk, and zeros fill the
  // rest up to 2 MiB, 2 × 1024 × 1024 = 2097152. A full decode would fail on the zeros, so
  // acceptance rests on the leading bytes. The exact size passes and one byte more is refused, so
  // the limit includes its own value.
  std::string exact = png_head + std::string(2097152 - png_head.size(), '\0');
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    int status;
    const char* message;
  } cases[] = {
      {"svg named png", "logo.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", 400, "only PNG, JPG, GIF, WebP allowed"},
      {"svg extension", "logo.svg", PNGOf(2, 2), 400, "only PNG, JPG, GIF, WebP allowed"},
      {"text content", "logo.gif", "plain words, not a picture", 400, "only PNG, JPG, GIF, WebP allowed"},
      {"empty file", "logo.png", "", 400, "uploaded file is empty"},
      {"one byte over 2 MiB", "logo.webp", exact + "x", 400, "image too large (max 2MB)"},
      {"exactly 2 MiB", "logo.jpeg", exact, 200, "ok"},
  };
  // The last row is accepted and stored as .jpeg although its bytes are PNG: the name and the
  // content must each be of an allowed type but need not agree. It also replaces the site_logo.png
  // stored by the first upload.
  for (const Case& c : cases) {
    HttpReply r = upload(c.file, c.bytes);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.name;
  }
  EXPECT_TRUE(Exists("cache/logo/site_logo.jpeg"));
  EXPECT_FALSE(Exists("cache/logo/site_logo.png"));

  HttpReply none = PostMultipart(port(), root, "/api/admin/logo-upload", {{"picture", PNGOf(2, 2), "a.png", "image/png"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(BodyJSON(none)["message"], "please select a logo image");
  EXPECT_EQ(BodyJSON(Call(port(), root, "GET", "/api/admin/logo-upload"))["message"], "POST only");
}

TEST_P(SiteSettings, NewLogoRemovesEveryOlderSiteLogoFile) {
  // The clean-up goes by the prefix site_logo. with its dot, in exact case, and takes leftovers
  // such as site_logo.png.tmp-1-2 too. site_logo without a dot, site_logo_old.png and
  // Site_Logo.gif don't have the prefix and stay.
  struct Case {
    const char* name;
    bool kept;
  } cases[] = {
      {"site_logo.jpg", false},          {"site_logo.txt", false},   {"site_logo.tmp123", false},
      {"site_logo.png.tmp-1-2", false},  {"site_logo.", false},      {"site_logo", true},
      {"site_logo_old.png", true},       {"other.png", true},        {"Site_Logo.gif", true},
  };
  for (const Case& c : cases) site->dir().Write(std::string("cache/logo/") + c.name, "old");
  // This folder's name does carry the prefix, so only its kind can spare it.
  std::filesystem::create_directories(site->dir().Sub("cache/logo/site_logo.d"));
  HttpReply r = PostMultipart(port(), root, "/api/admin/logo-upload", {{"logo", PNGOf(8, 8), "new.png", "image/png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(site->dir().Read("cache/logo/site_logo.png"), PNGOf(8, 8));
  for (const Case& c : cases) EXPECT_EQ(Exists(std::string("cache/logo/") + c.name), c.kept) << c.name;
  EXPECT_TRUE(Exists("cache/logo/site_logo.d")) << "folders are left alone";
}

TEST_P(SiteSettings, ConcurrentLogoUploadsLeaveOneLogo) {
  const char* names[] = {"a.png", "b.jpg", "c.gif", "d.webp", "e.jpeg", "f.png"};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector neither
  // moves nor needs a lock.
  std::vector<int> statuses(std::size(names));
  for (size_t i = 0; i < std::size(names); ++i)
    threads.emplace_back([&, i] {
      statuses[i] = PostMultipart(port(), root, "/api/admin/logo-upload", {{"logo", PNGOf(8, 8), names[i], "image/png"}}).status;
    });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(statuses[i], 200) << names[i];
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(site->dir().Sub("cache/logo")))
    left.push_back(e.path().filename().string());
  // Six uploads use five extensions, png twice, so up to five files could remain if writing and
  // clean-up were not kept together. Which one wins depends on timing, so the name is checked by
  // its prefix alone.
  ASSERT_EQ(left.size(), 1u) << "each upload clears the others' files, temporary ones included";
  EXPECT_TRUE(StartsWith(left[0], "site_logo.")) << left[0];
}

TEST_P(SiteSettings, FailedLogoWriteKeepsTheOldLogo) {
  site->dir().Write("cache/logo/site_logo.jpg", "old logo");
  // A folder where the new file must go makes the write fail.
  std::filesystem::create_directories(site->dir().Sub("cache/logo/site_logo.png"));
  HttpReply r = PostMultipart(port(), root, "/api/admin/logo-upload", {{"logo", PNGOf(8, 8), "new.png", "image/png"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(BodyJSON(r)["message"], "failed to save logo image");
  // The earlier logo may be removed only after the new one is in place; deleting first would leave
  // the site with none after a failed write.
  EXPECT_EQ(site->dir().Read("cache/logo/site_logo.jpg"), "old logo");
}

TEST_P(SiteSettings, Favicon) {
  auto upload = [&](const std::string& field, const std::string& bytes) {
    return PostMultipart(port(), root, "/api/admin/favicon", {{field, bytes, "icon.png", "image/png"}});
  };
  int64_t before = timeutil::NowUnix();
  HttpReply first = upload("favicon", PNGOf(32, 32));
  ASSERT_EQ(first.status, 200) << first.body;
  Json a = BodyJSON(first);
  EXPECT_EQ(a["message"], "The favicon was replaced.");
  EXPECT_EQ(a["data"]["custom"], true);
  int64_t rev = a["data"]["revision"];
  EXPECT_GE(rev, before);
  // The revision is part of the address, so a replaced icon gets a new address and the browser
  // doesn't show its cached copy.
  EXPECT_EQ(a["data"]["href"], "/favicon.ico?v=" + std::to_string(rev));
  EXPECT_EQ(a["data"]["type"], "image/png");
  std::string url = a["data"]["url"];
  ASSERT_TRUE(StartsWith(url, "/cache/favicon/")) << url;
  EXPECT_TRUE(Exists(url.substr(1)));
  EXPECT_EQ(Get(port(), "/favicon.ico").body, PNGOf(32, 32));
  EXPECT_NE(Get(port(), "/").body.find("/favicon.ico?v=" + std::to_string(rev)), std::string::npos);

  // A second upload in the same second: the next revision; the old file goes.
  HttpReply second = upload("favicon_file", PNGOf(48, 48));
  ASSERT_EQ(second.status, 200) << second.body;
  Json b = BodyJSON(second);
  // The clock alone would give the same number twice within one second, so the revision must go to
  // at least the last one plus 1: after 1000 comes 1001, even if the clock still says 1000.
  EXPECT_GE(b["data"]["revision"].get<int64_t>(), rev + 1);
  EXPECT_FALSE(Exists(url.substr(1)));
  std::string url2 = b["data"]["url"];

  // 15×15 is one pixel under the minimum. The large body starts with a valid 16×16 picture, so its
  // 200,000 extra bytes, over 128 × 1024 = 131072, are what is refused. The icon row passes its
  // length because a literal with zero bytes would otherwise end at the first one.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "SVG is not allowed; use ICO, PNG, JPG, GIF or WebP."},
      {"too small", PNGOf(15, 15), "The favicon is too small (at least 16×16 px, this one is 15×15)."},
      {"empty", "", "The uploaded file is empty."},
      {"body over the cap", PNGOf(16, 16) + std::string(200000, 'x'), "The favicon must be smaller than 128 KB."},
      // 22 bytes of icon directory whose one entry lies outside the file.
      {"icon pointing outside itself",
       std::string("\0\0\1\0\1\0\x20\x20\0\0\1\0\x20\0\x00\x10\0\0\x16\0\0\0", 22),
       "The image size could not be read; use ICO, PNG, JPG, GIF or WebP."},
  };
  for (const Case& c : cases) {
    HttpReply r = upload("favicon", c.bytes);
    EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], c.message) << c.name;
  }
  EXPECT_TRUE(Exists(url2.substr(1))) << "refusals keep the favicon";
  // A real icon file passes.
  HttpReply ico = PostMultipart(port(), root, "/api/admin/favicon",
                                {{"favicon", fs::ReadFile(SourceDir() + "/favicon.ico").value, "favicon.ico", "image/x-icon"}});
  ASSERT_EQ(ico.status, 200) << ico.body;
  EXPECT_EQ(BodyJSON(ico)["data"]["type"], "image/x-icon");
  // Points at the icon file now in use, so that the check after the clear looks at the current
  // file and not at one this upload already replaced.
  url2 = BodyJSON(ico)["data"]["url"];
  HttpReply missing = PostMultipart(port(), root, "/api/admin/favicon", {{"icon", PNGOf(16, 16), "a.png", "image/png"}});
  EXPECT_EQ(BodyJSON(missing)["message"], "Please choose an image file.");

  HttpReply cleared = Call(port(), root, "POST", "/api/admin/favicon/clear", "{}");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  Json c = BodyJSON(cleared);
  EXPECT_EQ(c["message"], "The default favicon is back.");
  EXPECT_EQ(c["data"]["custom"], false);
  EXPECT_EQ(c["data"]["url"], "");
  EXPECT_EQ(c["data"]["type"], "image/x-icon");
  // Clearing moves the revision forward too, since browsers have to drop the custom icon for the
  // default one.
  EXPECT_GT(c["data"]["revision"].get<int64_t>(), b["data"]["revision"].get<int64_t>());
  EXPECT_FALSE(Exists(url2.substr(1)));
  // A clear without a custom favicon still moves the revision.
  HttpReply again = Call(port(), root, "POST", "/api/admin/favicon/clear", "{}");
  EXPECT_EQ(again.status, 200);
  EXPECT_GT(BodyJSON(again)["data"]["revision"].get<int64_t>(), c["data"]["revision"].get<int64_t>());
  std::string log = TodayLog(*site);
  EXPECT_NE(log.find("\"act\":\"favicon-upload\""), std::string::npos);
  EXPECT_NE(log.find("\"act\":\"favicon-clear\""), std::string::npos);
}

LM_SITE_SUITE(SiteSettings);

}  // namespace
}  // namespace lm::test
