// Admin-access handlers the Router hands requests to.
#pragma once

#include "http/message.h"

namespace lm {

// Declares the admin-access handlers, which share one signature: the request is read-only and
// nothing is returned, so the outcome shows only in w. The sign-in, sign-out, own-password and
// project-member handlers each check the request method themselves and answer 405 for one they do
// not serve.
void HandleAdminLoginAPI(http::Response& w, const http::Request& r);
void HandleAdminOAuthStatusAPI(http::Response& w, const http::Request& r);
void HandleAdminOAuthUnlinkAPI(http::Response& w, const http::Request& r);
void HandleAdminLogoutAPI(http::Response& w, const http::Request& r);
void HandleAdminMeAPI(http::Response& w, const http::Request& r);
void HandleAdminWebSSOTicketAPI(http::Response& w, const http::Request& r);
void HandleAdminUsersAPI(http::Response& w, const http::Request& r);
void HandleAdminUserItemAPI(http::Response& w, const http::Request& r);
void HandleAdminRolesAPI(http::Response& w, const http::Request& r);
void HandleAdminRoleItemAPI(http::Response& w, const http::Request& r);
void HandleAdminPasswordAPI(http::Response& w, const http::Request& r);
void HandleAdminProjectMembersAPI(http::Response& w, const http::Request& r);

}  // namespace lm
