// Accessors of the optional "oauth2" block of config.json.
#include "config/config.h"
#include "core/strings.h"

namespace lm {

// A blank mode counts as "admin_only"; with any other value OAuth2Ready returns null.
bool OAuth2Config::IsAdminOnly() const {
  std::string m = ToLowerASCII(Trim(mode));
  return m.empty() || m == "admin_only";
}

bool OAuth2Config::DisableLocalLoginEffective() const { return enabled && disable_local_login; }

std::string OAuth2Config::ProviderOrDefault() const {
  std::string p = Trim(provider);
  return p.empty() ? "kravix" : p;
}

std::string OAuth2Config::ScopesOrDefault() const {
  std::string s = Trim(scopes);
  return s.empty() ? "openid profile email" : s;
}

bool OAuth2Config::EmailAllowed(const std::string& email) const {
  std::string e = ToLowerASCII(Trim(email));
  // Refused before any comparison, since a blank entry in the lists would otherwise match a blank
  // email.
  if (e.empty()) return false;
  for (const auto& allowed : admin_allow_emails)
    if (ToLowerASCII(Trim(allowed)) == e) return true;
  // Finds keys already stored trimmed and in lower case; the loop below catches those written with
  // capitals or blanks.
  if (admin_allow_map.count(e)) return true;
  for (const auto& [key, user] : admin_allow_map)
    if (ToLowerASCII(Trim(key)) == e) return true;
  return false;
}

// Subjects are compared with their case, unlike emails.
bool OAuth2Config::SubjectAllowed(const std::string& subject) const {
  std::string s = Trim(subject);
  if (s.empty()) return false;
  for (const auto& allowed : admin_allow_subjects)
    if (Trim(allowed) == s) return true;
  return false;
}

// An email allowed only through admin_allow_emails has no entry here and gives "".
std::string OAuth2Config::MapUsername(const std::string& email) const {
  std::string e = ToLowerASCII(Trim(email));
  if (e.empty()) return "";
  auto it = admin_allow_map.find(e);
  if (it != admin_allow_map.end()) return Trim(it->second);
  for (const auto& [key, user] : admin_allow_map)
    if (ToLowerASCII(Trim(key)) == e) return Trim(user);
  return "";
}

// The pointer refers to the block held by this Config, so it must not outlive it. One blank field
// among the six is enough for null.
const OAuth2Config* Config::OAuth2Ready() const {
  if (!oauth2 || !oauth2->enabled || !oauth2->IsAdminOnly()) return nullptr;
  const OAuth2Config& o = *oauth2;
  for (const std::string* v : {&o.client_id, &o.client_secret, &o.authorize_url, &o.token_url, &o.redirect_uri,
                               &o.userinfo_url})
    if (Trim(*v).empty()) return nullptr;
  if (!EndsWith(Trim(o.redirect_uri), "/admin/oauth/callback")) return nullptr;
  return &o;
}

}  // namespace lm
