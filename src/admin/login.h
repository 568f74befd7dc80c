// The back-office sign-in page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lm {

struct TemplateData;

// GET renders "admin_login.html"; POST signs in (JSON answer for script
// requests, "X-Requested-With: XMLHttpRequest").
void handleAdminLoginPage(http::Response& w, const http::Request& r);
// "/admin/logout": POST only (a link or an image on another page cannot
// sign anyone out, and the cross-origin gate sees the POST); ends the
// session on the server, drops the cookies and redirects to the sign-in
// page.
void handleAdminLogoutPage(http::Response& w, const http::Request& r);
// The translated message of a captcha refusal.
std::string mapLoginCaptchaError(std::string_view lang, std::string_view text);
struct LoginCaptcha {
  std::string key;
  std::string image;  // "data:image/png;base64,..."
};
// A fresh code held for the request's client address.
std::optional<LoginCaptcha> issueLoginCaptcha(const http::Request& r);
// A fresh captcha for the form: Extra "captcha_key" and "captcha_image",
// only while the request's address is within its captcha allowance.
void attachLoginCaptcha(TemplateData& td, const http::Request& r);

}  // namespace lm
