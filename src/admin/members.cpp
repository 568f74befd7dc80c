// The members of one project: list, add, remove.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/accounts.h"
#include "admin/handlers.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Lists, adds and removes the accounts that belong to one project. HandleAdminProjectMembersAPI
// splits the path, checks the session, turns the slug into a project id and checks the permission
// before it calls one of the three helpers. The two that write also check that the caller may
// assign this project and manage the target account. After a successful write they call
// InvalidateAdminACL for that account and log the action.
void listProjectMembersAPI(http::Response& w, const std::string& slug, int64_t project_id) {
  DatabasePtr db = GetDB();
  std::string p = db->Prefix();
  // The inner join leaves out membership rows whose account no longer exists. A NULL status is
  // reported as 1 and a NULL display name as empty text.
  auto rows = db->GetAllPrepared("SELECT a.id AS id, a.username AS username, COALESCE(a.display_name, '') AS display_name, "
                                 "COALESCE(a.status, 1) AS status, m.created_at AS created_at FROM " +
                                     p + "project_members m JOIN " + p +
                                     "admins a ON a.id = m.admin_id WHERE m.project_id = ? ORDER BY a.username ASC",
                                 {project_id});
  if (rows.err) return writeDBError(w, "list project members", rows.err);
  Json members = Json::array();
  for (const Row& row : rows.value) {
    Json m = Json::object();
    m["id"] = ToInt64(row, "id");
    m["username"] = ToString(row, "username");
    m["display_name"] = ToString(row, "display_name");
    m["status"] = ToInt64(row, "status");
    m["created_at"] = ToInt64(row, "created_at");
    members.push_back(std::move(m));
  }
  Json data = Json::object();
  data["project_slug"] = slug;
  data["project_id"] = project_id;
  data["members"] = members;
  writeOK(w, data, "ok");
}

void addProjectMemberAPI(http::Response& w, const http::Request& r, const std::string& slug, int64_t project_id) {
  auto parsed = json::Parse(r.body);
  if (!parsed.ok() || !parsed.value.is_object()) return writeErr(w, 400, "invalid json");
  int64_t admin_id = 0;
  std::string username;
  // Shared by both reads, so a wrong type in either member refuses the whole body.
  Error type_err;
  json::GetInt(parsed.value, "admin_id", &admin_id, &type_err);
  json::GetString(parsed.value, "username", &username, &type_err);
  if (type_err) return writeErr(w, 400, "invalid json");
  int64_t caller = currentAdminID(r);
  if (!adminMayAssignProjects(caller, {slug})) return writeCannotAssign(w);
  DatabasePtr db = GetDB();
  std::string p = db->Prefix();
  // A positive admin_id wins and the username is then ignored: {"admin_id": 7, "username": "bob"}
  // adds account 7. Zero, a negative number or no id falls back to the name.
  if (admin_id > 0) {
    auto found = db->GetOnePrepared("SELECT id FROM " + p + "admins WHERE id = ?", {admin_id});
    if (found.err || !found.value) return writeErr(w, 404, "user not found");
  } else {
    username = Trim(username);
    if (username.empty()) return writeErr(w, 400, "username or admin_id required");
    auto found = db->GetRowPrepared("SELECT id, username FROM " + p + "admins WHERE username = ?", {username});
    // The database may match names without regard to case, so the stored name is compared again
    // exactly: "Bob" does not add the account "bob".
    if (found.err || !found.value || ToString(*found.value, "username") != username)
      return writeErr(w, 404, "user not found");
    admin_id = ToInt64(*found.value, "id");
  }
  // Can only be asked here, because a request by user name has no account id until the lookup
  // above.
  if (!adminMayManageAccount(caller, admin_id)) return writeCannotManage(w);
  auto existing = db->GetOnePrepared("SELECT id FROM " + p + "project_members WHERE admin_id = ? AND project_id = ?",
                                     {admin_id, project_id});
  if (existing.err) return writeDBError(w, "add project member", existing.err);
  if (existing.value) return writeErr(w, 409, "already a member");
  auto ins = db->InsertPrepared("INSERT INTO " + p + "project_members (admin_id, project_id, created_at) VALUES (?, ?, ?)",
                                {admin_id, project_id, timeutil::NowUnix()});
  if (ins.err) return writeDBError(w, "add project member", ins.err);
  // Must follow the insert. Invalidated earlier, the rights could be loaded again from the old
  // rows and stay stale.
  InvalidateAdminACL(admin_id);
  writeAdminLog(r, "project_member_add:" + slug + ":" + std::to_string(admin_id));
  // The answer to an add is the whole member list, read again with the new row in it.
  listProjectMembersAPI(w, slug, project_id);
}

