// Language packs, translation and the language of a request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "config/i18n.h"
#include "core/password.h"
#include "http/message.h"
#include "http/request_lang.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Builds a small tree of language packs in a temporary folder and checks loading, fallback between
// packs, listing, flags and the language picked for a request. InitI18n creates one shared
// instance for the process, and GetI18n, TLang and the request functions work on it, so the
// fixture resets it before and after a test. Other tests build their own I18n on the same tree, or
// check plain string rules with no tree at all. The last ones read the packs in the source tree
// and compare their keys, singular forms and placeholders.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetI18nForTest();
    // The key "dup" sits in three files of this pack with a different value in each, so the
    // translated text tells which file won. "empty" is blank here and filled in zh-cn, which lets
    // the fallback be seen.
    dir_.Write("lang/en/common.json", R"({"lang.pack.label": " English (test) ", "a": "A-en", "dup": "common",
        "empty": ""})");
    dir_.Write("lang/en/admin.json", R"({"dup": "admin"})");
    dir_.Write("lang/en/public/about.json", R"({"dup": "about"})");
    dir_.Write("lang/en/notes.txt", "not a pack file");
    dir_.Write("lang/en/us.svg", "<svg/>");
    dir_.Write("lang/zh-cn/common.json", R"({"a": "A-zh", "only.zh": "中", "empty": "空"})");
    dir_.Write("lang/zh-cn/cn.svg", "<svg/>");
    // A number where a text belongs makes this pack fail to load, yet it still counts as a pack on
    // disk. The empty xx pack below behaves the same way.
    dir_.Write("lang/fr/common.json", R"({"a": 1})");
    dir_.Write("lang/xx/common.json", "{}");
    dir_.Write("lang/pt-br/common.json", R"({"a": "A-pt"})");
    dir_.Write("lang/pt-br/zz.svg", "<svg/>");
    dir_.Write("lang/pt-br/pt-br.svg", "<svg/>");
    dir_.Write("lang/zh_TW/common.json", R"({"a": "A-tw"})");
    // Has a common.json, but the folder name is not a plain language code. The tmp folder is the
    // opposite case: a plain name without a common.json. Neither may be listed.
    dir_.Write("lang/.git/common.json", "{}");
    dir_.Write("lang/tmp/readme.json", "{}");
    root_ = dir_.Sub("lang");
  }
  // The first InitI18n wins until a reset, so an instance left behind would give the next test
  // this test's root.
  void TearDown() override { ResetI18nForTest(); }

  test::TempDir dir_;
  std::string root_;
};

// Outer spaces, case and "_" against "-" do not matter, English regions fold into "en", and the
// short Chinese forms and the empty string become "zh-cn". So " ZH_Hans " gives "zh-cn". An
// invalid code such as "../x" comes back unchanged: normalizing does not validate, that is left to
// IsPlainLangCode.
TEST(Lang, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" ZH_Hans ", "zh-cn"}, {"EN-us", "en"}, {"en_GB", "en"}, {"pt_BR", "pt-br"}, {"", "zh-cn"},
               {"cn", "zh-cn"},        {"zh", "zh-cn"}, {"fr", "fr"},    {"../x", "../x"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeLang(c.in), c.want) << c.in;
  EXPECT_EQ(NormalizeLangFolder("ZH"), "zh-cn");
}

// Accepted codes are parts joined by single "-" or "_" signs, with no sign at either end.
// Percent-encoded dots are refused as they stand, and 33 letters are too long.
TEST(Lang, PlainCodePattern) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {{"en", true},    {"zh-cn", true}, {"zh_CN", true},   {"sr-latn-rs", true}, {"../x", false},
               {"en/..", false}, {"-en", false},  {"en-", false},    {"a--b", false},      {"", false},
               {"e n", false},  {"%2e%2e", false}, {"en\\x", false}, {std::string(33, 'a'), false}};
  for (const auto& c : cases) EXPECT_EQ(IsPlainLangCode(c.in), c.ok) << c.in;
}

// A two-part code gets its region in capitals, "pt_br" to "pt-BR", while a three-part one stays as
// it is. Aliases are resolved first, so "zh-hans" goes through "zh-cn" to "zh-CN".
TEST(Lang, HTMLAttribute) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"pt_br", "pt-BR"}, {"sr-latn-rs", "sr-latn-rs"}, {"fr", "fr"}, {"", "zh-CN"}, {"EN_us", "en"},
               {"zh-hans", "zh-CN"}};
  for (const auto& c : cases) EXPECT_EQ(HTMLLangAttr(c.in), c.want) << c.in;
}

