// A thread that must not wait: a server I/O thread tries a request from
// memory first. Work that would wait there (a database statement, an
// outgoing request, another request's render) throws WouldWait before it
// starts, and the request is handed to a handler thread.
#pragma once

namespace lm {

// Not a std::exception, so that no handler's catch takes it for a fault.
struct WouldWait {};

namespace no_wait_detail {
inline thread_local int depth = 0;
}

class NoWaitScope {
 public:
  NoWaitScope() { ++no_wait_detail::depth; }
  ~NoWaitScope() { --no_wait_detail::depth; }
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;
};

inline bool NoWaitHere() { return no_wait_detail::depth > 0; }

// Called where work may wait: throws when this thread must not.
inline void RefuseWaitHere() {
  if (NoWaitHere()) throw WouldWait{};
}

}  // namespace lm
