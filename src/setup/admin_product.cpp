// The product facts API and the product agreement page of the back office.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "setup/handlers.h"
#include "setup/install.h"
#include "tmpl/tmpl.h"

namespace lm {

// The admin check comes before the method check, so a caller who fails it gets that refusal
// whatever the method, and nothing is added to the reply afterwards.
void HandleAdminProductAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  auto admin = GetCurrentAdmin(r);
  ConfigPtr cfg = GetConfig();
  Json v = Json::object();
  v["product_code"] = GetProductCode();
  v["product_name"] = GetProductName();
  v["product_label"] = GetProductLabel();
  v["brand_name"] = GetBrandName();
  v["brand_team"] = GetBrandTeam();
  v["brand_url"] = GetOfficialLinkURL();
  v["brand_host"] = GetBrandHost();
  v["version"] = GetVersion();
  v["release_time"] = GetReleaseDate();
  // The configuration pointer may be null; the site name is then empty, while the facts that do
  // not come from it are still reported.
  v["site_name"] = cfg ? cfg->app.name : "";
  v["generator"] = GetGeneratorMeta();
  v["copyright_meta"] = GetCopyrightMeta();
  v["me"] = admin ? buildAdminMePayload(*admin) : Json(nullptr);
  writeOK(w, v, "ok");
}

void renderAdminProductAgreement(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "settings.read")) return;
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.product_agreement");
  td.AdminActive = "product-agreement";
  attachAdminPageShell(r, td);
  AgreementHTML doc = LoadProductAgreementHTML(http::Context(r).lang);
  // A failed read still renders the page: the document is empty and FlashError carries the
  // translated message. After a good read FlashError is an empty string, so the template finds the
  // same keys in both cases.
  td.Extra["AgreementHTML"] = doc.err ? tmpl::TrustedHTML("") : tmpl::TrustedHTML(doc.html);
  td.Extra["AgreementSourcePath"] = doc.path;
  td.Extra["FlashError"] = doc.err ? TLang(td.Lang, "admin.product_agreement_read_fail") : "";
  RenderTemplateR(w, r, "admin_product_agreement.html", td);
}

}  // namespace lm
