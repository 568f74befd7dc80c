// Outgoing HTTP requests (libcurl): system certificate roots, proxies from
// the environment, a whole-request time-out and a cap on the body read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace lm::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t timeout_ms = 20000;
  // Bytes of the reply body kept; the rest is ignored.
  size_t max_body = 1 << 20;
};

struct ClientResponse {
  int status = 0;
  std::string body;
};

// A reply of any status is a result; an error means no reply was read.
Result<ClientResponse> Fetch(const ClientRequest& req);

}  // namespace lm::http
