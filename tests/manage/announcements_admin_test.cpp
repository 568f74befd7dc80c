// The announcements editor over the running server: form posts that
// redirect with a notice, the JSON form for scripts, the store's rules and
// the permissions of reading and writing.
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "http/url.h"
#include "manage/site_admin_env.h"
#include "support/site.h"

namespace lm::test {
namespace {

class AnnouncementsAdmin : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // The base set-up can end without a site, and signing in needs a running server.
    if (!site) return;
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  // A form post; `json` asks for the JSON answer.
  HttpReply Form(const CookieJar& jar, const std::vector<std::pair<std::string, std::string>>& fields, bool json = false) {
    std::string body;
    // Only values are escaped, so field names must be plain text that needs no escaping.
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + k + "=" + http::QueryEscape(v);
    HttpCall c;
    c.method = "POST";
    c.path = "/admin/announcements";
    c.content_type = "application/x-www-form-urlencoded";
    c.body = body;
    c.headers = jar.Headers();
    // Without this header the same post is answered by a redirect or by the form page.
    if (json) c.headers.push_back({"Accept", "application/json"});
    return Http(port(), c);
  }
  // A missing row and a failed query both come back as an empty Row, so the caller cannot tell
  // them apart.
  Row Stored(int64_t id) {
    auto row = site->db()->GetRowPrepared("SELECT * FROM lm_announcements WHERE id = ?", {id});
    return row.value ? *row.value : Row{};
  }
  // MAX over an empty table is NULL, which becomes 0, so the tests read 0 as "no announcements". A
  // failed query gives 0 too. After a save, the highest id is the row just made, as nothing else
  // writes here.
  int64_t Newest() {
    auto v = site->db()->GetOnePrepared("SELECT MAX(id) FROM lm_announcements");
    return v.value ? ToInt64(*v.value) : 0;
  }
  CookieJar root;
};

TEST_P(AnnouncementsAdmin, FormPostsRedirect) {
  // Several fields are stored in another form than sent: the title is trimmed, the colour turns to
  // lower case, and the sort order "x", not being a number, becomes 0.
  HttpReply created = Form(root, {{"action", "save"}, {"id", "0"}, {"title", " Maintenance "}, {"body", "<p>Tonight.</p>"},
                                  {"status", "0"}, {"show_in_nav", "1"}, {"nav_text_color", "#DC2626"}, {"sort_order", "x"}});
  EXPECT_EQ(created.status, 303) << created.body;
  int64_t id = Newest();
  // Saved unpublished: a draft, said so, with the form open on it.
  EXPECT_EQ(created.Header("location"), "/admin/announcements?ok=draft&edit=" + std::to_string(id));
  Row row = Stored(id);
  EXPECT_EQ(ToString(row, "title"), "Maintenance");
  EXPECT_EQ(ToInt64(row, "status"), 0);
  // A draft has no publication time yet, which is stored as 0.
  EXPECT_EQ(ToInt64(row, "published_at"), 0);
  EXPECT_EQ(ToString(row, "nav_text_color"), "#dc2626");
  EXPECT_EQ(ToInt64(row, "sort_order"), 0);
  EXPECT_EQ(ToInt64(row, "created_by"), site->admin_id());
  // The notice follows the ok value in the address alone: "created" shows its text here although
  // the save before it made a draft.
  EXPECT_NE(Call(port(), root, "GET", "/admin/announcements?ok=created").body.find("The announcement was created."),
            std::string::npos);
  std::string draft = Call(port(), root, "GET", "/admin/announcements?ok=draft&edit=" + std::to_string(id)).body;
  EXPECT_NE(draft.find("Saved as a draft: visitors do not see it yet."), std::string::npos);
  EXPECT_NE(draft.find("name=\"id\" value=\"" + std::to_string(id) + "\""), std::string::npos);

  // Publishing sets the publication time once; unpublishing keeps it.
  HttpReply published = Form(root, {{"action", "save"}, {"id", std::to_string(id)}, {"title", "Maintenance"},
                                    {"body", "<p>Tonight.</p>"}, {"status", "1"}, {"show_in_nav", "1"}});
  EXPECT_EQ(published.Header("location"), "/admin/announcements?ok=updated");
  // Kept for comparison after the announcement has been unpublished and published again.
  int64_t first_published = ToInt64(Stored(id), "published_at");
  EXPECT_GT(first_published, 0);
  ASSERT_EQ(Form(root, {{"action", "save"}, {"id", std::to_string(id)}, {"title", "Maintenance"}, {"body", "x"}, {"status", "0"}}).status, 303);
  // show_in_nav has to be sent again: the previous save left it out, and the home page is searched
  // for the title next.
  ASSERT_EQ(Form(root, {{"action", "save"}, {"id", std::to_string(id)}, {"title", "Maintenance"}, {"body", "x"}, {"status", "1"},
                        {"show_in_nav", "1"}}).status, 303);
  EXPECT_EQ(ToInt64(Stored(id), "published_at"), first_published);

  // Published and in the navigation: the public pages show it.
  std::string home = Get(port(), "/").body;
  EXPECT_NE(home.find("Maintenance"), std::string::npos);
  EXPECT_NE(Get(port(), "/announcements?id=" + std::to_string(id)).body.find("Maintenance"), std::string::npos);

  // Editing loads the form.
  std::string edit = Call(port(), root, "GET", "/admin/announcements?edit=" + std::to_string(id)).body;
  EXPECT_NE(edit.find("name=\"id\" value=\"" + std::to_string(id) + "\""), std::string::npos);

  HttpReply deleted = Form(root, {{"action", "delete"}, {"id", std::to_string(id)}});
  EXPECT_EQ(deleted.Header("location"), "/admin/announcements?ok=deleted");
  // This was the only announcement, so 0 shows that the row itself is gone and not merely hidden.
  EXPECT_EQ(Newest(), 0);
  // The home page showed the title before the delete, so this also proves that no earlier copy of
  // the page is still served.
  EXPECT_EQ(Get(port(), "/").body.find("Maintenance"), std::string::npos);
  EXPECT_EQ(TodayLog(*site).find("announce"), std::string::npos) << "changes write no log record";
}

TEST_P(AnnouncementsAdmin, RefusalsAndJSON) {
  // Text is judged by what remains without its markup, so "<b></b>" is no title and "<p> </p>" no
  // body. Editing a missing row is refused, but deleting one succeeds, as the row is gone either
  // way. The published announcement must stay last, because the check after the loop reads the
  // newest row.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool success;
    const char* message;
  } cases[] = {
      {"title of markup only", {{"action", "save"}, {"title", "<b></b>"}, {"body", "text"}}, false, "Please enter a title."},
      {"empty body", {{"action", "save"}, {"title", "T"}, {"body", "<p> </p>"}}, false, "Please write the announcement text."},
      {"body too long", {{"action", "save"}, {"title", "T"}, {"body", std::string(200001, 'a')}}, false,
       "The announcement text is too long."},
      {"edit of a missing row", {{"action", "save"}, {"id", "777"}, {"title", "T"}, {"body", "b"}}, false, "not found"},
      {"delete without an id", {{"action", "delete"}, {"id", "0"}}, false, "invalid id"},
      {"unknown action", {{"action", "publish"}}, false, "Unknown action."},
      {"delete of a missing row", {{"action", "delete"}, {"id", "555"}}, true, "The announcement was deleted."},
      {"new draft", {{"action", "save"}, {"title", "Later"}, {"body", "<p>Soon</p>"}}, true,
       "Saved as a draft: visitors do not see it yet. To publish it, tick “Published” below and save."},
      {"new one", {{"action", "save"}, {"title", "Hello"}, {"body", "<p>Hi</p>"}, {"status", "1"}, {"show_in_nav", "on"}}, true,
       "The announcement was created."},
  };
  for (const Case& c : cases) {
    HttpReply r = Form(root, c.fields, true);
    // In JSON form a refusal also has status 200; scripts must look at the success field.
    EXPECT_EQ(r.status, 200) << c.name << " " << r.body.substr(0, 200);
    Json d = BodyJSON(r);
    EXPECT_EQ(d["success"], c.success) << c.name;
    EXPECT_EQ(d["message"], c.message) << c.name;
  }
  // The last case sent show_in_nav as "on", and its row is the newest.
  EXPECT_EQ(ToInt64(Stored(Newest()), "show_in_nav"), 0) << "only \"1\" puts it in the navigation";
  // The form page shows a refusal in place.
  HttpReply page = Form(root, {{"action", "save"}, {"title", ""}, {"body", "b"}});
  // A refused form post answers 200 with the page itself, where a successful one redirects with
  // 303.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Please enter a title."), std::string::npos);
  // X-Requested-With asks for JSON too.
  HttpCall xhr;
  xhr.method = "POST";
  xhr.path = "/admin/announcements";
  xhr.content_type = "application/x-www-form-urlencoded";
  xhr.body = "action=nothing";
  xhr.headers = root.Headers();
  // The call is built by hand because Form can ask for JSON only through Accept. Here this header
  // alone has to bring the JSON answer.
  xhr.headers.push_back({"X-Requested-With", "xmlhttprequest"});
  EXPECT_EQ(BodyJSON(Http(port(), xhr))["message"], "Unknown action.");
}

