// The JSON replies of the APIs.
//   error:   {"success":false,"error_code":status,"message":...}
//   success: {"success":true,"data":...,"message":...} (data and message
//            left out when there is none)
// Every reply is compact JSON followed by one newline, as
// "application/json; charset=utf-8". Set headers and cookies before.
#pragma once

#include <string_view>

#include "core/json.h"
#include "http/message.h"

namespace lm {

void writeJSON(http::Response& w, int status, const Json& value);
// Every API error goes through writeErr; a 503 gets markRetryLater's headers.
void writeErr(http::Response& w, int status, std::string_view message);
// With an error_code other than the status (the OAuth unlink API).
void writeErr(http::Response& w, int status, int error_code, std::string_view message);
void writeOK(http::Response& w, std::string_view message = "");
void writeOK(http::Response& w, const Json& payload, std::string_view message = "");
// Status 200 always; {"data"?, "message", "success"}.
void jsonResponse(http::Response& w, bool success, std::string_view message);
void jsonResponse(http::Response& w, bool success, std::string_view message, const Json& payload);

// How long a client is told to wait after a 503.
inline constexpr int kRetryAfterSeconds = 5;
// Sets "Retry-After" and drops any cache header: a 503 is kept by no
// client or proxy. Every 503 of a passing outage goes through it.
void markRetryLater(http::Response& w);

// A change that could not be stored. The cause's text names the machine's
// files: it goes to the log under `what` ("[nav] save"). A full disk (the
// file system or the database out of room) answers 507 with a text that
// says so, in the request's language; anything else `status` with
// `message`, or with the cause's text when `message` is empty.
void writeSaveFailure(http::Response& w, const http::Request& r, std::string_view what, const Error& cause,
                      int status = 500, std::string_view message = {});

}  // namespace lm
