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
// The translated message of a captcha refusal.
std::string mapLoginCaptchaError(std::string_view lang, std::string_view text);
struct LoginCaptcha {
  std::string key;
  std::string image;  // "data:image/png;base64,..."
};
std::optional<LoginCaptcha> issueLoginCaptcha();
// A fresh captcha for the form: Extra "captcha_key" and "captcha_image";
// with the request, only while its address is within its captcha allowance.
void attachLoginCaptcha(TemplateData& td, const http::Request* r = nullptr);

}  // namespace lm
