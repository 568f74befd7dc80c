#include "admin/fake_oauth.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace lm::test {

FakeOAuthProvider::FakeOAuthProvider() : server_(std::make_unique<httplib::Server>()) {
  claims_ = Json{{"sub", "subject-1"}, {"email", "boss@example.com"}};
  server_->Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("response_type") != "code" || req.get_param_value("client_id") != kClientID) {
      res.status = 400;
      return;
    }
    std::string code;
    {
      std::lock_guard<std::mutex> lock(mu_);
      code = "code-" + std::to_string(next_code_++);
      tokens_[code] = "token-" + code;
    }
    std::string target = req.get_param_value("redirect_uri") + "?code=" + code + "&state=" + req.get_param_value("state");
    res.set_redirect(target, 302);
  });
  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> form;
    for (const auto& [k, v] : req.params) form[k] = v;
    std::lock_guard<std::mutex> lock(mu_);
    token_requests_.push_back(form);
    auto it = tokens_.find(form["code"]);
    bool good = it != tokens_.end() && form["grant_type"] == "authorization_code" && form["client_id"] == kClientID &&
                form["client_secret"] == kClientSecret && form["redirect_uri"] == kRedirectURI &&
                req.get_header_value("Content-Type") == "application/x-www-form-urlencoded";
    if (token_status_ != 200 || !good) {
      res.status = token_status_ != 200 ? token_status_ : 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    res.set_content(json::Compact(Json{{"access_token", it->second}, {"token_type", "bearer"}}), "application/json");
    tokens_.erase(it);
  });
  server_->Get("/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string auth = req.get_header_value("Authorization");
    userinfo_auth_.push_back(auth);
    if (auth.rfind("Bearer token-code-", 0) != 0) {
      res.status = 401;
      return;
    }
    res.set_content(json::Compact(claims_), "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakeOAuthProvider::~FakeOAuthProvider() {
  server_->stop();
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
