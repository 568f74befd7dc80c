// What a back-office operation that tests can call without HTTP gives back
// when it refuses: the HTTP status and message its handler answers, or,
// with status 0, a system failure whose text is the message (the handler
// picks the status: 422 for readers, 500 for writers).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "http/envelope.h"

namespace lm {

struct Refusal {
  int status = 0;
  std::string message;
  bool failed = false;
  Error cause;  // of a failure of the system (the disk, the database); none for a rule

  static Refusal Rule(int status, std::string message) { return {status, std::move(message), true, Error()}; }
  static Refusal System(const Error& e) { return {0, e.message(), true, e}; }
  // A failure of the system answered with `status` and a text of its own.
  static Refusal Failure(int status, std::string message, const Error& e) {
    return {status, std::move(message), true, e};
  }
  explicit operator bool() const { return failed; }
};

// The JSON error of a refusal; a system failure gets `system_status`
// unless it has its own, and goes through writeSaveFailure (logged under
// `what`; 507 for a full disk).
inline void writeRefusal(http::Response& w, const http::Request& r, std::string_view what, const Refusal& e,
                         int system_status) {
  int status = e.status > 0 ? e.status : system_status;
  if (e.cause) return writeSaveFailure(w, r, what, e.cause, status, e.message);
  writeErr(w, status, e.message);
}

}  // namespace lm
