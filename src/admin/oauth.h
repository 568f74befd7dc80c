// OAuth2 sign-in (authorization-code flow against the configured provider)
// and the identity links that bind a provider subject to an account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "http/message.h"

namespace lm {

struct OAuth2Config;
struct TemplateData;

constexpr const char* kOAuthStateCookie = "lm_admin_oauth_state";
constexpr const char* kOAuthIntentCookie = "lm_admin_oauth_intent";
constexpr int64_t kOAuthFlowSeconds = 600;
constexpr int kOAuthRateLimit = 30;            // requests per key ...
constexpr int64_t kOAuthRateWindowSeconds = 60;  // ... in this window
constexpr size_t kOAuthRateMaxKeys = 10000;

struct adminOAuthTokenResponse {
  std::string access_token;
};

struct adminOAuthClaims {
  std::string Sub;
  std::string Email;
  // The provider's "email_verified" when it sent one; false keeps the
  // address from admitting anybody.
  std::optional<bool> EmailVerified;
};

// The rate-limit key: from a trusted proxy the first item of
// "X-Forwarded-For" (else "X-Real-IP"), otherwise the remote host.
std::string clientIPAdminOAuth(const http::Request& r);
// Records the request under the key (empty: "unknown"); false when the key
// already made 30 requests in the last 60 seconds.
bool adminOAuthRateAllow(std::string_view key);
bool adminOAuthRateAllowAt(std::string_view key, int64_t now);
#ifdef LUMERET_TEST_HOOKS
size_t adminOAuthRateKeysForTest();
#endif

bool adminOAuthCookieSecure(const http::Request& r, const OAuth2Config& o);
void setAdminOAuthFlowCookies(http::Response& w, const http::Request& r, const OAuth2Config& o, std::string_view state,
                              std::string_view intent);
void clearAdminOAuthFlowCookies(http::Response& w, const http::Request& r, const OAuth2Config& o);

Result<adminOAuthTokenResponse> adminOAuthExchangeCode(const OAuth2Config& o, std::string_view code);
Result<adminOAuthClaims> adminOAuthFetchUserinfo(const OAuth2Config& o, std::string_view access_token);
// The claims of a user-information reply body.
Result<adminOAuthClaims> adminOAuthParseClaims(std::string_view body);

struct OAuthLogin {
  int64_t id = 0;
  std::string username;
  std::string code;  // empty on success
};
OAuthLogin adminOAuthResolveLogin(const OAuth2Config& o, const adminOAuthClaims* claims);
Error touchAdminLastLogin(int64_t admin_id);

std::string adminOAuthErrRedirect(std::string_view intent, std::string_view code);
std::string adminOAuthErrMessage(std::string_view lang, std::string_view code);
void attachAdminOAuthLoginExtra(const http::Request& r, TemplateData& td);

void HandleAdminOAuthStart(http::Response& w, const http::Request& r);
void HandleAdminOAuthCallback(http::Response& w, const http::Request& r);

// ---- Identity links ----

std::string adminOAuthBindForAdmin(const OAuth2Config& o, int64_t admin_id, const adminOAuthClaims* claims);
std::string adminOAuthInsertIdentity(std::string_view provider, std::string_view subject, int64_t admin_id,
                                     std::string_view email);
// {"ready", "linked", "provider", "email_snapshot"}.
Json adminOAuthStatusForAdmin(int64_t admin_id);
bool adminOAuthHasLink(int64_t admin_id, std::string_view provider);
Result<int64_t> countBoundEnabledAdmins(std::string_view provider);

}  // namespace lm
