// The product facts API and the product agreement page of the back office.
#include <nlohmann/json.hpp>

#include "support/site.h"

namespace lm::test {
namespace {

using AdminProduct = SiteTest;

TEST_P(AdminProduct, FactsNeedASessionAndGet) {
  // The API answers 401 without a session, where the page below redirects instead.
  EXPECT_EQ(Get(port(), "/api/admin/product").status, 401);
  CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  // Sent with a valid session, so the 405 is about the method and not about a missing login.
  EXPECT_EQ(Call(port(), jar, "POST", "/api/admin/product", "{}").status, 405);
  HttpReply r = Call(port(), jar, "GET", "/api/admin/product");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = BodyJSON(r);
  EXPECT_EQ(body["message"], "ok");
  const Json& d = body["data"];
  EXPECT_EQ(d["product_code"], "lumeret");
  EXPECT_EQ(d["product_label"], "Lumeret");
  EXPECT_EQ(d["version"], "3.61.5");
  EXPECT_EQ(d["release_time"], "20261118");
  EXPECT_EQ(d["me"]["username"], InstalledSite::kAdminUser);
  // These values depend on the site or the brand, so the test asks just for their presence.
  for (const char* key : {"product_name", "brand_name", "brand_team", "brand_url", "brand_host", "site_name", "generator",
                          "copyright_meta"})
    EXPECT_TRUE(d.contains(key)) << key;
}

TEST_P(AdminProduct, AgreementPageInTheRequestLanguage) {
  EXPECT_EQ(Get(port(), "/admin/product-agreement").status, 302);
  CookieJar jar = SignedIn(port(), InstalledSite::kAdminUser, InstalledSite::kAdminPassword);
  HttpReply en = Call(port(), jar, "GET", "/admin/product-agreement?lang=en");
  ASSERT_EQ(en.status, 200) << en.body;
  // The page names the file its text came from, which shows that lang=en chose the English one.
  EXPECT_NE(en.body.find("install/product_agreement_en.md"), std::string::npos);
  EXPECT_NE(en.body.find("<h1"), std::string::npos);  // the Markdown headings became HTML

  // Without the file the page still renders, with its error.
  std::remove(site->dir().Sub("install/product_agreement_en.md").c_str());
  // Both files have to go: with the general one still there, the page could have a text to show.
  std::remove(site->dir().Sub("install/product_agreement.md").c_str());
  HttpReply missing = Call(port(), jar, "GET", "/admin/product-agreement?lang=en");
  // The status stays 200, so the failure has to be found in the page text.
  ASSERT_EQ(missing.status, 200);
  EXPECT_NE(missing.body.find("The product agreement file could not be read."), std::string::npos);

  // An administrator without settings.read is refused.
  site->CreateAdmin("editor", "Editor-Pw-12345", {"content_editor"});
  CookieJar editor = SignedIn(port(), "editor", "Editor-Pw-12345");
  // 403 and not 302: the session is accepted, but its role does not allow the page.
  EXPECT_EQ(Call(port(), editor, "GET", "/admin/product-agreement").status, 403);
}

LM_SITE_SUITE(AdminProduct);

}  // namespace
}  // namespace lm::test
