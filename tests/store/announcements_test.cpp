/*
 * Runs the announcement store against SQLite and MySQL: saving with validation and cleanup,
 * publishing, the public, admin and navigation lists, and deletion. Each parameterized test gets
 * its table from SetUp, saves mostly through the Save helper and reads the result back through the
 * store's getters and lists. Some rows are then changed by plain SQL to reach states that saving
 * would not give, such as a blank title. The navigation list is kept between reads, so once it has
 * been read such a change must be followed by InvalidateAnnouncementsNav. The last test needs no
 * database.
 */
#include <gtest/gtest.h>

#include "core/timeutil.h"
#include "render/page_model.h"
#include "store/announcements.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/site_env.h"

namespace lm {
namespace {

using test::SiteEnv;

class Announcements : public SiteEnv, public ::testing::WithParamInterface<DBKind> {
 protected:
  void SetUp() override {
    SiteEnv::SetUp();
    InitLanguages();
    // The process id keeps test processes that share the MariaDB database off one another's table.
    std::string prefix = "ann" + std::to_string(::getpid()) + "_";
    if (GetParam() == DBKind::kSQLite) {
      auto db = OpenSQLiteAt(prefix, dir_.Sub("data/test.db"));
      ASSERT_TRUE(db.ok()) << db.err.message();
      db_ = db.value;
    } else {
      auto ep = test::TestMySQL();
      // The skip returns from SetUp with db_ still null, and TearDown runs all the same, which is
      // why it checks db_ before each use.
      if (!ep) GTEST_SKIP() << "no MariaDB server for the tests";
      auto db = OpenMySQLEndpoint(prefix, ep->host, ep->port, ep->user, ep->password, "lm_test_render", "utf8mb4", "",
                                  4, 2);
      ASSERT_TRUE(db.ok()) << db.err.message();
      db_ = db.value;
      db_->Exec("DROP TABLE IF EXISTS " + prefix + "announcements");
    }
    ASSERT_FALSE(EnsureAnnouncementsTable(db_, db_->Prefix()));
  }
  void TearDown() override {
    if (db_ && GetParam() == DBKind::kMySQL) db_->Exec("DROP TABLE IF EXISTS " + db_->Prefix() + "announcements");
    if (db_) db_->Close();
    SiteEnv::TearDown();
  }
  // Saves as user 7 and returns the row's id; id 0 makes a new row. A failure is reported without
  // ending the test, since ASSERT cannot be used in a function that returns a value.
  int64_t Save(int64_t id, AnnouncementInput in) {
    auto r = SaveAnnouncementAdmin(db_, id, 7, "en", in);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
  DatabasePtr db_;
};

TEST_P(Announcements, SaveValidatesAndCleans) {
  struct Case {
    const char* name;
    AnnouncementInput in;
    const char* err;
  } cases[] = {
      {"markup-only title", {false, "", 0, 1, "<b></b>", "<p>x</p>"}, "Please enter a title."},
      {"empty paragraphs", {false, "", 0, 1, "T", "<p></p><p> </p>"}, "Please write the announcement text."},
      {"only removed markup", {false, "", 0, 1, "T", "<script>x()</script>"}, "Please write the announcement text."},
      {"too long", {false, "", 0, 1, "T", "<p>" + std::string(200001, 'x') + "</p>"}, "The announcement text is too long."},
  };
  // Title and body are judged after cleaning: a bold tag around nothing leaves no title, and a
  // body that is only a script counts as empty.
  for (const auto& c : cases) EXPECT_EQ(SaveAnnouncementAdmin(db_, 0, 1, "en", c.in).err.message(), c.err) << c.name;

  int64_t id = Save(0, {true, "#ABC", 3, 1, " <i>Fish</i> &amp; <b>chips</b> " + std::string(250, 'x'),
                        "<p onclick=\"x()\">Hello</p>"});
  auto row = GetAnnouncementAdmin(db_, id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value.Title.substr(0, 13), "Fish & chips ");
  // Cleaning leaves 13 characters of text and 250 letters, 263 in all, and the title is cut to
  // 200.
  EXPECT_EQ(row.value.Title.size(), 200u);
  EXPECT_EQ(row.value.Body, "<p>Hello</p>");
  EXPECT_EQ(row.value.NavTextColor, "#abc");
  EXPECT_EQ(row.value.CreatedBy, 7);
  Save(id, {true, "red", 3, 1, "T", "<p>b</p>"});
  // A colour that is not accepted clears the stored #abc instead of keeping it.
  EXPECT_EQ(GetAnnouncementAdmin(db_, id).value.NavTextColor, "");
}

TEST_P(Announcements, PublishingAndLists) {
  int64_t draft = Save(0, {true, "", 1, 0, "Draft", "<p>d</p>"});
  EXPECT_EQ(GetAnnouncementAdmin(db_, draft).value.PublishedAt, 0);
  EXPECT_EQ(GetAnnouncementPublic(db_, draft).err.message(), "not found");
  Save(draft, {true, "", 1, 1, "Draft", "<p>d</p>"});
  int64_t first = GetAnnouncementAdmin(db_, draft).value.PublishedAt;
  EXPECT_GE(first, timeutil::NowUnix() - 5);
  // With the date moved back to 1000, a fresh timestamp from the next publication could not be
  // mistaken for the kept one.
  db_->Exec("UPDATE " + db_->Prefix() + "announcements SET published_at = 1000 WHERE id = ?", {draft});
  Save(draft, {true, "", 1, 0, "Draft", "<p>d</p>"});
  Save(draft, {true, "", 1, 1, "Draft", "<p>d</p>"});
  EXPECT_EQ(GetAnnouncementAdmin(db_, draft).value.PublishedAt, 1000);  // the first publication stays

  int64_t b = Save(0, {true, "#123456", 0, 1, "Second", "<p>s</p>"});
  int64_t c = Save(0, {false, "", 5, 1, "Not in nav", "<p>n</p>"});
  // Saving refuses a blank title, so SQL sets it. This row stays out of the navigation by its flag
  // anyway; d below is left out for its title alone.
  db_->Exec("UPDATE " + db_->Prefix() + "announcements SET title = '  ' WHERE id = ?", {c});
  int64_t d = Save(0, {true, "", 9, 1, "Blank later", "<p>x</p>"});
  db_->Exec("UPDATE " + db_->Prefix() + "announcements SET title = ' ' WHERE id = ?", {d});

  // A limit of 0 does not mean an empty list. This is the test's first navigation read, so the
  // direct updates above need no invalidation.
  auto nav = ListAnnouncementsNav(db_, 0);
  ASSERT_TRUE(nav.ok()) << nav.err.message();
  ASSERT_EQ(nav.value.size(), 2u);  // sort order, blank titles skipped, not-in-nav left out
  EXPECT_EQ(nav.value[0].ID, b);
  EXPECT_EQ(nav.value[0].NavTextColor, "#123456");
  EXPECT_EQ(nav.value[1].ID, draft);

  // Paging out of range is accepted: page -3 with size 500 gives all four published rows,
  // including the two with blank titles.
  auto pub = ListAnnouncementsPublic(db_, -3, 500);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub.value.total, 4);
  ASSERT_EQ(pub.value.items.size(), 4u);
  EXPECT_EQ(pub.value.items.back().ID, draft);  // published_at 1000: the oldest
  EXPECT_EQ(ListAnnouncementsPublic(db_, 2, 3).value.items.size(), 1u);
  auto admin = ListAnnouncementsAdmin(db_, 1, 0);
  EXPECT_EQ(admin.value.total, 4);
  EXPECT_EQ(admin.value.items.front().ID, d);

