// The themed 404 page every public path ends in when it finds nothing.
#pragma once

#include "http/message.h"

namespace lm {

// Status 404 with "404.html" of the active theme (500 "templates not
// loaded" without a template set); any method.
void NotFoundHandler(http::Response& w, const http::Request& r);

}  // namespace lm
