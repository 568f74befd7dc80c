/*
 * Checks the rules that turn a document file into an entry: its date, type label, allowed
 * extensions, shortened text and categories. Entry dates are integers such as 20240501, with 0 for
 * no date. Most tests call a function on literals. The extension rules depend on the loaded
 * configuration, so their fixture works in a temporary directory and resets the configuration
 * store around each test.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/timeutil.h"
#include "index/entry_dates.h"
#include "index/entry_rules.h"
#include "index/frontmatter.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Month and day need two digits, and the date must be followed by a dash or the extension. Ranges
// are checked without regard to the month's length: 2024-02-31 gives 20240231, while month 13 and
// day 00 give 0.
TEST(EntryDates, FromFilename) {
  struct Case {
    const char* path;
    int64_t date;
  } cases[] = {
      {"2024-05-01-release.md", 20240501}, {"sub/2024-05-01.md", 20240501}, {"2024-05-01.MARKDOWN", 20240501},
      {"2024-5-1-x.md", 0},                {"1969-12-31-x.md", 0},          {"2024-13-01-x.md", 0},
      {"2024-05-01x.md", 0},               {"notes.md", 0},                 {"2024-02-31-x.md", 20240231},
      {"2024-05-01-x.txt", 0},             {"2024-05-00-x.md", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEntryDateFromFilename(c.path), c.date) << c.path;
}

TEST(EntryDates, FromMetaAndText) {
  EXPECT_EQ(EntryDateFromMeta("notes.md", ParseFrontMatter("---\ndate: 2024/05/01\n---\n")), 20240501);
  // A date in the file name wins over the front matter, so the result is 20230102 and not
  // 20240501.
  EXPECT_EQ(EntryDateFromMeta("2023-01-02-x.md", ParseFrontMatter("---\ndate: 2024-05-01 10:00\n---\n")), 20230102);
  EXPECT_EQ(EntryDateFromMeta("2023-01-02-x.md", ParseFrontMatter("---\ndate: May 1st\n---\n")), 20230102);
  // This parser sets no upper limit on month or day: 2024 * 10000 + 13 * 100 + 40 is 20241340. A
  // zero month or a missing day gives 0.
  EXPECT_EQ(parseDateString("2024-13-40"), 20241340);
  EXPECT_EQ(parseDateString(" 2024-05-01-extra "), 20240501);
  EXPECT_EQ(parseDateString("2024-05"), 0);
  EXPECT_EQ(parseDateString("2024-0-01"), 0);
}

TEST(EntryDates, Display) {
  EXPECT_EQ(FormatEntryDate(0), "");
  EXPECT_EQ(FormatEntryDate(-5), "");
  EXPECT_EQ(FormatEntryDate(20241205), "2024-12-05");
  EXPECT_EQ(formatUnixDisplay(0), "—");
  EXPECT_EQ(formatUnixDisplay(-1), "—");
  int64_t t = 1714530000;
  // The text depends on the machine's time zone, so the expected value is formatted locally too.
  EXPECT_EQ(formatUnixDisplay(t), timeutil::FormatLocal(t, "%Y-%m-%d %H:%M"));
  EXPECT_EQ(formatEntryDateForNotify(20240501), "2024-05-01");
  EXPECT_EQ(formatEntryDateForNotify(0), "");
  // The same function takes both forms: 20240501 is read as a calendar date, the much larger
  // 1714530000 as Unix seconds.
  EXPECT_EQ(formatEntryDateForNotify(t), timeutil::FormatLocal(t, "%Y-%m-%d"));
}

TEST(EntryRules, TypesAndBriefs) {
  EXPECT_TRUE(IsProjectMetaFile("README.md"));
  EXPECT_TRUE(IsProjectMetaFile("a/b/Index.MD"));
  EXPECT_FALSE(IsProjectMetaFile("project.markdown"));
  // The type is trimmed and matched without regard to case. A blank type counts as an update, an
  // unknown one as other.
  EXPECT_EQ(EntryTypeLabelKey(" Update "), "admin.entry_type_update");
  EXPECT_EQ(EntryTypeLabelKey("PROJECT"), "admin.entry_type_project");
  EXPECT_EQ(EntryTypeLabelKey("note"), "admin.entry_type_note");
  EXPECT_EQ(EntryTypeLabelKey("misc"), "admin.entry_type_other");
  EXPECT_EQ(EntryTypeLabelKey("  "), "admin.entry_type_update");
  EXPECT_TRUE(extInList(".ENV", DefaultBlockedDocExts()));
  EXPECT_FALSE(extInList(".md", DefaultBlockedDocExts()));
}

class ExtensionRules : public testing::Test {
 protected:
  // The working directory changes first because Load reads config.json by a relative path.
  void SetUp() override {
    cd = std::make_unique<test::ScopedChdir>(dir.path());
    ResetConfigStoreForTest();
  }
  void TearDown() override { ResetConfigStoreForTest(); }
  // Takes the "document" block as raw JSON and replaces the whole config.json. The cached site
  // settings are deleted before loading, so a second Load in one test starts without them. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  void Load(const std::string& document) {
    dir.Write("config.json", "{\"document\": " + document + ", \"token\": {\"secret\": \"s3cret-for-tests\"}}");
    (void)std::remove("cache/site_settings.json");
    auto cfg = LoadConfig("config.json");
    ASSERT_TRUE(cfg.ok()) << cfg.err.message();
  }
  test::TempDir dir;
  // Declared after dir and so destroyed before it, while the directory still exists.
  std::unique_ptr<test::ScopedChdir> cd;
};

TEST_F(ExtensionRules, BlockedAndMediaExtensions) {
  // No configuration: the built-in lists.
  EXPECT_TRUE(IsBlockedDocExt(".ENV"));
  EXPECT_TRUE(IsAllowedMediaExt(".PDF"));
  EXPECT_TRUE(IsAllowedMediaExt(".bmp"));
  EXPECT_FALSE(IsAllowedMediaExt(".md"));
  EXPECT_FALSE(IsAllowedMediaExt(""));

  Load("{\"blocked_extensions\": [], \"allowed_media_extensions\": []}");
  EXPECT_TRUE(IsBlockedDocExt(".ENV"));  // empty list: the built-in one

  // A list that is not empty replaces the built-in one instead of adding to it: .env is no longer
  // blocked and .pdf no longer allowed. Case is ignored on both sides, so ".PNG" in the list
  // admits ".png".
  Load("{\"blocked_extensions\": [\".exe\"], \"allowed_media_extensions\": [\".key\", \".PNG\"]}");
  EXPECT_FALSE(IsBlockedDocExt(".env"));
  EXPECT_TRUE(IsBlockedDocExt(".EXE"));
  EXPECT_TRUE(IsAllowedMediaExt(".png"));
  EXPECT_TRUE(IsAllowedMediaExt(".key"));  // not blocked by this list
  EXPECT_FALSE(IsAllowedMediaExt(".pdf"));

  Load("{\"blocked_extensions\": [\".key\"], \"allowed_media_extensions\": [\".key\"]}");
  EXPECT_FALSE(IsAllowedMediaExt(".key"));  // blocked wins
}

TEST(EntryRules, TruncateRunes) {
  std::string s200(200, 'a');
  // Trimming comes before counting: the 204 characters shrink to 200 and stay whole.
  EXPECT_EQ(TruncateRunes("  " + s200 + "  ", 200), s200);
  std::string cut = TruncateRunes(s200 + "b", 200);
  // The ellipsis counts towards the limit, so 201 letters cut to 200 leave 199 and the ellipsis.
  EXPECT_EQ(cut, std::string(199, 'a') + "…");
  // The limit counts characters, not bytes: six characters cut to 4 leave three and the ellipsis.
  EXPECT_EQ(TruncateRunes("变更日志记录", 4), "变更日…");
  // A limit of 0 trims but does not cut.
  EXPECT_EQ(TruncateRunes(" abc ", 0), "abc");
}

TEST(EntryRules, Categories) {
  // Three spellings are accepted: a plain comma list, a JSON array, and a bracketed list with bare
  // or single-quoted items. Empty items are dropped.
  EXPECT_EQ(parseCategoriesField("a, b,, c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parseCategoriesField("[\"x\", \"y\"]"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parseCategoriesField("[x, 'y']"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(parseCategoriesField("  ").empty());
}

}  // namespace
}  // namespace lm
