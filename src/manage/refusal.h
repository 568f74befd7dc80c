// What a back-office operation that tests can call without HTTP gives back
// when it refuses: the HTTP status and message its handler answers, or,
// with status 0, a system failure whose text is the message (the handler
// picks the status: 422 for readers, 500 for writers).
#pragma once

#include <string>
#include <utility>

#include "core/error.h"
#include "http/envelope.h"

namespace lm {

struct Refusal {
  int status = 0;
  std::string message;
  bool failed = false;

  static Refusal Rule(int status, std::string message) { return {status, std::move(message), true}; }
  static Refusal System(const Error& e) { return {0, e.message(), true}; }
  explicit operator bool() const { return failed; }
};

// The JSON error of a refusal; a system failure gets `system_status`.
inline void writeRefusal(http::Response& w, const Refusal& e, int system_status) {
  writeErr(w, e.status > 0 ? e.status : system_status, e.message);
}

}  // namespace lm
