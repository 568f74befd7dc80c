// The entry reactions API: one like and one "useful" per entry and visitor.
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "render/unavailable.h"
#include "site/engagement.h"
#include "site/client_limits.h"
#include "site/handlers.h"
#include "site/path_helpers.h"
#include "site/rank.h"
#include "site/visitor.h"
#include "site/visitor_marks.h"

namespace lm {

namespace {

// True when the reaction is new. The unique key (entry_id, kind,
// visitor_key) makes the insert-or-ignore decide, so two identical requests
// at the same moment count once; the counter moves in the same unit.
Result<bool> RecordReaction(const DatabasePtr& db, int64_t entry_id, const std::string& kind, const std::string& key) {
  const std::string p = db->Prefix();
  ProjectEngageChange change;  // the kept project totals follow the counter
  auto tx = db->Begin();
  if (!tx.ok()) return tx.err;
  auto added = tx.value->UpdatePrepared(
      InsertIgnoreSQLFor(db->Kind(), p + "reactions", {"entry_id", "kind", "visitor_key", "created_at"}),
      {entry_id, kind, key, timeutil::NowUnix()});
  if (!added.ok()) return added.err;
  if (added.value == 0) {
    change.Committed(0, {});
    return false;  // the destructor rolls back the empty unit
  }
  // The visitor's kept marks go on every way out: a commit that reports a
  // failure may still have been made.
  struct Forget {
    const std::string& visitor;
    ~Forget() { VisitorMarked(visitor); }
  } forget{key};
  const std::string column = kind == "like" ? "like_count" : "useful_count";
  if (Error err = tx.value->Exec("UPDATE " + p + "entries SET " + column + " = " + column + " + 1 WHERE id = ?",
                                 {entry_id}))
    return err;
  auto entry = readEngagedEntry(*tx.value, p, entry_id);
  if (!entry.ok()) return entry.err;
  if (Error err = tx.value->Commit()) return err;
  const bool like = kind == "like";
  change.Committed(entry.value.project_id, voteDelta(entry.value, like ? 1 : 0, like ? 0 : 1, 0));
  return true;
}

}  // namespace

void HandleEntryReactAPI(http::Response& w, const http::Request& r) {
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  auto id = parseEntryIDFromPath(r.path);
  if (!id.ok()) return writeErr(w, 400, "invalid entry id");
  std::string kind = r.FormValue("kind");
  if (kind != "like" && kind != "useful") return writeErr(w, 400, "kind must be like or useful");
  DatabasePtr db = GetDB();
  if (!db) return writeErr(w, 503, "database not ready");
  auto open = entryOpenForEngagement(db, id.value);
  if (!open.ok()) return WriteDatabaseUnavailable(w, r, "reaction entry lookup", open.err);
  if (!open.value) return writeErr(w, 404, "entry not found");
  if (!TakeClientAllowance(w, r, ClientAction::kReaction)) return;

  auto added = RecordReaction(db, id.value, kind, visitorKey(r));
  if (!added.ok()) {
    if (added.err.Is(Error::kUnavailable)) return WriteDatabaseUnavailable(w, r, "reaction", added.err);
    Logf("[reactions] entry {} {}: {}", id.value, kind, added.err.message());
    return writeErr(w, 500, "failed to save reaction");
  }
  if (!added.value) return writeOK(w, Json{{"already", true}}, "ok");

  Json data = nullptr;
  auto row = db->GetRowPrepared("SELECT like_count, useful_count FROM " + db->Prefix() + "entries WHERE id = ?",
                                {id.value});
  if (row.ok() && row.value)
    data = Json{{"like_count", ToInt64(*row.value, "like_count")}, {"useful_count", ToInt64(*row.value, "useful_count")}};
  writeOK(w, data, "ok");
}

}  // namespace lm
