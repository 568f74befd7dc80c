// The headers every reply of the process carries.
#pragma once

#include "http/message.h"

namespace lm {

// Wraps a handler: sets the security headers before it runs (handlers may
// overwrite them).
http::Handler SecurityHeaders(http::Handler next);
void applySecurityHeaders(http::Response& w, const http::Request& r);

}  // namespace lm
