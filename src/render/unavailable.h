// The one answer of a request that needs the database when the database
// could not give it: 503 with "Retry-After" and no cache header, never an
// empty list, a 404 or a cut file that a visitor or a crawler would take
// for the real content.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace lm {

namespace http {
class Request;
class Response;
}  // namespace http

// Logs a failed query that a request handles (by a fallback or by the
// answer below): one line a second while the database is unavailable, with
// the number of the lines left out. `what` names the query, `where` the path.
void LogDatabaseFailure(std::string_view what, std::string_view where, const Error& cause);
// How many failures LogDatabaseFailure has seen: a page built while it
// moved may hold a fallback and is not kept.
uint64_t DatabaseFailureCount();

// Logs the cause (LogDatabaseFailure; its text never reaches the client),
// then answers: the JSON error envelope for paths under "/api/",
// the theme's "503.html" page otherwise (plain text when the theme has none).
void WriteDatabaseUnavailable(http::Response& w, const http::Request& r, std::string_view what, const Error& cause);

}  // namespace lm
