// The anonymous visitor key of the reactions: which browser liked an entry
// or marked it useful.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/request_context.h"

namespace lm {

// The valid "lm_vid" cookie (lower-cased); otherwise 32 hex digits of the
// SHA-256 of the client address (getClientIP: no port, forwarding headers
// only from trusted proxies) followed by the User-Agent. A forged cookie
// or a changing source port therefore never yields another key. Read from
// the request context (valid as long as the request keeps its target).
const std::string& visitorKey(const http::Request& r);

}  // namespace lm
