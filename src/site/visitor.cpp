/*
 * Returns the key held in the request context, without computing it here.
 */
#include "site/visitor.h"

#include "http/request_context.h"

namespace lm {

const std::string& visitorKey(const http::Request& r) { return http::Context(r).visitor_key; }

}  // namespace lm
