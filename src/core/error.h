// Errors as values: an empty Error means success. `if (err)` reads as
// "if there is an error", the way callers check every operation.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace lm {

class Error {
 public:
  // Kinds let callers test an error without matching its text.
  enum Kind : int {
    kNone = 0,
    kGeneric,
    kNotFound,      // a missing file or row
    kDuplicateKey,  // an insert refused by a unique key (both databases)
    kPathEscape,    // a relative path that leaves its root
    kBodyTooLarge,  // a request body over its route's cap
    kUnavailable,   // the database could not be reached or did not answer in time
    kTimedOut,      // a statement stopped by its own time budget (the server is fine)
    kNoSpace,       // the disk (or a quota) is full: nothing more could be written
    kNotDirectory,  // a file stands where the path needs a folder
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = kGeneric) : msg_(std::move(message)), kind_(kind) {
    if (msg_.empty()) msg_ = "error";
  }

  // "prefix: cause", keeping the cause's kind.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    if (!cause) return Error();
    Error e(std::string(prefix) + ": " + cause.msg_, cause.kind_);
    return e;
  }

  explicit operator bool() const { return kind_ != kNone; }
  bool ok() const { return kind_ == kNone; }
  const std::string& message() const { return msg_; }
  Kind kind() const { return kind_; }
  bool Is(Kind k) const { return kind_ == k; }

 private:
  std::string msg_;
  Kind kind_ = kNone;
};

// A value or an error. `value` is meaningful only when `err` is empty.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  bool ok() const { return err.ok(); }
};

}  // namespace lm
