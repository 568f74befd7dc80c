// The page cache and session cookies over the real program: only a session
// whose signature holds skips the cache, so cookies anyone can make up do
// not force a full render per request.
#include "core/strings.h"
#include "support/site.h"

namespace lm::test {
namespace {

class PageCacheCookies : public SiteTest {};

TEST_P(PageCacheCookies, OnlyASignedSessionSkipsTheCache) {
  site->CreateProject("alpha", "Alpha Notes");
  HttpReply first = Get(port(), "/");
  ASSERT_EQ(first.status, 200);
  ASSERT_NE(first.body.find("Alpha Notes"), std::string::npos);
  // Changed behind the site's back: a kept page still shows the old name,
  // a fresh render the new one.
  ASSERT_FALSE(site->db()->Exec("UPDATE lm_projects SET alias = 'Renamed Notes' WHERE slug = 'alpha'"));

  const std::string forged_token = std::string(64, 'a') + "." + std::to_string(4102444800);
  struct Case {
    const char* name;
    std::string cookies;
  } forged[] = {
      {"a made-up token", "lm_uid=1; lm_uname=admin; lm_token=" + forged_token},
      {"a token alone", "lm_token=x"},
      {"an id alone", "lm_uid=1"},
  };
  for (const auto& c : forged) {
    HttpReply r = Get(port(), "/", {{"Cookie", c.cookies}});
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_NE(r.body.find("Alpha Notes"), std::string::npos) << c.name << ": rendered afresh";
  }
  CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  HttpReply signed_in = Get(port(), "/", jar.Headers());
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_NE(signed_in.body.find("Renamed Notes"), std::string::npos) << "a signed session renders afresh";
}

LM_SITE_SUITE(PageCacheCookies);

}  // namespace
}  // namespace lm::test
