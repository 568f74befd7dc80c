// Admin-access handlers whose part of the system is not built yet.
#include "admin/handlers.h"
#include "http/envelope.h"

namespace lm {

// Answers each of these administrator calls by handing the response and the request straight to
// writeNotImplemented. None of the handlers looks at the method, the session or the body itself,
// and none reads or writes the database, so what the client sees is decided by that one helper.
// They share no state and do not call one another, so one can be replaced without touching the
// rest.
void HandleAdminLoginAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminOAuthStatusAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminOAuthUnlinkAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminLogoutAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminMeAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminWebSSOTicketAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminUsersAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminUserItemAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminRolesAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminRoleItemAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminPasswordAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminProjectMembersAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdmin(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }

}  // namespace lm