TEST_F(PackTest, LoadWalksInLexicalOrderAndLogsDuplicates) {
  test::LogCapture log;
  I18n i18n(root_, "en");
  // An Error is true when it holds a failure, so ASSERT_FALSE on a returned Error means the call
  // succeeded.
  ASSERT_FALSE(i18n.LoadLanguage("en"));
  EXPECT_EQ(i18n.Translate("en", "dup"), "about");  // admin.json < common.json < public/about.json
  // Three files hold the key; the first one read is no duplicate, so the second and third log one
  // line each.
  EXPECT_EQ(log.Count("[i18n] duplicate key \"dup\""), 2u);
  EXPECT_TRUE(log.Contains("[i18n] duplicate key \"dup\" in public/about.json (also common.json); later file wins"));
  // The count is of distinct keys: lang.pack.label, a, dup and empty.
  EXPECT_TRUE(log.Contains("[i18n] loaded en (4 keys)"));
}

TEST_F(PackTest, LoadFailures) {
  I18n i18n(root_, "en");
  Error err = i18n.LoadLanguage("fr");
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the parser's own wording follows it and is not
  // compared.
  EXPECT_EQ(err.message().rfind("parse " + root_ + "/fr/common.json: ", 0), 0u) << err.message();
  EXPECT_EQ(i18n.LoadLanguage("xx").message(), "empty language pack: xx");
  // A missing pack other than the default loads the default instead.
  EXPECT_FALSE(i18n.LoadLanguage("de"));
  EXPECT_EQ(i18n.Translate("de", "a"), "A-en");
  // Here the missing pack is itself the default, so there is nothing to fall back on and the load
  // reports the folder.
  I18n nodefault(root_, "de");
  EXPECT_EQ(nodefault.LoadLanguage("de").message(), "language dir missing: " + root_ + "/de");
  // The path leads back to the existing en folder, so an error shows that the code was refused and
  // not followed as a path.
  EXPECT_TRUE(nodefault.LoadLanguage("../lang/en"));
}

