// Administrator accounts, roles and project members: the helpers behind
// their APIs, and the rule that keeps an administrator from granting more
// than it holds.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "http/message.h"

namespace lm {

// ---- Limits of the stored texts, in characters ----

// Bounded like every text a client stores, the first account (made at
// install) included; the sign-in log records names cut to it.
inline constexpr size_t kMaxUsernameChars = 64;
inline constexpr size_t kMaxDisplayNameChars = 128;
inline constexpr size_t kMaxRoleCodeChars = 64;
inline constexpr size_t kMaxRoleNameChars = 128;
inline constexpr size_t kMaxDescriptionChars = 512;

// Whether text has more than max characters.
bool tooLong(std::string_view text, size_t max);
// "<what> too long (at most <max> characters)".
std::string tooLongMessage(std::string_view what, size_t max);

// The one rule for a new account's (trimmed, non-empty) user name, at
// install and in the back office: at most kMaxUsernameChars characters, no
// white space, control characters, quotes, angle brackets or backslashes.
// The refusal's text, or "" for a good name.
inline constexpr const char* kUsernameCharsRefused =
    "username may not contain blanks, quotes, angle brackets or backslashes";
std::string adminUsernameRefusal(std::string_view username);

// Logs a database failure once, with what was being done, and answers 500
// "database error": the database's own text never reaches the client.
void writeDBError(http::Response& w, std::string_view what, const Error& err);

// ---- Accounts ----

// [{id, code, name, is_system}] of the account's roles by role id.
Json listAdminRolesDetail(int64_t admin_id);
// Slugs of the member projects, ascending.
std::vector<std::string> listMemberProjectSlugs(int64_t admin_id);
// Distinct role ids in first-seen order, ids before codes; "invalid role"
// for an unknown id or code.
Result<std::vector<int64_t>> resolveRoleIDs(const std::vector<int64_t>& role_ids,
                                            const std::vector<std::string>& role_codes);
bool roleIDsContainSuper(const std::vector<int64_t>& role_ids);
// Replaces the account's roles; the first failed insertion is returned.
Error replaceAdminRoles(int64_t admin_id, const std::vector<int64_t>& role_ids);
// Replaces the memberships (unknown slugs are skipped).
void replaceAdminProjectMembers(int64_t admin_id, const std::vector<std::string>& slugs);

// ---- Grants: what an administrator who is not a super-administrator may give ----

// The permission codes of a role ("super_admin" stands for every code).
std::set<std::string> rolePermissionSet(int64_t role_id);
// Every code held by the caller (a super-administrator holds everything).
bool adminHoldsAll(int64_t caller_id, const std::set<std::string>& codes);
// Roles the caller may hand out: never "super_admin" unless the caller is a
// super-administrator, and only roles whose permissions it holds itself.
bool adminMayGrantRoles(int64_t caller_id, const std::vector<int64_t>& role_ids);
// Projects the caller may hand out or take away: any with every project
// (a super-administrator, "projects.scope_all"), else only its own member
// projects. Slugs that name no project pass (they are skipped when
// memberships are written).
bool adminMayAssignProjects(int64_t caller_id, const std::vector<std::string>& slugs);
// Accounts the caller may change (edit, reset, disable, delete, change the
// memberships of): not a super-administrator (unless the caller is one),
// holding nothing the caller lacks, and for a caller without every project
// a member of none but the caller's projects.
bool adminMayManageAccount(int64_t caller_id, int64_t target_id);
// The 403 answers of those two refusals.
void writeCannotManage(http::Response& w);
void writeCannotAssign(http::Response& w);

// ---- Roles ----

// Lower case, only a-z 0-9 "_" "-".
std::string sanitizeRoleCode(std::string_view code);
// Known catalogue codes, trimmed, first appearance kept.
std::vector<std::string> normalizePermissionList(const std::vector<std::string>& codes);
std::vector<std::string> listRolePermissions(int64_t role_id);
void replaceRolePermissions(int64_t role_id, const std::vector<std::string>& codes);

// ---- Pages ----

void renderAdminUsers(http::Response& w, const http::Request& r);
void renderAdminRoles(http::Response& w, const http::Request& r);

}  // namespace lm
