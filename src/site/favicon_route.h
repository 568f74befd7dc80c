// "/favicon.ico" (HandleFavicon in site/handlers.h): the uploaded site
// icon, else a "favicon.ico" in the working directory, else the 404 page.
// Served in every install state.
#pragma once

#include <string>

#include "http/message.h"

namespace lm {

struct CustomFavicon {
  std::string bytes;
  std::string content_type;
  bool found = false;
};
// The configured upload below ./cache/favicon when it is readable, not
// empty and starts like an icon image.
CustomFavicon loadCustomFavicon();
// The icon with its type, nosniff and a one-day public cache; HEAD gets no body.
void writeFaviconBytes(http::Response& w, const http::Request& r, const std::string& bytes,
                       const std::string& content_type);

}  // namespace lm