// A key is looked up in the asked language, then the default, then zh-cn, and at last the key
// itself is returned. ("fr", "only.zh") finds no fr pack loaded and no such key in en, so zh-cn
// answers. ("en", "empty") also ends in zh-cn, because a blank text counts as missing.
TEST_F(PackTest, TranslateFallsBackThroughDefaultAndSimplifiedChinese) {
  I18n i18n(root_, "en");
  ASSERT_FALSE(i18n.LoadLanguage("en"));
  ASSERT_FALSE(i18n.LoadLanguage("zh-cn"));
  struct Case {
    const char* lang;
    const char* key;
    const char* want;
  } cases[] = {
      {"fr", "a", "A-en"},          {"fr", "only.zh", "中"},   {"fr", "missing", "missing"},
      {"en", "empty", "空"},         {"zh", "a", "A-zh"},      {"EN_us", "a", "A-en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n.Translate(c.lang, c.key), c.want) << c.lang << " " << c.key;
    // The function bound to one language must agree with Translate on every step of the fallback.
    EXPECT_EQ(i18n.TranslatorFor(c.lang)(c.key), c.want) << c.lang << " " << c.key;
  }
  EXPECT_EQ(i18n.T("a"), "A-en");
}

TEST_F(PackTest, PacksOnDisk) {
  EXPECT_TRUE(LanguagePackExists(root_, " en "));
  EXPECT_TRUE(LanguagePackExists(root_, "EN_us"));
  EXPECT_TRUE(LanguagePackExists(root_, "zh_TW"));
  EXPECT_FALSE(LanguagePackExists(root_, "tmp"));
  // normalizeLang turns an empty code into "zh-cn", which exists in this tree; the existence check
  // must still say no.
  EXPECT_FALSE(LanguagePackExists(root_, ""));
  EXPECT_FALSE(LanguagePackExists(root_, "../lang/en"));
  EXPECT_FALSE(LanguagePackExists(root_, "en/../en"));
  // Names come back as spelled on disk, in byte order: "-" sorts before "_", so zh-cn precedes
  // zh_TW. fr and xx are listed although loading them fails.
  EXPECT_EQ(ListLanguagePacks(root_),
            (std::vector<std::string>{"en", "fr", "pt-br", "xx", "zh-cn", "zh_TW"}));
  EXPECT_TRUE(ListLanguagePacks(dir_.Sub("nowhere")).empty());
}

TEST_F(PackTest, NamesAndFlagsComeFromTheObjectsFolder) {
  InitI18n(root_, "en");
  EXPECT_EQ(I18nRoot(), root_);
  EXPECT_EQ(LanguagePackNativeName("en"), "English (test)");
  // This pack has no lang.pack.label, so a built-in name is used. fr has neither a label nor a
  // built-in name and shows its code.
  EXPECT_EQ(LanguagePackNativeName("zh-cn"), "Chinese (Simplified)");
  EXPECT_EQ(LanguagePackNativeName("fr"), "fr");
  EXPECT_EQ(LangPackFlagIconURL("en-us"), "/language/en/us.svg");
  EXPECT_EQ(LangPackFlagIconURL("zh"), "/language/zh-cn/cn.svg");
  EXPECT_EQ(LangPackFlagIconURL("pt_BR"), "/language/pt-br/pt-br.svg");
  // The file appears after the first lookup and changes the next answer, so the flag must be
  // looked for afresh. A flag named after the region, br.svg, goes before one named after the
  // whole code.
  dir_.Write("lang/pt-br/br.svg", "<svg/>");
  EXPECT_EQ(LangPackFlagIconURL("pt-br"), "/language/pt-br/br.svg");
  EXPECT_EQ(LangPackFlagIconURL("fr"), "");
  EXPECT_EQ(LangPackFlagIconURL("../x"), "");
  auto infos = ListLanguagePackInfos(root_, "EN");
  ASSERT_EQ(infos.size(), 6u);
  EXPECT_EQ(infos[0].code, "en");
  EXPECT_TRUE(infos[0].active);
  EXPECT_FALSE(infos[1].active);
  // The text is compared whole, so the order of the members matters too; it is not alphabetical.
  EXPECT_EQ(infos[0].ToJson().dump(),
            R"j({"code":"en","native_name":"English (test)","flag_icon_url":"/language/en/us.svg","active":true})j");
}

TEST_F(PackTest, FirstCreationWinsAndLoadsDefaultAndSimplifiedChinese) {
  test::LogCapture log;
  I18n& first = InitI18n(root_, "EN");
  EXPECT_EQ(first.DefaultLang(), "en");
  // The default is en, yet zh-cn is loaded as well, because it is the last pack in the fallback.
  EXPECT_TRUE(log.Contains("[i18n] loaded zh-cn"));
  // The second call returns the existing instance and ignores both of its arguments, even a
  // different root.
  I18n& again = InitI18n(dir_.Sub("other"), "fr");
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(GetI18n().DefaultLang(), "en");
  EXPECT_EQ(TLang("zh-cn", "a"), "A-zh");
  EXPECT_FALSE(IsLanguageSwitchAllowed());
}

TEST_F(PackTest, InvalidDefaultLanguageIsNotALanguage) {
  test::LogCapture log;
  // A default that is not a plain code is replaced by "en". Setting one later is refused and
  // leaves the current default in place.
  I18n& i18n = InitI18n(root_, "../lang/en");
  EXPECT_EQ(i18n.DefaultLang(), "en");
  i18n.SetDefaultLang("../x");
  EXPECT_EQ(i18n.DefaultLang(), "en");
}

TEST_F(PackTest, ApplySiteLanguage) {
  InitI18n(root_, "en");
  auto same = ApplySiteLanguage("", "");
  EXPECT_EQ(same.value, "en");
  // A language without a pack is an error and must leave the running default untouched.
  auto missing = ApplySiteLanguage("", "de");
  EXPECT_EQ(missing.err.message(), "language pack not found: de");
  EXPECT_EQ(GetI18n().DefaultLang(), "en");
  auto pt = ApplySiteLanguage("", " pt_BR ");
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(pt.value, "pt-br");
  // There is no de pack, so the text comes from the default; "A-pt" shows that pt-br was both
  // loaded and made the default.
  EXPECT_EQ(TLang("de", "a"), "A-pt");
  EXPECT_FALSE(ApplySiteLanguage("", "../lang/en").ok());
}

// ---- request language ----

http::Request Req(const std::string& target, const std::string& cookie = "") {
  http::Request r = http::Request::Make("GET", target);
  if (!cookie.empty()) r.header.Set("Cookie", cookie);
  return r;
}

// The query goes first, then the cookie if switching is allowed, then the default. A refused step
// passes on to the next: "?lang=../x" with "lm_lang=pt-br" gives pt-br. The query counts even
// while switching is off.
TEST_F(PackTest, ResolveLanguage) {
  InitI18n(root_, "en");
  // Admin paths read lm_admin_lang and the others lm_lang, with no crossing over. "/administrator"
  // counts as an admin path, but "/api/administrators" does not. An empty cookie value is
  // normalized to "zh-cn", while a cookie naming a missing pack falls to the default.
  struct Case {
    bool allow;
    const char* target;
    const char* cookie;
    const char* want;
  } cases[] = {
      {false, "/?lang=EN_us", "", "en"},
      {false, "/?lang=zh", "", "zh-cn"},
      {false, "/", "lm_lang=zh-cn", "en"},  // cookies unread while switching is off
      {true, "/", "lm_lang=zh-cn", "zh-cn"},
      {true, "/", "lm_lang=de", "en"},
      {true, "/", "lm_lang=", "zh-cn"},
      {true, "/admin/settings", "lm_lang=zh-cn", "en"},
      {true, "/administrator", "lm_admin_lang=zh-cn", "zh-cn"},
      {true, "/api/admin/password", "lm_admin_lang=en; lm_lang=zh-cn", "en"},
      {true, "/api/admin/users/3", "lm_lang=zh-cn", "en"},
      {true, "/api/search", "lm_admin_lang=zh-cn; lm_lang=en", "en"},
      {true, "/api/administrators", "lm_lang=zh-cn", "zh-cn"},
      {true, "/?lang=../x", "lm_lang=pt-br", "pt-br"},
      {true, "/?lang=..%2flang%2fen", "", "en"},
      {true, "/", "lm_lang=../lang/zh-cn", "en"},
  };
  for (const auto& c : cases) {
    SetLanguageSwitchAllowed(c.allow);
    http::Request r = Req(c.target, c.cookie);
    EXPECT_EQ(ResolveLanguage(r), c.want) << c.target << " " << c.cookie;
  }
  // Without a request there is no query or cookie to read, so the default answers.
  EXPECT_EQ(ResolveLanguage(nullptr), "en");
}

// A cookie is set only if switching is allowed and the query names a pack that exists; the path
// picks the cookie's name as in ResolveLanguage. The value is the normalized code, so "zh_CN" is
// stored as "zh-cn". Max-Age is 365 days of 86400 seconds, 31536000.
TEST_F(PackTest, LanguageCookieFromTheQuery) {
  InitI18n(root_, "en");
  struct Case {
    bool allow;
    const char* target;
    const char* want;  // "" for no cookie
  } cases[] = {
      {true, "/?lang=en", "lm_lang=en; Path=/; Max-Age=31536000; SameSite=Lax"},
      {true, "/admin/settings?lang=zh_CN", "lm_admin_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax"},
      {false, "/?lang=en", ""},
      {true, "/?lang=../x", ""},
      {true, "/?lang=de", ""},
      {true, "/", ""},
  };
  for (const auto& c : cases) {
    SetLanguageSwitchAllowed(c.allow);
    http::Response w;
    ApplyLangQueryCookie(w, Req(c.target));
    EXPECT_EQ(w.header.Get("Set-Cookie"), c.want) << c.target;
    // Get yields a single value, so a second Set-Cookie header would go unnoticed without this
    // count.
    EXPECT_LE(w.header.Values("Set-Cookie").size(), 1u);
  }
  http::Response w;
  // A blank name becomes lm_lang and an empty language zh-cn. The next call adds its own header
  // and does not replace this one.
  SetNamedLanguageCookie(w, " ", "");
  SetLanguageCookie(w, "EN-GB");
  EXPECT_EQ(w.header.Values("Set-Cookie"),
            (std::vector<std::string>{"lm_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax",
                                      "lm_lang=en; Path=/; Max-Age=31536000; SameSite=Lax"}));
}

TEST(ShippedPacks, PasswordMessagesInBothLanguages) {
  ResetI18nForTest();
  InitI18n(test::SourceDir() + "/language", "en");
  EXPECT_EQ(PasswordValidationMessage("en", ErrPasswordWeak), TLang("en", "admin.password_weak"));
  // A missing translation comes back as the key itself, so a text other than the key proves that
  // one was found.
  EXPECT_NE(PasswordValidationMessage("en", ErrPasswordWeak), "admin.password_weak");
  for (const char* lang : {"en", "zh-cn"})
    for (const Error* e : {&ErrPasswordTooShort, &ErrPasswordTooLong, &ErrPasswordWeak, &ErrPasswordNul}) {
      std::string key = "admin." + e->message();
      EXPECT_NE(PasswordValidationMessage(lang, *e), key) << lang;
    }
  // The loop above would also pass if zh-cn fell back on the English text; differing texts rule
  // that out for this key.
  EXPECT_NE(TLang("zh-cn", "admin.password_weak"), TLang("en", "admin.password_weak"));
  // An error without a translation keeps its own message, and an empty Error gives an empty text.
  EXPECT_EQ(PasswordValidationMessage("en", Error("db down")), "db down");
  EXPECT_EQ(PasswordValidationMessage("en", Error()), "");
  EXPECT_EQ(LanguagePackNativeName("zh-cn"), "简体中文");
  EXPECT_EQ(LangPackFlagIconURL("en"), "/language/en/us.svg");
  EXPECT_EQ(LangPackFlagIconURL("zh-cn"), "/language/zh-cn/cn.svg");
  ResetI18nForTest();
}

// Every key of a shipped pack: all of its JSON files, at any depth.
std::map<std::string, std::string> ShippedPack(const std::string& code) {
  // Reads the files directly and not through I18n, whose fallback would hide a key that one pack
  // lacks.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(test::SourceDir() + "/language/" + code)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const Json file = Json::parse(text.str());
    for (const auto& [k, v] : file.items())
      if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// The placeholders of a text ("%d", "{n}"), sorted.
std::vector<std::string> Placeholders(const std::string& text) {
  static const RE2 kPlaceholder(R"((%d|\{[a-z_]+\}))");
  std::vector<std::string> out;
  re2::StringPiece in(text);
  std::string p;
  while (RE2::FindAndConsume(&in, kPlaceholder, &p)) out.push_back(p);
  // Sorting lets a translation put its placeholders in another order. Repeats are kept, so using
  // "{n}" twice does not equal using it once.
  std::sort(out.begin(), out.end());
  return out;
}

// A count phrase puts a count ("%d", "{n}", "{count}" or "{total}") right
// before the plural it counts ("%d results", "{n} accounts"): for a count
// of 1 the pages take the key's "_one" form, which both packs must have,
// with the same placeholders.
TEST(ShippedPacks, CountPhrasesHaveASingularInBothPacks) {
  const std::map<std::string, std::map<std::string, std::string>> packs = {{"en", ShippedPack("en")},
                                                                            {"zh-cn", ShippedPack("zh-cn")}};
  const auto& en = packs.at("en");
  // The word must follow the count directly and end in "s": "%d results" matches, "{n} of {total}"
  // does not.
  static const RE2 kCountPhrase(R"((%d|\{(?:n|count|total)\}) [A-Za-z]+s\b)");
  static const RE2 kOneSuffix("_one$");
  static const RE2 kMaybePlural(R"(\w\(s\))");
  int phrases = 0;
  for (const auto& [key, text] : en) {
    EXPECT_FALSE(RE2::PartialMatch(text, kMaybePlural)) << key << ": \"" << text << "\" needs two forms";
    // The English text alone decides which keys are count phrases; both packs are then checked for
    // each of them.
    if (RE2::PartialMatch(key, kOneSuffix) || !RE2::PartialMatch(text, kCountPhrase)) continue;
    ++phrases;
    for (const auto& [code, pack] : packs) {
      SCOPED_TRACE(code + " " + key);
      // Stops the test here, since the lookups with at() below would throw on a missing key.
      ASSERT_TRUE(pack.count(key)) << "missing";
      auto one = pack.find(key + "_one");
      ASSERT_NE(one, pack.end()) << "no singular form";
      EXPECT_EQ(Placeholders(one->second), Placeholders(pack.at(key)));
    }
    EXPECT_NE(en.at(key + "_one"), text) << key << ": the English singular reads like the plural";
  }
  // If the pattern or the files stopped matching, the loop would check nothing and pass; this
  // minimum makes that a failure.
  EXPECT_GE(phrases, 5) << "the count phrases were not found";
  // A singular form belongs to a plural one in the same pack.
  for (const auto& [code, pack] : packs)
    for (const auto& [key, text] : pack) {
      if (!RE2::PartialMatch(key, kOneSuffix)) continue;
      // Cuts the four characters of "_one", so "hits_one" is looked up as "hits".
      std::string base = key.substr(0, key.size() - 4);
      auto plural = pack.find(base);
      ASSERT_NE(plural, pack.end()) << code << " " << key << " has no plural form";
      EXPECT_EQ(Placeholders(text), Placeholders(plural->second)) << code << " " << key;
    }
}

}  // namespace
}  // namespace lm