  auto detail = GetAnnouncementPublic(db_, b);
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(detail.value.Body, "<p>s</p>");
  EXPECT_EQ(GetAnnouncementPublic(db_, 0).err.message(), "invalid id");
  ASSERT_FALSE(DeleteAnnouncementAdmin(db_, b));
  // Deleting a row that is already gone is no error, whereas saving to its id is.
  ASSERT_FALSE(DeleteAnnouncementAdmin(db_, b));
  EXPECT_EQ(GetAnnouncementAdmin(db_, b).err.message(), "not found");
  EXPECT_EQ(SaveAnnouncementAdmin(db_, b, 1, "en", {false, "", 0, 1, "T", "<p>x</p>"}).err.message(), "not found");
}

// The kept navigation list follows every save and delete, and the page
// model shows what the list shows.
TEST_P(Announcements, NavListFollowsEdits) {
  auto titles = [&] {
    std::string out;
    for (int pass = 0; pass < 2; ++pass) {  // the second read comes from what the first kept
      auto nav = ListAnnouncementsNav(db_, 8);
      EXPECT_TRUE(nav.ok()) << nav.err.message();
      std::string got;
      for (const auto& a : nav.value) got += (got.empty() ? "" : ",") + a.Title;
      if (pass == 1) {
        EXPECT_EQ(got, out) << "second read";
      }
      out = got;
    }
    return out;
  };
  EXPECT_EQ(titles(), "");
  int64_t a = Save(0, {true, "", 2, 1, "Alpha", "<p>a</p>"});
  EXPECT_EQ(titles(), "Alpha");
  int64_t b = Save(0, {true, "", 1, 1, "Beta", "<p>b</p>"});
  struct Step {
    const char* what;
    int64_t id;
    AnnouncementInput in;
    const char* want;
  } steps[] = {
      {"second one sorts first", 0, {}, "Beta,Alpha"},
      {"title edited", a, {true, "", 2, 1, "Alpha 2", "<p>a</p>"}, "Beta,Alpha 2"},
      {"order changed", b, {true, "", 3, 1, "Beta", "<p>b</p>"}, "Alpha 2,Beta"},
      {"left the navigation", a, {false, "", 2, 1, "Alpha 2", "<p>a</p>"}, "Beta"},
      {"back as a draft", a, {true, "", 2, 0, "Alpha 2", "<p>a</p>"}, "Beta"},
      {"published again", a, {true, "", 2, 1, "Alpha 3", "<p>a</p>"}, "Alpha 3,Beta"},
  };
  for (const auto& s : steps) {
    // The first step saves nothing, as Beta is already stored: the steps use both ids, so both
    // rows must exist before the table is built.
    if (s.id > 0) Save(s.id, s.in);
    EXPECT_EQ(titles(), s.want) << s.what;
  }
  ASSERT_FALSE(DeleteAnnouncementAdmin(db_, b));
  EXPECT_EQ(titles(), "Alpha 3");
  // This bypasses the store's save, so the kept list could still say Alpha 3 without the call
  // below.
  db_->Exec("UPDATE " + db_->Prefix() + "announcements SET title = 'Direct' WHERE id = ?", {a});
  InvalidateAnnouncementsNav();
  EXPECT_EQ(titles(), "Direct");
}

// With a null handle the lists succeed and come back empty, while reading or deleting a single row
// reports an error.
TEST_P(Announcements, NoDatabase) {
  DatabasePtr none;
  EXPECT_TRUE(ListAnnouncementsNav(none, 8).ok());
  EXPECT_EQ(ListAnnouncementsPublic(none, 1, 20).value.total, 0);
  EXPECT_TRUE(ListAnnouncementsAdmin(none, 1, 20).ok());
  EXPECT_EQ(GetAnnouncementPublic(none, 1).err.message(), "database unavailable");
  EXPECT_EQ(DeleteAnnouncementAdmin(none, 1).message(), "database unavailable");
  EXPECT_TRUE(BaseTemplateData().NavPublicAnnouncements.empty());
}

INSTANTIATE_TEST_SUITE_P(Both, Announcements, ::testing::Values(DBKind::kSQLite, DBKind::kMySQL),
                         [](const auto& info) { return info.param == DBKind::kSQLite ? "SQLite" : "MySQL"; });

TEST(AnnouncementText, TitleAndColour) {
  EXPECT_EQ(sanitizeAnnouncementTitle(" <b>Tom</b> &amp; <i>Jerry</i> &lt;3 "), "Tom & Jerry <3");
  EXPECT_EQ(NormalizeNavTextColor(" #ABC "), "#abc");
  EXPECT_EQ(NormalizeNavTextColor("#abcd"), "");
  EXPECT_EQ(NormalizeNavTextColor("red"), "");
}

}  // namespace
}  // namespace lm