void removeProjectMemberAPI(http::Response& w, const http::Request& r, const std::string& slug, int64_t project_id,
                            int64_t admin_id) {
  int64_t caller = currentAdminID(r);
  if (!adminMayAssignProjects(caller, {slug})) return writeCannotAssign(w);
  if (!adminMayManageAccount(caller, admin_id)) return writeCannotManage(w);
  DatabasePtr db = GetDB();
  auto del = db->DeletePrepared(
      "DELETE FROM " + db->Prefix() + "project_members WHERE admin_id = ? AND project_id = ?", {admin_id, project_id});
  if (del.err) return writeDBError(w, "remove project member", del.err);
  // The number of deleted rows tells whether the account was a member, so no query is needed
  // beforehand. With nothing removed, neither the invalidation nor the log entry happens.
  if (del.value == 0) return writeErr(w, 404, "member not found");
  InvalidateAdminACL(admin_id);
  writeAdminLog(r, "project_member_remove:" + slug + ":" + std::to_string(admin_id));
  Json data = Json::object();
  data["project_slug"] = slug;
  data["admin_id"] = admin_id;
  writeOK(w, data, "ok");
}

}  // namespace

void HandleAdminProjectMembersAPI(http::Response& w, const http::Request& r) {
  // substr throws when its start lies past the end, so the prefix length is capped at the path's
  // size and a shorter path gives empty text. "/api/admin/projects/shop/members/7/" becomes
  // "shop/members/7", which splits into three segments: slug, "members" and account id.
  std::string rest = TrimChars(r.path.substr(std::min(r.path.size(), std::string("/api/admin/projects/").size())), "/");
  std::vector<std::string> seg = Split(rest, "/");
  if (seg.size() < 2 || seg[1] != "members") return writeErr(w, 404, "not found");
  std::string slug = Trim(seg[0]);
  if (slug.empty() || Contains(slug, "..")) return writeErr(w, 400, "invalid project");
  // The session comes before the project lookup, so anonymous callers
  // learn nothing about which projects exist.
  if (!requireAdmin(w, r)) return;
  int64_t project_id = ResolveProjectIDBySlug(slug);
  if (project_id < 1) return writeErr(w, 404, "project not found");
  if (seg.size() == 2 && r.method == "GET") {
    if (!requirePerm(w, r, "users.read")) return;
    return listProjectMembersAPI(w, slug, project_id);
  }
  if (seg.size() == 2 && r.method == "POST") {
    if (!requirePerm(w, r, "users.write")) return;
    return addProjectMemberAPI(w, r, slug, project_id);
  }
  if (seg.size() == 3 && r.method == "DELETE") {
    if (!requirePerm(w, r, "users.write")) return;
    // Text that is not a number becomes 0, so "abc", "0" and "-3" all get the same 400.
    int64_t admin_id = ParseInt64(seg[2]).value_or(0);
    if (admin_id < 1) return writeErr(w, 400, "invalid admin id");
    return removeProjectMemberAPI(w, r, slug, project_id, admin_id);
  }
  // Also reached when the method is known but the number of segments does not fit it, such as GET
  // with an account id or DELETE without one.
  writeErr(w, 405, "method not allowed");
}

}  // namespace lm
