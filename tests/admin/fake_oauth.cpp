/*
 * Plays the provider's side of an authorization-code sign-in with an HTTP server on its own
 * thread. A request to /authorize creates a code with a matching token and redirects back, /token
 * exchanges that code once, and /userinfo returns the current claims to a bearer of such a token.
 * Tests steer the answers through the setters and read back what was received. Server threads and
 * the test thread share this state, so both sides take mu_, and the getters return copies.
 */
#include "admin/fake_oauth.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace lm::test {

namespace {
void WriteJSONText(http::Response& w, int status, const std::string& body) {
  w.header.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}
}  // namespace

FakeOAuthProvider::FakeOAuthProvider() : server_(std::make_unique<http::Server>()) {
  claims_ = Json{{"sub", "subject-1"}, {"email", "boss@example.com"}};
  // The redirect address is taken as sent, since the token endpoint is where it is compared with
  // kRedirectURI. The state value goes back unchanged for the caller to match.
  auto authorize = [this](http::Response& w, const http::Request& r) {
    if (r.QueryValue("response_type") != "code" || r.QueryValue("client_id") != kClientID) return w.WriteHeader(400);
    std::string code;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The first code is "code-1" and its token "token-code-1". The user-information endpoint
      // relies on that prefix.
      code = "code-" + std::to_string(next_code_++);
      tokens_[code] = "token-" + code;
    }
    std::string target = r.QueryValue("redirect_uri") + "?code=" + code + "&state=" + r.QueryValue("state");
    http::Redirect(w, r, target, 302);
  };
  auto token = [this](http::Response& w, const http::Request& r) {
    std::map<std::string, std::string> form;
    // Query fields go in first and body fields overwrite them, so a name sent in both places ends
    // up with the body's value.
    for (const auto& [k, v] : r.Query().items()) form.emplace(k, v);
    for (const auto& [k, v] : r.PostForm().items()) form[k] = v;
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any check, so refused requests show up too. The copy is also taken before
    // the lookups below, where form[...] adds an empty entry for each missing field, so tests see
    // just the fields that were sent.
    token_requests_.push_back(form);
    auto it = tokens_.find(form["code"]);
    bool good = it != tokens_.end() && form["grant_type"] == "authorization_code" && form["client_id"] == kClientID &&
                form["client_secret"] == kClientSecret && form["redirect_uri"] == kRedirectURI &&
                r.header.Get("Content-Type") == "application/x-www-form-urlencoded";
    // A status set by the test wins over the check of the fields. Either way the code stays in
    // tokens_ and can be tried again.
    if (token_status_ != 200 || !good)
      return WriteJSONText(w, token_status_ != 200 ? token_status_ : 400, R"({"error":"invalid_grant"})");
    WriteJSONText(w, 200, json::Compact(Json{{"access_token", it->second}, {"token_type", "bearer"}}));
    // Erased only after the reply has used the token. A second exchange of the same code gets 400.
    tokens_.erase(it);
  };
  auto userinfo = [this](http::Response& w, const http::Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string auth = r.header.Get("Authorization");
    userinfo_auth_.push_back(auth);
    // Only the prefix is checked, because the exchange has already removed the token from tokens_.
    if (auth.rfind("Bearer token-code-", 0) != 0) return w.WriteHeader(401);
    WriteJSONText(w, 200, json::Compact(claims_));
  };
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is read back once Listen has succeeded.
  opts.port = 0;
  opts.threads = 4;
  // The handlers are captured by value because they are locals of the constructor and requests
  // arrive after it has returned.
  Error err = server_->Listen(opts, [=](http::Response& w, const http::Request& r) {
    if (r.path == "/authorize" && r.method == "GET") return authorize(w, r);
    if (r.path == "/token" && r.method == "POST") return token(w, r);
    if (r.path == "/userinfo" && r.method == "GET") return userinfo(w, r);
    http::WriteText(w, 404, "Not Found");
  });
  // Thrown before the thread exists, so no running thread is left behind by the failed
  // construction.
  if (err) throw std::runtime_error(err.message());
  port_ = server_->port();
  thread_ = std::thread([this] { server_->Serve(); });
}

FakeOAuthProvider::~FakeOAuthProvider() {
  // Serve() has to end before join() can return, and the thread must be gone before the members it
  // uses are destroyed.
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOAuthProvider::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeOAuthProvider::ConfigJSON(const std::string& extra_members) const {
  Json o = {{"enabled", true},
            {"client_id", kClientID},
            {"client_secret", kClientSecret},
            {"authorize_url", base() + "/authorize?prompt=consent"},
            {"token_url", base() + "/token"},
            {"userinfo_url", base() + "/userinfo"},
            {"redirect_uri", kRedirectURI}};
  // The extra text is a list of members without outer braces. `"enabled":false` is parsed as
  // {"enabled":false} and replaces the default true, while new names are added. Text that does not
  // parse is ignored.
  if (!extra_members.empty()) {
    auto extra = json::Parse("{" + extra_members + "}");
    if (extra.ok())
      for (auto it = extra.value.begin(); it != extra.value.end(); ++it) o[it.key()] = it.value();
  }
  return json::Compact(Json{{"oauth2", o}});
}

void FakeOAuthProvider::SetClaims(const Json& claims) {
  std::lock_guard<std::mutex> lock(mu_);
  claims_ = claims;
}

void FakeOAuthProvider::SetTokenStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  token_status_ = status;
}

std::vector<std::map<std::string, std::string>> FakeOAuthProvider::TokenRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_requests_;
}

std::vector<std::string> FakeOAuthProvider::UserinfoAuthHeaders() const {
  std::lock_guard<std::mutex> lock(mu_);
  return userinfo_auth_;
}

}  // namespace lm::test
