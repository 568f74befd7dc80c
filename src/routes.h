// The one dispatcher behind the catch-all route, the back-office dispatcher
// and the process's route table: the one place that knows every handler.
#pragma once

#include <string>
#include <vector>

#include "http/message.h"
#include "http/server.h"

namespace lm {

void Router(http::Response& w, const http::Request& r);
// The back-office dispatcher for everything under "/admin".
void HandleAdmin(http::Response& w, const http::Request& r);

// The handler a normalised path reaches: in every install state (fn is
// nullptr when the path is not one of those), and on an installed, running
// site. `name` is the handler's name.
struct Route {
  const char* name = nullptr;
  void (*fn)(http::Response&, const http::Request&) = nullptr;
};
Route ResolveAlwaysRoute(const std::string& normalized_path);
Route ResolveInstalledRoute(const std::string& normalized_path);

// Registers the body caps of the API rows, the static and guarded routes
// and the catch-all route, in the start-up order, and hands the first path
// segments they answer to the project-name rule.
void RegisterRoutes(http::Mux& mux);
// Every first path segment (lower case, sorted) that a route of the tables
// or a pattern of `mux` answers before a project's page.
std::vector<std::string> SiteRouteNames(const http::Mux& mux);
// The whole front: security headers around the multiplexer.
http::Handler BuildFrontHandler(const http::Mux& mux);
// Which requests the front answers on the server's I/O threads: static
// assets always, public pages the page cache may hold when they need
// nothing but memory.
void SetFrontInlineRules(http::ServerOptions& opts);

}  // namespace lm
