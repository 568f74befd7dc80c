/*
 * Builds small document trees on disk, runs the indexer over them and compares its counts with the
 * rows left in the projects, entries, index_jobs and full-text tables. A test writes files through
 * Doc, calls RebuildAll or RebuildProject, then reads the database back through Entries, Project
 * and Count. The long first test is one chain, where later runs depend on files and rows left by
 * earlier ones. The expected numbers follow from the fixture, so a changed fixture file means
 * recounting them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>

#include "config/config.h"
#include "config/project_settings.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "index/index_env.h"
#include "index/indexer.h"

namespace lm {
namespace {

using test::IndexEnv;

// Tests here run against either database, so shared SQL must be valid on both unless a test checks
// mysql() first.
class IndexerTest : public IndexEnv {
 protected:
  // The low limits keep the fixture small: a/b/c/d is exactly four folders below its project, and
  // the 5000-byte file exceeds 4096.
  std::string DocumentBlock() const override {
    return "{\"root\": \"docbase_en\", \"max_depth\": 4, \"max_file_size\": 4096}";
  }

  // Beside the files to index, the tree holds some that must be passed over (wrong extension,
  // leading dot in a file or folder name, five folders deep) and one that must fail for its size.
  // Files passed over appear in none of the counters, not even Skipped.
  void WriteFixture() {
    Doc("atlas/project.md", "---\ntitle: Atlas 项目说明\nsummary: Maps for every team\nwebsite: atlas.example.com\n---\n# Atlas\n");
    Doc("atlas/2024-05-01-v1.9.2.md", "---\ntitle: Atlas v1.9.2\ntags: [fix, maps]\ncategories: bugfix, maps\n---\nFixed the tile cache.\n");
    Doc("atlas/2024-05-01-v1.10.0.md", "# Atlas v1.10.0\n\nNew **renderer** with `gpu` support.\n");
    Doc("atlas/2024-04-01-first.md", "First public release.\n");
    Doc("atlas/notes.txt", "not markdown");
    Doc("atlas/.draft.md", "hidden file");
    Doc("atlas/.hidden/2024-01-01-secret.md", "hidden folder");
    Doc("atlas/a/b/c/d/2024-03-01-deep.md", "at the depth limit");
    Doc("atlas/a/b/c/d/e/2024-03-02-too-deep.md", "one past it");
    Doc("atlas/sub/index.md", "---\ntitle: Sub brief\n---\n");
    Doc("beacon/2024-02-02-init.md", "Beacon starts.\n");
    Doc("beacon/2024-02-03-big.md", std::string(5000, 'x'));
  }

  // Maps rel_path to row for one project. There is no filter on status, so deleted entries are
  // returned too, which the later status checks need.
  std::map<std::string, Row> Entries(const std::string& slug) {
    std::map<std::string, Row> out;
    for (Row& r : Query("SELECT e.* FROM " + p + "entries e JOIN " + p +
                            "projects pr ON pr.id = e.project_id WHERE pr.slug = ?",
                        {slug}))
      out[ToString(r, "rel_path")] = r;
    return out;
  }
  Row Project(const std::string& slug) {
    Rows rows = Query("SELECT * FROM " + p + "projects WHERE slug = ?", {slug});
    return rows.empty() ? Row{} : rows[0];
  }
  int64_t ActiveEntries() { return Count("SELECT COUNT(*) FROM " + p + "entries WHERE status = 1"); }
  // MySQL has no entries_fts table to query, so the count there is a fixed 0.
  int64_t FTSRows() { return mysql() ? 0 : Count("SELECT COUNT(*) FROM " + p + "entries_fts"); }
};

TEST_P(IndexerTest, FullRunsOverTheFixtureTree) {
  WriteFixture();
  // A link to a file outside the document root is never followed.
  dir.Write("outside/2024-06-01-leak.md", "outside secret");
  // Both a linked file and a linked folder are tried. The target has a dated name and the .md
  // extension, so only the rule about links can keep it out of the added files.
  ASSERT_EQ(::symlink(dir.Sub("outside/2024-06-01-leak.md").c_str(), DocPath("atlas/2024-06-01-leak.md").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), DocPath("atlas/outside-dir").c_str()), 0);

  // ---- First run.
  auto run = RebuildAll();
  ASSERT_TRUE(run.ok()) << run.err.message();
  EXPECT_EQ(run.value.Project, "all");
  EXPECT_EQ(run.value.Added, 7);  // atlas: brief, 3 updates, deep, sub/index; beacon: init
  EXPECT_EQ(run.value.Updated, 0);
  EXPECT_EQ(run.value.Errors, 1);  // the oversize file
  EXPECT_EQ(run.value.Message, "Finished with errors: Added 7, updated 0, deleted 0, skipped 0, errors 1");

  auto atlas = Entries("atlas");
  std::set<std::string> rels;
  for (const auto& [rel, row] : atlas) rels.insert(rel);
  EXPECT_EQ(rels, (std::set<std::string>{"2024-04-01-first.md", "2024-05-01-v1.10.0.md", "2024-05-01-v1.9.2.md",
                                         "a/b/c/d/2024-03-01-deep.md", "project.md", "sub/index.md"}));
  const Row& v192 = atlas["2024-05-01-v1.9.2.md"];
  EXPECT_EQ(ToString(v192, "title"), "Atlas v1.9.2");
  EXPECT_EQ(ToString(v192, "url_path"), "atlas/2024-05-01-v1.9.2.md");
  EXPECT_EQ(ToString(v192, "tags"), "fix, maps");
  EXPECT_EQ(ToString(v192, "categories"), "bugfix, maps");
  EXPECT_EQ(ToString(v192, "summary"), "Fixed the tile cache.");
  // The date comes from the file name: 2024-05-01 becomes the integer 20240501.
  EXPECT_EQ(ToInt64(v192, "entry_date"), 20240501);
  EXPECT_EQ(ToString(v192, "entry_type"), "update");
  EXPECT_EQ(ToString(v192, "content_hash").size(), 32u);
  EXPECT_EQ(ToInt64(v192, "status"), 1);
  const Row& v110 = atlas["2024-05-01-v1.10.0.md"];
  // Without front matter the heading gives the title; the plain text keeps the heading's words but
  // loses the Markdown marks.
  EXPECT_EQ(ToString(v110, "title"), "Atlas v1.10.0");
  EXPECT_EQ(ToString(v110, "content_text"), "Atlas v1.10.0 New renderer with gpu support.");
  EXPECT_EQ(ToString(atlas["sub/index.md"], "entry_type"), "project");
  EXPECT_EQ(ToString(atlas["project.md"], "entry_type"), "project");

  Row atlas_row = Project("atlas");
  EXPECT_EQ(ToString(atlas_row, "alias"), "Atlas");
  EXPECT_EQ(ToString(atlas_row, "summary"), "Maps for every team");
  EXPECT_EQ(ToString(atlas_row, "website"), "https://atlas.example.com");
  EXPECT_EQ(ToString(atlas_row, "icon"), "bx bx-code-alt");
  // Six entries are active, but the two of type project are not counted. An index.md in a
  // subfolder has that type as well, so 6 - 2 = 4.
  EXPECT_EQ(ToInt64(atlas_row, "entry_count"), 4);
  EXPECT_EQ(ToInt64(atlas_row, "last_entry_at"), 20240501);
  EXPECT_EQ(ToString(atlas_row, "index_status"), "idle");
  EXPECT_EQ(ToInt64(atlas_row, "visible"), 1);
  EXPECT_GT(ToInt64(atlas_row, "last_indexed_at"), 0);
  Row beacon_row = Project("beacon");
  // One oversize file puts the whole project in error, although its other file was indexed.
  EXPECT_EQ(ToString(beacon_row, "index_status"), "error");
  EXPECT_EQ(ToString(beacon_row, "alias"), "beacon");
  EXPECT_EQ(ToString(beacon_row, "summary"), "");

  Rows jobs = Query("SELECT * FROM " + p + "index_jobs ORDER BY id");
  // The full run writes a job row per project and none for itself. Their added counts make up the
  // run's total: 6 from atlas and 1 from beacon.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(ToString(jobs[0], "project_slug"), "atlas");
  EXPECT_EQ(ToString(jobs[0], "scope"), "single");
  EXPECT_EQ(ToString(jobs[0], "status"), "done");
  EXPECT_EQ(ToInt64(jobs[0], "added"), 6);
  EXPECT_GT(ToInt64(jobs[0], "finished_at"), 0);
  EXPECT_EQ(ToString(jobs[0], "message"), "Added 6, updated 0, deleted 0, skipped 0, errors 0");
  EXPECT_EQ(ToString(jobs[1], "status"), "error");
  EXPECT_EQ(ToInt64(jobs[1], "errors"), 1);

  // The settings file the sync wrote.
  auto settings = json::Parse(dir.Read("cache/projects/atlas.json"));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings.value["slug"], "atlas");
  EXPECT_EQ(settings.value["alias"], "Atlas");
  EXPECT_EQ(settings.value["summary"], "Maps for every team");
  EXPECT_EQ(settings.value["icon"], "bx bx-code-alt");
  EXPECT_EQ(settings.value["badge_position"], "top-left");
  EXPECT_EQ(settings.value["order"], 100);
  EXPECT_EQ(settings.value["visible"], true);
  EXPECT_EQ(settings.value["website"], "https://atlas.example.com");

  if (!mysql()) {
    // One full-text row per active entry, its rowid the entry's id; the
    // project's slug and alias are searchable through the tags.
    EXPECT_EQ(FTSRows(), ActiveEntries());
    // Joining on rowid and comparing entry_id catches rows that are right in number but belong to
    // the wrong entry.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + p + "entries_fts f JOIN " + p +
                    "entries e ON e.id = f.rowid WHERE f.entry_id = e.id AND e.status = 1"),
              ActiveEntries());
    // The entry's own tags come first, then the slug, then the alias: "fix, maps", "atlas",
    // "Atlas".
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + p + "entries_fts WHERE rowid = ? AND tags = 'fix, maps atlas Atlas'",
                    {ToInt64(v192, "id")}),
              1);
  } else {
    EXPECT_FALSE(Query("SHOW TABLES LIKE '" + p + "entries_fts'").size() > 0);
  }

  // ---- Second run, nothing changed: every file skipped, no entry written.
  const int64_t max_updated = Count("SELECT MAX(updated_at) FROM " + p + "entries");
  Doc("beacon/2024-02-03-big.md", "now small enough");
  // Beacon is brought up to date alone, so that the full run below finds nothing to do. Its new
  // row is written after max_updated was read, hence the exclusion by rel_path further down.
  ASSERT_TRUE(RebuildProject("beacon").ok());  // beacon gets its second entry
  // Lets the clock move on: an entry rewritten by the next run then shows a later updated_at,
  // where an equal one would slip through the check.
  sleep(1);
  run = RebuildAll();
  ASSERT_TRUE(run.ok());
  // Six files from atlas and two from beacon.
  EXPECT_EQ(run.value.Skipped, 8);
  EXPECT_EQ(run.value.Added + run.value.Updated + run.value.Deleted + run.value.Errors, 0);
  EXPECT_LE(Count("SELECT MAX(updated_at) FROM " + p + "entries WHERE rel_path <> '2024-02-03-big.md'"), max_updated);
  EXPECT_EQ(ToString(Project("beacon"), "index_status"), "idle");
  Rows last_jobs = Query("SELECT status, message FROM " + p + "index_jobs ORDER BY id DESC LIMIT 2");
  for (const Row& j : last_jobs) EXPECT_EQ(ToString(j, "status"), "done");

  // ---- Rename, change, too deep, delete a project.
  ASSERT_EQ(::rename(DocPath("atlas/2024-04-01-first.md").c_str(), DocPath("atlas/2024-04-01-renamed.md").c_str()), 0);
  Doc("atlas/2024-05-01-v1.9.2.md", "---\ntitle: Atlas v1.9.2\n---\nFixed the tile cache twice.\n");
  // Renaming d to x and moving the file into x/e puts it five folders down (a/b/c/x/e), past
  // max_depth 4. The old path is gone and the new one is not indexed, so the file counts as
  // deleted and not as added.
  ASSERT_EQ(::rename(DocPath("atlas/a/b/c/d").c_str(), DocPath("atlas/a/b/c/x").c_str()), 0);
  ::system(("mkdir -p '" + DocPath("atlas/a/b/c/x/e") + "' && mv '" + DocPath("atlas/a/b/c/x/2024-03-01-deep.md") +
            "' '" + DocPath("atlas/a/b/c/x/e/") + "'")
               .c_str());
  ::system(("rm -rf '" + DocPath("beacon") + "'").c_str());
  run = RebuildAll();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value.Added, 1);    // the renamed file
  EXPECT_EQ(run.value.Updated, 1);  // the changed one
  EXPECT_EQ(run.value.Deleted, 4);  // old name, the now too deep file, beacon's two entries
  atlas = Entries("atlas");
  // A deletion keeps the row and sets its status to 0. A rename is seen as a deletion plus an
  // addition, so both names have a row.
  EXPECT_EQ(ToInt64(atlas["2024-04-01-first.md"], "status"), 0);
  EXPECT_EQ(ToInt64(atlas["2024-04-01-renamed.md"], "status"), 1);
  EXPECT_EQ(ToInt64(atlas["a/b/c/d/2024-03-01-deep.md"], "status"), 0);
  EXPECT_EQ(ToString(atlas["2024-05-01-v1.9.2.md"], "summary"), "Fixed the tile cache twice.");
  beacon_row = Project("beacon");
  EXPECT_EQ(ToInt64(beacon_row, "visible"), 0);
  EXPECT_EQ(ToInt64(beacon_row, "entry_count"), 0);
  EXPECT_EQ(ToString(beacon_row, "index_status"), "missing");
  for (const auto& [rel, row] : Entries("beacon")) EXPECT_EQ(ToInt64(row, "status"), 0) << rel;
  EXPECT_EQ(FTSRows(), mysql() ? 0 : ActiveEntries());
  // Four before, less the file that went too deep; the rename takes one out and puts one in.
  EXPECT_EQ(ToInt64(Project("atlas"), "entry_count"), 3);

  // A second run leaves the hidden project alone and does not count it.
  run = RebuildAll();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value.Deleted, 0);

  // The folder comes back: its unchanged entries are active again.
  Doc("beacon/2024-02-02-init.md", "Beacon starts.\n");
  run = RebuildAll();
  ASSERT_TRUE(run.ok());
  // The content is the same as before, but the row was inactive, so the file counts as updated and
  // not as skipped or added.
  EXPECT_EQ(run.value.Updated, 1);
  EXPECT_EQ(ToInt64(Entries("beacon")["2024-02-02-init.md"], "status"), 1);
  EXPECT_EQ(ToInt64(Project("beacon"), "visible"), 1);
}

TEST_P(IndexerTest, RefusalsAndMissingFolders) {
  // Blank names, dots and names with a separator of either kind get their own message, different
  // from the one for a well-formed name without a folder.
  for (const char* bad : {"../x", "a/b", ".", "", "  ", "a\\b"}) {
    auto r = RebuildProject(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.err.message(), "invalid project: " + Trim(bad));
  }
  auto missing = RebuildProject("nothing-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.message(), "project not found: nothing-here");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + p + "projects"), 0);

  // An empty (or missing) document root: a run with nothing to do.
  auto run = RebuildAll();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value.Added + run.value.Errors + run.value.Deleted, 0);
  EXPECT_EQ(run.value.Message, "Added 0, updated 0, deleted 0, skipped 0, errors 0");
}

// A pass whose commit fails reports, in its result and its rows, only
// what the database kept: nothing of the pass.
TEST_P(IndexerTest, FailedCommitReportsWhatWasKept) {
  Doc("quiet/2024-01-01-a.md", "one");
  Doc("quiet/2024-01-02-b.md", "two");
  ASSERT_TRUE(RebuildProject("quiet").ok());
  Doc("quiet/2024-01-01-a.md", "one, changed");
  Doc("quiet/2024-01-03-c.md", "three");
  ASSERT_EQ(::unlink(DocPath("quiet/2024-01-02-b.md").c_str()), 0);
  // The pass has one changed, one new and one removed file, so reporting its plan would give 1, 1,
  // 1. The failure is armed after the first rebuild, whose commit has to succeed.
  FailNextEntryCommitForTest("quiet");
  auto run = RebuildProject("quiet");
  // A lost commit does not fail the call; it shows as one error in the counts.
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value.Added, 0);
  EXPECT_EQ(run.value.Updated, 0);
  EXPECT_EQ(run.value.Deleted, 0);
  EXPECT_EQ(run.value.Errors, 1);
  EXPECT_EQ(run.value.Message, "Finished with errors: Added 0, updated 0, deleted 0, skipped 0, errors 1");
  // With nothing committed, the two active entries are still a and b, though b's file is gone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + p + "entries WHERE status = 1"), 2);
  Row project = Project("quiet");
  EXPECT_EQ(ToInt64(project, "entry_count"), 2);
  EXPECT_EQ(ToString(project, "index_status"), "error");
  Rows jobs = Query("SELECT added, updated, deleted, errors, message FROM " + p + "index_jobs ORDER BY id DESC");
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(ToInt64(jobs[0], "added"), 0);
  EXPECT_EQ(ToInt64(jobs[0], "deleted"), 0);
  EXPECT_EQ(ToString(jobs[0], "message"), run.value.Message);
  // The next pass does the work.
  auto again = RebuildProject("quiet");
  ASSERT_TRUE(again.ok());
  // The files still differ from the rows in the same three ways, and the armed failure applied to
  // one commit only.
  EXPECT_EQ(again.value.Added, 1);
  EXPECT_EQ(again.value.Updated, 1);
  EXPECT_EQ(again.value.Deleted, 1);
}

TEST_P(IndexerTest, HiddenSettingsAndBriefSummary) {
  Doc("quiet/README.md", "# Quiet tool\n\nA tool that says little.\n");
  Doc("quiet/2024-01-01-a.md", "one");
  ProjectOverride o;
  o.visible = false;
  o.badge = "NEW";
  o.badge_color = "green";
  o.badge_position = "BR";
  // A true result would mean an error. The settings are saved before the first pass, which merges
  // them into the project row.
  ASSERT_FALSE(SaveProjectConfigFile("quiet", o));
  ASSERT_TRUE(RebuildProject("quiet").ok());
  Row row = Project("quiet");
  EXPECT_EQ(ToInt64(row, "visible"), 0);
  EXPECT_EQ(ToString(row, "alias"), "Quiet tool");
  // No summary in the settings or the brief's front matter: the brief's own.
  EXPECT_EQ(ToString(row, "summary"), "Quiet tool A tool that says little.");
  EXPECT_EQ(ToString(row, "badge"), "NEW");
  EXPECT_EQ(ToString(row, "badge_position"), "bottom-right");
  // The back office's entry badges survive a reindex.
  ASSERT_TRUE(db->Exec("UPDATE " + p + "entries SET badge = 'HOT', badge_color = 'red'").ok());
  // Changing one file has its row rewritten while the README's is skipped; the badge must hold
  // both ways, hence 2.
  Doc("quiet/2024-01-01-a.md", "one, changed");
  ASSERT_TRUE(RebuildProject("quiet").ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + p + "entries WHERE badge = 'HOT'"), 2);
}

// Names that differ only in case and texts longer than their MySQL
// columns: both databases keep every project and entry, and the same ones.
TEST_P(IndexerTest, CaseAndLengthKeepEveryEntry) {
  std::string title, brief;
  for (int i = 0; i < 600; ++i) title += i % 2 ? "标" : "t";  // mixed widths: the cut must keep whole characters
  // The é takes two bytes in UTF-8, so a cut after 255 bytes would keep only 127 whole characters
  // instead of 255.
  for (int i = 0; i < 300; ++i) brief += "é";
  Doc("Zeta/2024-01-01-a.md", "upper case folder");
  Doc("zeta/2024-01-01-a.md", "lower case folder");
  Doc("notes/Note.md", "---\ntitle: Upper\n---\nupper case file");
  Doc("notes/note.md", "---\ntitle: Lower\n---\nlower case file");
  Doc("long/2024-01-03-long.md", "---\ntitle: " + title + "\n---\nbody");
  Doc("brief/project.md", "---\ntitle: " + brief + "\n---\nbody");
  // The second round must match the six files to their stored rows. If Note.md and note.md shared
  // a row, the counts would not be six added first and then none added or deleted.
  for (int run = 0; run < 2; ++run) {
    auto r = RebuildAll();
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.Errors, 0) << r.value.Message;
    EXPECT_EQ(r.value.Added, run == 0 ? 6 : 0) << r.value.Message;
    EXPECT_EQ(r.value.Deleted, 0) << r.value.Message;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + p + "projects"), 5);
  EXPECT_EQ(ActiveEntries(), 6);
  // Both projects hold the same rel_path, so url_path is what shows that their entries were not
  // mixed up.
  EXPECT_EQ(ToString(Entries("Zeta")["2024-01-01-a.md"], "url_path"), "Zeta/2024-01-01-a.md");
  EXPECT_EQ(ToString(Entries("zeta")["2024-01-01-a.md"], "url_path"), "zeta/2024-01-01-a.md");
  auto notes = Entries("notes");
  EXPECT_EQ(ToString(notes["Note.md"], "title"), "Upper");
  EXPECT_EQ(ToString(notes["note.md"], "title"), "Lower");
  std::string stored = ToString(Entries("long")["2024-01-03-long.md"], "title");
  EXPECT_EQ(utf8::CountCodePoints(stored), 512u);
  EXPECT_TRUE(utf8::Valid(stored));
  EXPECT_TRUE(StartsWith(title, stored));
  std::string alias = ToString(Project("brief"), "alias");
  EXPECT_EQ(utf8::CountCodePoints(alias), 255u);
  EXPECT_TRUE(StartsWith(brief, alias));
}

TEST_P(IndexerTest, FullTextRowsAreRepaired) {
  if (mysql()) GTEST_SKIP() << "the full-text table is SQLite's";
  Doc("atlas/2024-05-01-a.md", "alpha");
  Doc("atlas/2024-05-02-b.md", "beta");
  ASSERT_TRUE(RebuildAll().ok());
  // As after a move from MySQL: entries without their full-text rows, and a
  // stale row of an inactive entry.
  ASSERT_FALSE(db->Exec("DELETE FROM " + p + "entries_fts"));
  // With the table emptied, b is made inactive and then given the only row. The table is now wrong
  // both ways: a is missing and b is present.
  ASSERT_FALSE(db->Exec("UPDATE " + p + "entries SET status = 0 WHERE rel_path = '2024-05-02-b.md'"));
  ASSERT_FALSE(db->Exec("INSERT INTO " + p + "entries_fts (rowid, entry_id, title, summary, content_text, tags) "
                        "SELECT id, id, title, summary, content_text, tags FROM " + p +
                        "entries WHERE rel_path = '2024-05-02-b.md'"));
  ::unlink(DocPath("atlas/2024-05-02-b.md").c_str());
  auto run = RebuildAll();
  ASSERT_TRUE(run.ok());
  // Entry a is unchanged and skipped, so its full-text row has to come back without the entry
  // being written.
  EXPECT_EQ(run.value.Skipped, 1);
  EXPECT_EQ(FTSRows(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + p + "entries_fts f JOIN " + p +
                  "entries e ON e.id = f.rowid WHERE e.rel_path = '2024-05-01-a.md' AND f.tags = 'atlas'"),
            1);
}

// TEST_P only defines the cases; without an instantiation none of them would run.
LM_INDEX_SUITE(IndexerTest);

}  // namespace
}  // namespace lm
