// One-time single-sign-on tickets: a signed-in administrator asks for a
// link that signs another browser in within 90 seconds. Memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/message.h"

namespace lm {

constexpr int64_t kWebSSOTicketSeconds = 90;

struct webSSOTicket {
  int64_t UID = 0;
  std::string Username;
  std::string Next;
  int64_t ExpireAt = 0;
  // The session generation of the session that asked for the ticket: a
  // password change or reset in between makes the ticket worthless.
  int64_t SessionGen = 0;
};

// A path below "/admin" without "://", "..", blanks or line breaks; anything
// else (and empty) is "/admin".
std::string sanitizeAdminNext(std::string_view next);

struct IssuedTicket {
  std::string ticket;  // 48 lower-case hex digits
  int64_t expire_at = 0;
  std::string next;  // sanitised
};
Result<IssuedTicket> issueWebSSOTicket(int64_t admin_id, std::string_view username, std::string_view next,
                                       int64_t session_gen = 0);
// Found tickets are removed at once, so each works once.
std::optional<webSSOTicket> consumeWebSSOTicket(std::string_view ticket);

#ifdef LUMERET_TEST_HOOKS
// Moves every stored ticket's expiry by delta seconds. Tests only.
void ShiftWebSSOTicketsForTest(int64_t delta);
#endif

void handleAdminWebSSOPage(http::Response& w, const http::Request& r);

}  // namespace lm
