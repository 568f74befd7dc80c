// The comments moderation page and its two JSON APIs.
#include "manage/comments_admin.h"

#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/comment_generation.h"
#include "core/content_generation.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "index/entry_dates.h"
#include "manage/handlers.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "site/rank.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Applies to the page only, after filtering by access; the JSON list is not cut to it.
constexpr int kPageCommentLimit = 100;

// What one moderation did to the entry's approved-comment count.
struct CountChange {
  // Takes the value 1, -1 or 0. It is 0 also when the comment's status called for a change but no
  // entry row was updated.
  int64_t delta = 0;
};

// The comment's status, read with its row locked by the primary key (MySQL;
// a SQLite write transaction holds the whole database). Statements that
// name the status could be run through the status index instead and lock
// a range of it, which deadlocks against another moderation of the same
// entry. nullopt: the comment is gone.
Result<std::optional<std::string>> lockedStatus(Transaction& tx, const std::string& p, DBKind kind, int64_t id) {
  auto row = tx.GetOnePrepared(
      "SELECT status FROM " + p + "comments WHERE id = ?" + (kind == DBKind::kMySQL ? " FOR UPDATE" : ""), {id});
  if (!row.ok()) return row.err;
  // Success with an empty optional means no such comment; a database failure is reported through
  // the outer Result, so callers must check both.
  if (!row.value) return std::optional<std::string>();
  return std::optional<std::string>(ToString(*row.value));
}

// The status is read under the lock before it is written, and that decides whether the counter
// moves. With two approvals of one pending comment on MySQL, the first raises the count from 4 to
// 5; the second waits for the lock, reads "approved" and leaves it at 5.
Result<CountChange> approveInTx(Transaction& tx, const std::string& p, DBKind kind, int64_t id, int64_t entry_id) {
  CountChange out;
  int64_t now = timeutil::NowUnix();
  auto status = lockedStatus(tx, p, kind, id);
  if (!status.ok()) return status.err;
  if (!status.value) return out;  // deleted meanwhile
  // Only the request that moves the comment out of "pending" raises the count.
  bool moves = *status.value != "approved";
  // Runs for an already approved comment too, which then only gets a new updated_at.
  if (Error err = tx.Exec("UPDATE " + p + "comments SET status = 'approved', updated_at = ? WHERE id = ?", {now, id}))
    return err;
  if (!moves) return out;
  auto raised = tx.UpdatePrepared("UPDATE " + p + "entries SET comment_count = comment_count + 1 WHERE id = ?", {entry_id});
  if (!raised.ok()) return raised.err;
  // No row is updated when the entry no longer exists; the delta then stays 0 and the project
  // totals are not moved either.
  out.delta = raised.value > 0 ? 1 : 0;
  return out;
}

// Serves both "delete" and "reject": a rejected comment is removed, not kept under another status.
Result<CountChange> deleteInTx(Transaction& tx, const std::string& p, DBKind kind, int64_t id, int64_t entry_id) {
  CountChange out;
  auto status = lockedStatus(tx, p, kind, id);
  if (!status.ok()) return status.err;
  if (!status.value) return out;  // another request deleted it
  auto gone = tx.DeletePrepared("DELETE FROM " + p + "comments WHERE id = ?", {id});
  if (!gone.ok()) return gone.err;
  // Only approved comments are part of comment_count, so removing a pending one must leave the
  // counter alone.
  if (gone.value == 0 || *status.value != "approved") return out;
  // The condition on comment_count keeps it from going below zero. At 0 no row matches and the
  // delta is 0, so the project totals do not drop either.
  auto lowered = tx.UpdatePrepared(
      "UPDATE " + p + "entries SET comment_count = comment_count - 1 WHERE id = ? AND comment_count > 0", {entry_id});
  if (!lowered.ok()) return lowered.err;
  out.delta = lowered.value > 0 ? -1 : 0;
  return out;
}

