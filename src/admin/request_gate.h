// The checks every back-office request passes before its handler runs.
//
// The session cookies are SameSite=Lax, which still lets another site's
// page send a POST that carries them in some browsers and situations; a
// state change therefore also has to come from the site's own origin. And
// since a page on another site can post a "text/plain" body without asking
// first, a state-changing body has to say it is JSON or a form. Both are
// decided from the headers: the gate never reads a body.
#pragma once

#include <string_view>

#include "http/message.h"

namespace lm {

// The message of a refused cross-origin request.
inline constexpr std::string_view kCrossOriginRefused = "cross-origin request refused";

// "/admin", "/admin/..." and "/api/admin/..." (normalised paths).
bool IsAdminPath(std::string_view normalized_path);

// The Origin header (or, without one, a Sec-Fetch-Site of "cross-site")
// names another origin than the request's own scheme and host (forwarding
// headers believed only from trusted proxies) and than admin.site_url.
bool isCrossOriginRequest(const http::Request& r);

// For an admin path: a POST, PUT, PATCH or DELETE (and the single-sign-on
// link, whatever its method) from another origin answers 403; such a
// request with a body whose content type is neither JSON nor a form type
// (urlencoded, multipart) answers 415. Answers and returns false when it
// refuses; other paths always pass.
bool adminRequestAllowed(http::Response& w, const http::Request& r, std::string_view normalized_path);

}  // namespace lm
