// Per-project settings files: the slug rule, the bytes written, loading and
// the one-time migration.
#include <gtest/gtest.h>

#include "config_fixture.h"
#include "config/project_settings.h"
#include "core/fs.h"

namespace lm {
namespace {

using ProjectFiles = test::StoreTest;

// Checks the files that hold one project's settings each, from the slug that names a file to the
// bytes in it. Saving and deleting refuse an unsafe slug with an error, and listing skips such
// files. EnsureProjectConfigs fills the folder from older settings only while it holds no project
// file, so the order of saving and migrating matters.
TEST(ProjectSlug, Rule) {
  // A slug starts with a letter or digit and may go on with "." and "_"; outer spaces are trimmed
  // before the check. 64 characters still pass, 65 do not.
  struct Case {
    std::string slug;
    bool ok;
  } cases[] = {{"my.project_1", true}, {" alpha ", true}, {"9lives", true},  {"-x", false},
               {".hidden", false},     {"", false},       {"a/b", false},    {"a b", false},
               {std::string(64, 'a'), true}, {std::string(65, 'a'), false}};
  for (const auto& c : cases) EXPECT_EQ(isSafeProjectSlug(c.slug), c.ok) << c.slug;
  EXPECT_EQ(ProjectConfigPath(" alpha "), "cache/projects/alpha.json");
}

TEST_F(ProjectFiles, SaveWritesTheRecordInFileOrder) {
  ProjectOverride p;
  // The slug passed to the save call wins over the one in the record, so the file says "alpha".
  p.slug = "other";
  p.alias = "Alpha";
  p.order = 3;
  ASSERT_FALSE(SaveProjectConfigFile("alpha", p));
  // Unset optional values are written as null, and the empty demos list is left out.
  EXPECT_EQ(Read("cache/projects/alpha.json"), R"({
    "slug": "alpha",
    "alias": "Alpha",
    "summary": "",
    "icon": "",
    "cover": "",
    "website": "",
    "demo": "",
    "badge": "",
    "badge_color": "",
    "badge_position": "",
    "announcement": "",
    "announcement_enabled": null,
    "order": 3,
    "visible": null
}
)");
  EXPECT_EQ(Mode("cache/projects/alpha.json"), 0644u);
  auto entries = fs::ListDir(dir_.Sub("cache/projects"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries.value.size(), 1u);  // no temporary file left behind

  p.demos = {"https://demo.example"};
  p.visible = false;
  ASSERT_FALSE(SaveProjectOverride("alpha", p));
  auto back = LoadProjectConfigFile("alpha");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->demos, p.demos);
  // A stored false must come back as false and not as unset, which the file keeps apart as null.
  EXPECT_EQ(back->visible, false);
  EXPECT_FALSE(back->announcement_enabled.has_value());
  EXPECT_EQ(SaveProjectConfigFile("../x", p).message(), "invalid project slug");
}

TEST_F(ProjectFiles, LoadingRules) {
  // The byte order mark is skipped, "Alias" matches without regard to case, and the missing slug
  // is taken from the file name.
  Write("cache/projects/bom.json", "\xEF\xBB\xBF{\"Alias\": \"With BOM\"}");
  Write("cache/projects/broken.json", "{");
  Write("cache/projects/Readme.JSON", "{\"alias\": \"never read\"}");
  Write("cache/projects/-bad.json", "{}");
  Write("cache/projects/notes.txt", "{}");
  auto bom = LoadProjectConfigFile("bom");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->alias, "With BOM");
  EXPECT_EQ(bom->slug, "bom");
  EXPECT_FALSE(LoadProjectConfigFile("broken"));
  EXPECT_FALSE(LoadProjectConfigFile("missing"));
  auto all = GetProjectOverrides();
  // One bad file does not spoil the listing. Left out are broken JSON, a slug starting with "-",
  // and names whose ending is not exactly ".json".
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all.count("bom"), 1u);
}

TEST_F(ProjectFiles, Delete) {
  ASSERT_FALSE(SaveProjectConfigFile("alpha", {}));
  EXPECT_FALSE(DeleteProjectOverride("alpha"));
  EXPECT_FALSE(Exists("cache/projects/alpha.json"));
  EXPECT_FALSE(DeleteProjectConfigFile("alpha"));  // missing is no error
  EXPECT_EQ(DeleteProjectConfigFile(".x").message(), "invalid project slug");
}

TEST_F(ProjectFiles, MigrationOnlyWhileNoFileExists) {
  Config cfg = DefaultConfig();
  cfg.document.root = "docs";
  Write("docs/projects.json", R"({"projects": {"legacy": {"alias": "From docs"}}})");

  std::map<std::string, ProjectOverride> none;
  // The map is empty, so the settings come from projects.json under the document root.
  ASSERT_FALSE(EnsureProjectConfigs(&cfg, none));  // falls back on the document root's file
  ASSERT_TRUE(LoadProjectConfigFile("legacy"));
  EXPECT_EQ(LoadProjectConfigFile("legacy")->alias, "From docs");
  EXPECT_TRUE(Exists("docs/projects.json"));  // never removed

  std::map<std::string, ProjectOverride> block = {{"fresh", ProjectOverride{}}};
  ASSERT_FALSE(EnsureProjectConfigs(&cfg, block));
  // The caller's map is emptied even though its entries were not written, so it cannot be used
  // afterwards.
  EXPECT_TRUE(block.empty());
  EXPECT_FALSE(LoadProjectConfigFile("fresh"));  // files exist already: dropped
}

// With neither a map nor a projects.json to read, the call succeeds and leaves no project behind.
TEST_F(ProjectFiles, NothingToMigrateWritesNothing) {
  Config cfg = DefaultConfig();
  std::map<std::string, ProjectOverride> none;
  ASSERT_FALSE(EnsureProjectConfigs(&cfg, none));
  EXPECT_TRUE(GetProjectOverrides().empty());
}

}  // namespace
}  // namespace lm