// Runs one moderation as a single transaction, so the comment and its entry's counter change
// together or not at all. bump and change are declared before the transaction and are therefore
// destroyed after it, on the error returns as well.
Error applyModeration(const DatabasePtr& db, int64_t id, int64_t entry_id, bool approve) {
  BumpCommentGenerationOnExit bump(entry_id);
  const std::string p = db->Prefix();
  ProjectEngageChange change;  // the kept project totals follow the counter
  auto tx = db->Begin();
  if (!tx.ok()) return tx.err;
  auto done = approve ? approveInTx(*tx.value, p, db->Kind(), id, entry_id)
                       : deleteInTx(*tx.value, p, db->Kind(), id, entry_id);
  if (!done.ok()) return done.err;
  CountChange c = done.value;
  engagedEntry entry;
  // Read inside the same transaction, after the counter was changed. When the counter did not
  // move, the entry is not needed and keeps its default values.
  if (c.delta != 0) {
    auto read = readEngagedEntry(*tx.value, p, entry_id);
    if (!read.ok()) return read.err;
    entry = read.value;
  }
  if (Error err = tx.value->Commit()) return err;
  // Must come after a successful Commit; otherwise the kept totals would take in a change that the
  // database does not hold.
  change.Committed(entry.project_id, voteDelta(entry, 0, 0, c.delta));
  return Error();
}

// Missing joined rows give empty values, not nulls.
void fillJoinedBlanks(Rows& rows) {
  for (Row& row : rows) {
    for (const char* text : {"entry_title", "url_path", "project_slug"})
      if (row[text].is_null()) row[text] = "";
    // A comment whose entry is gone has no project, and gets id 0 in place of null.
    if (row["project_id"].is_null()) row["project_id"] = int64_t{0};
  }
}

// Shared by the settings API and the page, so both show the same keys. The API builds it again
// after a save, and so answers with the settings as they then stand.
Json commentSettingsJson() {
  Json data = Json::object();
  data["comments_enabled"] = IsCommentsEnabled();
  data["comment_audit"] = IsCommentAuditEnabled();
  data["comment_policy"] = CommentPolicy();
  return data;
}

}  // namespace

// Without a database the result is an empty list, not an error, whereas moderateComment answers
// 503. The left joins keep comments whose entry or project is gone.
Result<Rows> listAdminComments(const DatabasePtr& db, std::string_view status, bool with_entry_id) {
  if (!db) return Rows{};
  const std::string p = db->Prefix();
  std::string q = std::string("SELECT c.id, ") + (with_entry_id ? "c.entry_id, " : "") +
                  "c.nickname, c.content, c.status, c.created_at, e.title AS entry_title, e.url_path, e.project_id, "
                  "p.slug AS project_slug FROM " +
                  p + "comments c LEFT JOIN " + p + "entries e ON e.id = c.entry_id LEFT JOIN " + p +
                  "projects p ON p.id = e.project_id";
  Args args;
  std::string s = Trim(status);
  if (!s.empty()) {
    q += " WHERE c.status = ?";
    args.emplace_back(s);
  }
  // Newest comments first. The limit applies before the callers filter by access, so an
  // administrator of a few projects may get fewer rows than the limit even when older comments of
  // those projects exist.
  q += " ORDER BY c.id DESC LIMIT " + std::to_string(kAdminCommentListLimit);
  auto rows = db->GetAllPrepared(q, args);
  if (!rows.ok()) return rows.err;
  fillJoinedBlanks(rows.value);
  return rows;
}

// The checks run in a fixed order: id, database, existence, permission, action. The comment must
// be looked up first because the permission depends on the project of its entry. An administrator
// without that permission gets 403 even for an unknown action.
ModerationOutcome moderateComment(const DatabasePtr& db, int64_t admin_id, int64_t comment_id, std::string_view action) {
  if (comment_id < 1) return {400, "id required"};
  if (!db) return {503, "database not ready"};
  const std::string p = db->Prefix();
  auto found = db->GetRowPrepared("SELECT c.entry_id, c.status, e.project_id, p.slug AS project_slug FROM " + p +
                                      "comments c LEFT JOIN " + p + "entries e ON e.id = c.entry_id LEFT JOIN " + p +
                                      "projects p ON p.id = e.project_id WHERE c.id = ?",
                                  {comment_id});
  if (!found.ok()) {
    // Not "not found": the comment may well exist; the database's text stays in the log.
    Logf("[comments] moderate {}: {}", comment_id, found.err.message());
    return {500, "moderation failed"};
  }
  if (!found.value) return {404, "not found"};
  const Row& row = *found.value;
  if (!CanProject(admin_id, "comments.moderate", ToInt64(row, "project_id"), ToString(row, "project_slug")))
    return {403, "forbidden"};
  bool approve = action == "approve";
  if (!approve && action != "delete" && action != "reject") return {400, "invalid action"};
  // The status selected above is not passed on: it was read without a lock and may have changed,
  // so the transaction reads it again.
  if (Error err = applyModeration(db, comment_id, ToInt64(row, "entry_id"), approve)) {
    // A moderation that did not happen is never answered "ok".
    Logf("[comments] moderate {}: {}", comment_id, err.message());
    return {500, "moderation failed"};
  }
  // The default outcome stands for success; the API handler compares its status with 200, so that
  // default has to stay 200.
  return {};
}

void HandleAdminCommentsAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method == "GET") {
    if (!requirePerm(w, r, "comments.view")) return;
    auto rows = listAdminComments(GetDB(), r.QueryValue("status"), true);
    if (!rows.ok()) {
      // The database's own text stays in the log.
      Logf("[comments] list: {}", rows.err.message());
      return writeErr(w, 500, "failed to list comments");
    }
    int64_t id = currentAdminID(r);
    // Only an administrator without full scope has the list filtered by project access.
    Rows visible = HasScopeAll(id) ? std::move(rows.value) : filterCommentsByAdminAccess(id, std::move(rows.value));
    Json list = RowsToJson(visible);
    // The same list goes out under two keys, so clients may read either one.
    return writeOK(w, Json{{"comments", list}, {"items", list}}, "ok");
  }
  if (r.method != "POST") return writeErr(w, 405, "GET or POST only");
  if (!requirePerm(w, r, "comments.moderate")) return;
  int64_t comment_id = 0;
  std::string action;
  // A body that is not a JSON object leaves the id at 0, and moderateComment then answers 400 "id
  // required".
  if (auto body = json::Parse(r.body); body.ok() && body.value.is_object()) {
    json::GetInt(body.value, "id", &comment_id);
    json::GetString(body.value, "action", &action);
  }
  ModerationOutcome done = moderateComment(GetDB(), currentAdminID(r), comment_id, action);
  if (done.status != 200) return writeErr(w, done.status, done.message);
  writeOK(w, std::string_view("ok"));
}

void HandleAdminCommentsSettingsAPI(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "comments.settings")) return;
  if (r.method == "GET") return writeOK(w, commentSettingsJson(), "ok");
  if (r.method != "POST") return writeErr(w, 405, "GET/POST only");
  auto body = json::Parse(r.body);
  if (!body.ok() || !body.value.is_object()) return writeErr(w, 400, "invalid json");
  // An unset optional and an empty policy mean that the request did not carry the key, which keeps
  // "not sent" apart from false. For comment_audit, true becomes "pending" and false becomes
  // "auto". The shared flag is used only after GetBool has succeeded.
  std::optional<bool> enabled;
  std::string policy;
  bool flag = false;
  if (json::GetBool(body.value, "comments_enabled", &flag)) enabled = flag;
  if (json::GetBool(body.value, "comment_audit", &flag)) policy = flag ? "pending" : "auto";
  if (Error err = UpdateSiteSettingsEngageFull(enabled, policy))
    return writeSaveFailure(w, r, "[comments] settings", err);
  writeAdminLog(r, "comments-settings-save");
  writeOK(w, commentSettingsJson(), TLang(http::Context(r).lang, "admin.saved"));
}

void renderAdminComments(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.comments");
  td.AdminActive = "comments";
  attachAdminPageShell(r, td);
  int64_t id = currentAdminID(r);
  // An empty status lists comments of every status. If the listing fails, the error is logged and
  // the page renders with no comments.
  auto rows = listAdminComments(GetDB(), "", false);
  if (!rows.ok()) Logf("[comments] list: {}", rows.err.message());
  Rows visible = filterCommentsByAdminAccess(id, rows.ok() ? std::move(rows.value) : Rows{});
  // Cut after the access filter, so the 100 rows are all ones this administrator may see. Cutting
  // first could leave the page short while visible comments were dropped.
  if (visible.size() > kPageCommentLimit) visible.resize(kPageCommentLimit);
  for (Row& row : visible) row["created_at_display"] = formatUnixDisplay(ToInt64(row, "created_at"));
  Json& x = *td.Extra;
  x["comments"] = RowsToJson(visible);
  // Counted separately, because the rows above are limited in number and would give too low a
  // figure.
  x["pending_count"] = countPendingCommentsForAdmin(id);
  // Merges the settings into the top level of the template data, beside the comments, not as a
  // nested object.
  x.update(commentSettingsJson());
  x["can_view"] = Can(id, "comments.view");
  x["can_moderate"] = Can(id, "comments.moderate");
  x["can_settings"] = Can(id, "comments.settings");
  RenderTemplateR(w, r, "admin_comments.html", std::move(td));
}

}  // namespace lm
