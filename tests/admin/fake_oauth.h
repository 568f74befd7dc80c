// A small OAuth2 provider on loopback for the sign-in tests: an authorize
// endpoint that consents at once, a token endpoint and a user-information
// endpoint. Started by the constructor, stopped by the destructor.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "http/server.h"

namespace lm::test {

class FakeOAuthProvider {
 public:
  static constexpr const char* kClientID = "lumeret-test";
  static constexpr const char* kClientSecret = "provider-secret";
  static constexpr const char* kRedirectURI = "http://lumeret.test/admin/oauth/callback";

  FakeOAuthProvider();
  ~FakeOAuthProvider();

  std::string base() const;  // "http://127.0.0.1:PORT"
  // The "oauth2" block of config.json for this provider, with extra members.
  std::string ConfigJSON(const std::string& extra_members = "") const;

  // The user information answered for the next sign-ins.
  void SetClaims(const Json& claims);
  // The token endpoint answers this status (200: a token).
  void SetTokenStatus(int status);
  // Form fields of the token requests received so far.
  std::vector<std::map<std::string, std::string>> TokenRequests() const;
  std::vector<std::string> UserinfoAuthHeaders() const;

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards the members below
  Json claims_;
  int token_status_ = 200;
  int next_code_ = 1;
  std::map<std::string, std::string> tokens_;  // code -> token
  std::vector<std::map<std::string, std::string>> token_requests_;
  std::vector<std::string> userinfo_auth_;
};

}  // namespace lm::test
