// Web single-sign-on tickets and their API and landing page.
#include "admin/web_sso.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/handlers.h"
#include "core/crypto.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "http/url.h"

namespace lm {

namespace {

// The ticket map, keyed by the SHA-256 of the ticket so that looking a
// guess up compares digests, not the secret itself. mu guards tickets,
// sweeps included.
struct TicketStore {
  // Held by issue and consume for their whole map work, so a sweep can't invalidate an iterator
  // another request is using.
  std::mutex mu;
  std::map<std::string, webSSOTicket> tickets;
};

// The store is allocated once and never freed, so a thread still running at process exit can't
// meet a destroyed mutex or map.
TicketStore& Store() {
  static TicketStore* s = new TicketStore();
  return *s;
}

// The caller must hold mu. Issuing and consuming both sweep first, so expired tickets leave the
// map without a timer. A ticket still counts in the second equal to ExpireAt: issued at 1000, it
// lasts through 1090 and is dropped at 1091.
void SweepLocked(TicketStore& s, int64_t now) {
  for (auto it = s.tickets.begin(); it != s.tickets.end();) {
    if (it->second.ExpireAt < now)
      it = s.tickets.erase(it);
    else
      ++it;
  }
}

}  // namespace

std::string sanitizeAdminNext(std::string_view next) {
  std::string s = Trim(next);
  if (s.empty()) return "/admin";
  // The slash is added before the prefix test, so "admin/users" becomes "/admin/users", while
  // "logs" becomes "/logs" and falls back to "/admin".
  if (s.front() != '/') s.insert(s.begin(), '/');
  if (!StartsWith(s, "/admin")) return "/admin";
  if (Contains(s, "://") || Contains(s, "..")) return "/admin";
  if (s.find_first_of(" \t\r\n") != std::string::npos) return "/admin";
  return s;
}

Result<IssuedTicket> issueWebSSOTicket(int64_t admin_id, std::string_view username, std::string_view next,
                                       int64_t session_gen) {
  IssuedTicket out;
  out.ticket = crypto::HexEncode(crypto::RandomBytes(24));
  int64_t now = timeutil::NowUnix();
  out.expire_at = now + kWebSSOTicketSeconds;
  out.next = sanitizeAdminNext(next);
  TicketStore& s = Store();
  std::lock_guard<std::mutex> lock(s.mu);
  SweepLocked(s, now);
  s.tickets[crypto::SHA256(out.ticket)] =
      webSSOTicket{admin_id, std::string(username), out.next, out.expire_at, session_gen};
  return out;
}

std::optional<webSSOTicket> consumeWebSSOTicket(std::string_view ticket) {
  if (ticket.empty()) return std::nullopt;
  int64_t now = timeutil::NowUnix();
  TicketStore& s = Store();
  std::lock_guard<std::mutex> lock(s.mu);
  SweepLocked(s, now);
  auto it = s.tickets.find(crypto::SHA256(ticket));
  if (it == s.tickets.end() || it->second.ExpireAt < now) return std::nullopt;
  // The entry is copied out because erasing it invalidates the iterator. Lookup and removal share
  // one lock, so of two requests with the same ticket only one gets it.
  webSSOTicket t = it->second;
  s.tickets.erase(it);
  t.Next = sanitizeAdminNext(t.Next);
  return t;
}

#ifdef LUMERET_TEST_HOOKS
void ShiftWebSSOTicketsForTest(int64_t delta) {
  TicketStore& s = Store();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& [k, t] : s.tickets) t.ExpireAt += delta;
}
#endif

void HandleAdminWebSSOTicketAPI(http::Response& w, const http::Request& r) {
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  auto admin = GetCurrentAdmin(r);
  if (!admin || admin->id < 1 || admin->username.empty()) return writeErr(w, 401, "unauthorized");
  std::string next;
  if (auto body = json::Parse(r.body); body.ok() && body.value.is_object()) json::GetString(body.value, "next", &next);
  // A body that isn't a JSON object is no error; the query parameter then supplies the path. If
  // both are empty, issuing turns the path into "/admin".
  if (next.empty()) next = Trim(r.QueryValue("next"));
  auto issued = issueWebSSOTicket(admin->id, admin->username, next, admin->session_gen);
  if (!issued.ok()) return writeErr(w, 500, "ticket failed");
  writeAdminLog(r, "web_sso_ticket");
  Json data = Json::object();
  data["ticket"] = issued.value.ticket;
  data["expire_at"] = issued.value.expire_at;
  data["next"] = issued.value.next;
  // The ticket is plain hex and needs no escaping, but next may hold its own "?" or "&", which
  // would otherwise break up this query string.
  data["path"] = "/admin/web-sso?ticket=" + issued.value.ticket + "&next=" + http::QueryEscape(issued.value.next);
  writeOK(w, data, "ok");
}

void handleAdminWebSSOPage(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return http::WriteText(w, 405, "method not allowed");
  // The ticket is spent here, before the checks below, so a login that fails one of them needs a
  // new ticket.
  auto ticket = consumeWebSSOTicket(r.QueryValue("ticket"));
  if (!ticket) return http::Redirect(w, r, "/admin/login", 302);
  std::string target = ticket->Next;
  // The path stored with the ticket wins. The query's next is consulted only when the ticket holds
  // the default, and it passes the same sanitizing.
  if (target == "/admin") {
    std::string q = sanitizeAdminNext(r.QueryValue("next"));
    if (q != "/admin") target = q;
  }
  // This comparison has to come before the cookies are set, or a ticket from an outdated session
  // would still sign the browser in.
  if (adminSessionGen(ticket->UID) != ticket->SessionGen) return http::Redirect(w, r, "/admin/login", 302);
  if (!setAuthCookies(w, r, ticket->UID, ticket->Username)) return http::Redirect(w, r, "/admin/login", 302);
  writeAdminLogAs(r, "web_sso_login", ticket->Username);
  http::Redirect(w, r, target, 302);
}

}  // namespace lm
