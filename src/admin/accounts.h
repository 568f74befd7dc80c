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
// Accounts the caller may change: not a super-administrator (unless the
// caller is one) and holding nothing the caller lacks.
bool adminMayManageAccount(int64_t caller_id, int64_t target_id);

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
