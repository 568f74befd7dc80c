// The guards of back-office handlers. They only ever answer 401, the
// redirect to the sign-in page, 403, or 503 while the database cannot
// tell whether the session is still valid.
#include "admin/access.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "render/unavailable.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Checks that a back-office handler makes before it does any work: true means carry on, false
// means the answer is already written and the handler must return without touching the response
// again. The permission guards run requireAdmin before they ask about a permission, so a caller
// without a session gets 401 or the redirect, not 403. The request path picks the form of a
// refusal: paths under "/api/" go through writeErr, others get the redirect or the small HTML page
// built by writeForbiddenHTML.
bool IsAPI(const http::Request& r) { return StartsWith(r.path, "/api/"); }

void Refuse(http::Response& w, const http::Request& r) {
  if (IsAPI(r))
    writeErr(w, 403, "forbidden");
  else
    writeForbiddenHTML(w, r);
}

}  // namespace

bool requireAdmin(http::Response& w, const http::Request& r) {
  auto admin = LookupCurrentAdmin(r);
  // A failed lookup and an empty one are different outcomes. Were err not tested first, a database
  // outage would look like a missing session and send signed-in users to the sign-in page.
  if (admin.err) {
    WriteDatabaseUnavailable(w, r, "admin session", admin.err);
    return false;
  }
  if (admin.value) return true;
  if (IsAPI(r))
    writeErr(w, 401, "unauthorized");
  else
    http::Redirect(w, r, "/admin/login", 302);
  return false;
}

bool requirePerm(http::Response& w, const http::Request& r, std::string_view code) {
  if (!requireAdmin(w, r)) return false;
  if (Can(currentAdminID(r), code)) return true;
  Refuse(w, r);
  return false;
}

bool requireMethodPerm(http::Response& w, const http::Request& r, std::string_view method, std::string_view code) {
  // The method is compared before the session, so a wrong method gets 405 even from a caller who
  // is not signed in.
  if (r.method != method) {
    http::WriteText(w, 405, "Method Not Allowed");
    return false;
  }
  return requirePerm(w, r, code);
}

bool requirePermAny(http::Response& w, const http::Request& r, const std::vector<std::string>& codes) {
  if (!requireAdmin(w, r)) return false;
  if (CanAny(currentAdminID(r), codes)) return true;
  Refuse(w, r);
  return false;
}

bool requireProjectPerm(http::Response& w, const http::Request& r, std::string_view code, int64_t project_id,
                        std::string_view project_slug) {
  if (!requireAdmin(w, r)) return false;
  if (CanProject(currentAdminID(r), code, project_id, project_slug)) return true;
  Refuse(w, r);
  return false;
}

void writeForbiddenHTML(http::Response& w, const http::Request& r) {
  std::string lang = http::Context(r).lang;
  // Pack texts go in as they are: they are supplied files, not input.
  std::string text = TLang(lang, "admin.forbidden");
  std::string back = TLang(lang, "admin.back_dashboard");
  std::string page;
  page.reserve(1024);
  page += "<!DOCTYPE html>\n<html lang=\"" + HTMLLangAttr(lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + text + "</title>\n";
  // The style is inline, so this page depends on no template and no separate style sheet.
  page +=
      "<style>body{margin:0;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,Arial,sans-serif;"
      "background:#f3f4f6;color:#1f2937;display:flex;min-height:100vh;align-items:center;justify-content:center}"
      ".box{background:#fff;border:1px solid #e5e7eb;border-radius:10px;padding:28px 32px;max-width:420px;"
      "width:calc(100% - 32px);box-sizing:border-box;text-align:center}h1{margin:0 0 8px;font-size:40px;"
      "color:#dc2626}p{margin:8px 0}a{color:#2563eb;text-decoration:none}a:hover{text-decoration:underline}"
      "</style>\n</head>\n<body>\n<div class=\"box\">\n<h1>403</h1>\n";
  page += "<p>" + text + "</p>\n<p><a href=\"/admin\">" + back + "</a></p>\n</div>\n</body>\n</html>\n";
  w.header.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(403);
  w.body = std::move(page);
}

}  // namespace lm
