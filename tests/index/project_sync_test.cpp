/*
 * Checks how a project's brief files and its stored settings are merged during a reindex. Alias,
 * summary and links are read from the brief's front matter or heading, stored values take
 * precedence, and the result is written to cache/projects as JSON. The file tests run inside a
 * temporary working directory, because that path is relative.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "index/doc_files.h"
#include "index/project_sync.h"
#include "support/testenv.h"

namespace lm {
namespace {

// Descriptive endings and bracketed notes, in ASCII or full-width brackets, are cut from a title,
// and so are dashes, bars and dots around it. A hyphen inside the name stays, as in A-B.
TEST(ProjectSync, CleanDisplayAlias) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Atlas 项目说明", "Atlas"}, {"Atlas（内测）", "Atlas"}, {"— Atlas |", "Atlas"},
               {"Atlas (beta)", "Atlas"},   {"Atlas立项", "Atlas"},     {"  ", ""},
               {"·Atlas·", "Atlas"},        {"A-B", "A-B"}};
  for (const auto& c : cases) EXPECT_EQ(cleanProjectDisplayAlias(c.in), c.out) << c.in;
  EXPECT_TRUE(projectAliasNeedsMetaFill("", "atlas"));
  // An alias that only repeats the slug, apart from case and outer spaces, counts as not set.
  EXPECT_TRUE(projectAliasNeedsMetaFill(" ATLAS ", "atlas"));
  EXPECT_FALSE(projectAliasNeedsMetaFill("Atlas Suite", "atlas"));
  EXPECT_FALSE(projectAliasNeedsMetaFill("x", ""));
}

class ProjectSyncFiles : public testing::Test {
 protected:
  void SetUp() override { cd = std::make_unique<test::ScopedChdir>(dir.path()); }
  // Resolved at each call, since the tests create docs only after SetUp has run.
  std::string Root() const { return RealPathOf(dir.Sub("docs")); }
  test::TempDir dir;
  // Declared after dir and so destroyed before it, while the folder still exists.
  std::unique_ptr<test::ScopedChdir> cd;
};

TEST_F(ProjectSyncFiles, FirstPassWritesTheFileFromTheBrief) {
  dir.Write("docs/atlas/project.md", "---\ntitle: Atlas 项目说明\nsummary: Maps for all\nwebsite: atlas.example.com\n---\nbody");
  dir.Write("docs/atlas/README.md", "---\ndemo: https://demo.example.com | demo2.example.com\n---\n");
  // Values are gathered across both briefs: project.md gives the alias, summary and website, and
  // README.md adds the demos that project.md lacks. With nothing stored, icon, badge position,
  // order and visibility take their defaults.
  ProjectOverride merged = syncProjectCacheOnReindex("atlas", dir.Sub("docs/atlas"), Root());
  EXPECT_EQ(merged.alias, "Atlas");
  EXPECT_EQ(merged.summary, "Maps for all");
  EXPECT_EQ(merged.icon, "bx bx-code-alt");
  EXPECT_EQ(merged.badge_position, "top-left");
  EXPECT_EQ(merged.order, 100);
  EXPECT_EQ(merged.visible, std::optional<bool>(true));
  EXPECT_EQ(merged.website, "https://atlas.example.com");
  EXPECT_EQ(merged.demos, (std::vector<std::string>{"https://demo.example.com", "https://demo2.example.com"}));
  // The single demo field repeats the first item of the list.
  EXPECT_EQ(merged.demo, "https://demo.example.com");

  auto file = json::Parse(dir.Read("cache/projects/atlas.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value["slug"], "atlas");
  EXPECT_EQ(file.value["alias"], "Atlas");
  EXPECT_EQ(file.value["visible"], true);
  EXPECT_EQ(file.value["order"], 100);
  EXPECT_EQ(file.value["website"], "https://atlas.example.com");
  EXPECT_NE(dir.Read("cache/projects/atlas.json").find("\n    \"alias\""), std::string::npos);  // four-space indent
}

TEST_F(ProjectSyncFiles, StoredValuesWin) {
  dir.Write("docs/atlas/project.md", "---\ntitle: Brief Name\nsummary: Brief summary\nwebsite: brief.example.com\n---\n");
  ProjectOverride stored;
  stored.alias = "ATLAS";  // only repeats the slug: the brief's alias replaces it
  stored.summary = "Mine";
  stored.icon = "bx bx-map";
  stored.badge_position = "br";
  stored.order = 7;
  stored.visible = false;
  stored.website = "https://mine.example.com";
  ProjectOverride merged = mergeProjectOverrideOnReindex("atlas", dir.Sub("docs/atlas"), Root(), stored);
  EXPECT_EQ(merged.alias, "Brief Name");
  EXPECT_EQ(merged.summary, "Mine");
  EXPECT_EQ(merged.icon, "bx bx-map");
  // The merge keeps the short form as written and does not expand it to bottom-right.
  EXPECT_EQ(merged.badge_position, "br");
  EXPECT_EQ(merged.order, 7);
  EXPECT_EQ(merged.visible, std::optional<bool>(false));
  EXPECT_EQ(merged.website, "https://mine.example.com");

  // Without a brief alias, an alias equal to the slug stays as written.
  dir.Write("docs/plain/index.md", "no heading here");
  stored.alias = "PLAIN";
  EXPECT_EQ(mergeProjectOverrideOnReindex("plain", dir.Sub("docs/plain"), Root(), stored).alias, "PLAIN");
}

TEST_F(ProjectSyncFiles, HeadingAliasAndBriefLinksOutsideTheRootIgnored) {
  // The heading is found although it is not the first line, and "(beta)" is cut from it.
  dir.Write("docs/atlas/README.md", "Intro\n# Atlas (beta)\n");
  auto [alias, summary] = readProjectMetaDisplay(dir.Sub("docs/atlas"), Root());
  EXPECT_EQ(alias, "Atlas");
  // Body text is not taken as a summary at this stage.
  EXPECT_EQ(summary, "");

  dir.Write("outside/secret.md", "---\ntitle: Secret\n---\n");
  // Writing any file creates the folder that the link below needs.
  dir.Write("docs/linked/.keep", "");
  ASSERT_EQ(::symlink(dir.Sub("outside/secret.md").c_str(), dir.Sub("docs/linked/project.md").c_str()), 0);
  // The link sits inside the root but its target does not, so the title Secret must not become the
  // alias.
  EXPECT_EQ(readProjectMetaDisplay(dir.Sub("docs/linked"), Root()).first, "");
}

}  // namespace
}  // namespace lm