TEST_P(AnnouncementsAdmin, ReadersMayNotWrite) {
  // The role holds the read permission only, so the page opens while saving and deleting are
  // refused.
  site->CreateRole("site_reader", {"settings.read"});
  site->CreateAdmin("reader", "Reader-Pw-123", {"site_reader"});
  CookieJar reader = SignedIn(port(), "reader", "Reader-Pw-123");
  EXPECT_EQ(Call(port(), reader, "GET", "/admin/announcements").status, 200);
  HttpReply save = Form(reader, {{"action", "save"}, {"title", "T"}, {"body", "b"}}, true);
  EXPECT_EQ(save.status, 403);
  // The test starts without announcements, so 0 proves that the refused save stored nothing.
  EXPECT_EQ(Newest(), 0);
  // Deleting a missing row succeeds for an administrator, so the 403 comes from the permission and
  // not from the id.
  EXPECT_EQ(Form(reader, {{"action", "delete"}, {"id", "1"}}).status, 403);
  // This role does not include reading the settings, so even viewing the page is refused.
  site->CreateAdmin("nobody", "Nobody-Pw-123", {"project_member"});
  CookieJar nobody = SignedIn(port(), "nobody", "Nobody-Pw-123");
  EXPECT_EQ(Call(port(), nobody, "GET", "/admin/announcements").status, 403);
}

// A TEST_P suite runs nothing until it is instantiated, which is what this line is for.
LM_SITE_SUITE(AnnouncementsAdmin);

}  // namespace
}  // namespace lm::test
