/*
 * Builds the JSON replies: the helpers fill an object and pass it to writeJSON, which sets the
 * type, the status and then the body. A failed save is logged first and then answered through
 * writeErr, so it gets the same error shape and 503 handling. The body is assigned, not appended,
 * so a second reply to the same response replaces the first one's text.
 */
#include "http/envelope.h"

#include <nlohmann/json.hpp>

#include "config/i18n.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/request_context.h"

namespace lm {

void writeJSON(http::Response& w, int status, const Json& value) {
  w.header.Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.body = json::Compact(value);
  w.body.push_back('\n');
}

void writeErr(http::Response& w, int status, int error_code, std::string_view message) {
  // Depends on the HTTP status, not error_code: status 400 with error_code 503 gets no
  // Retry-After.
  if (status == 503) markRetryLater(w);
  Json v = Json::object();
  v["success"] = false;
  v["error_code"] = error_code;
  v["message"] = std::string(message);
  writeJSON(w, status, v);
}

void writeErr(http::Response& w, int status, std::string_view message) { writeErr(w, status, status, message); }

void writeOK(http::Response& w, std::string_view message) {
  Json v = Json::object();
  v["success"] = true;
  if (!message.empty()) v["message"] = std::string(message);
  writeJSON(w, 200, v);
}

void writeOK(http::Response& w, const Json& payload, std::string_view message) {
  Json v = Json::object();
  v["success"] = true;
  // Set even when the payload is null or empty, unlike message below.
  v["data"] = payload;
  if (!message.empty()) v["message"] = std::string(message);
  writeJSON(w, 200, v);
}

void jsonResponse(http::Response& w, bool success, std::string_view message) {
  Json v = Json::object();
  v["message"] = std::string(message);
  v["success"] = success;
  writeJSON(w, 200, v);
}

void jsonResponse(http::Response& w, bool success, std::string_view message, const Json& payload) {
  Json v = Json::object();
  v["data"] = payload;
  v["message"] = std::string(message);
  v["success"] = success;
  writeJSON(w, 200, v);
}

void markRetryLater(http::Response& w) {
  // Removes only what was set earlier; a cache header added after this call stays.
  w.header.Del("Cache-Control");
  w.header.Del("Expires");
  w.header.Set("Retry-After", std::to_string(kRetryAfterSeconds));
}

void writeSaveFailure(http::Response& w, const http::Request& r, std::string_view what, const Error& cause, int status,
                      std::string_view message) {
  Logf("{}: {}", what, cause.message());
  // Comes before the caller's choice: even with status 500 and its own message, a full disk
  // answers 507.
  if (cause.Is(Error::kNoSpace)) return writeErr(w, 507, TLang(http::Context(r).lang, "error.disk_full"));
  writeErr(w, status, message.empty() ? std::string_view(cause.message()) : message);
}

}  // namespace lm
