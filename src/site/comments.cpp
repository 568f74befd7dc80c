// The captcha API and the entry comments API.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/i18n.h"
#include "core/comment_generation.h"
#include "core/content_generation.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/rate_limit.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "http/request_lang.h"
#include "render/captcha_image.h"
#include "site/captcha_store.h"
#include "site/client_limits.h"
#include "render/unavailable.h"
#include "site/engagement.h"
#include "site/handlers.h"
#include "site/path_helpers.h"
#include "site/rank.h"

namespace lm {

namespace {

// Counted in bytes, so text in three-byte characters fits only about 666 of them. Longer content
// is refused, whereas a nickname over its limit, counted in code points, is cut.
constexpr size_t kCommentMaxBytes = 2000;
constexpr size_t kNicknameMaxChars = 64;

void ListApprovedComments(http::Response& w, const http::Request& r, const DatabasePtr& db, int64_t entry_id) {
  // Stays null when no row matches, so an entry without approved comments, an unknown entry and
  // one in a hidden project all get the same reply.
  Json data = nullptr;
  // An entry of a hidden project has no public comments.
  const std::string p = db->Prefix();
  auto rows = db->GetAllPrepared("SELECT c.id, c.nickname, c.content, c.created_at FROM " + p + "comments c JOIN " + p +
                                     "entries e ON e.id = c.entry_id JOIN " + p +
                                     "projects pr ON pr.id = e.project_id WHERE c.entry_id = ? AND c.status = "
                                     "'approved' AND pr.visible = 1 ORDER BY c.id ASC",
                                 {entry_id});
  if (!rows.ok()) return WriteDatabaseUnavailable(w, r, "comment list", rows.err);
  if (!rows.value.empty()) data = RowsToJson(rows.value);
  writeOK(w, data, "ok");
}

// The row and, for an approved comment, the entry's counter in one unit.
Result<int64_t> InsertComment(const DatabasePtr& db, int64_t entry_id, const std::string& nickname,
                              const std::string& content, const std::string& status, const std::string& ip_hash) {
  const std::string p = db->Prefix();
  // Told of the change only after a successful commit; every early return below leaves without
  // calling Committed.
  ProjectEngageChange change;  // the kept project totals follow the counter
  auto tx = db->Begin();
  if (!tx.ok()) return tx.err;
  int64_t now = timeutil::NowUnix();
  auto id = tx.value->InsertPrepared("INSERT INTO " + p +
                                         "comments (entry_id, nickname, content, status, ip_hash, created_at, "
                                         "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                     {entry_id, nickname, content, status, ip_hash, now, now});
  if (!id.ok()) return id.err;
  engagedEntry entry;
  // Only an approved comment raises the counter. A pending one leaves the entry's row untouched.
  if (status == "approved") {
    if (Error err = tx.value->Exec("UPDATE " + p + "entries SET comment_count = comment_count + 1 WHERE id = ?",
                                   {entry_id}))
      return err;
    // Read inside the same transaction and after the update, so the values already include this
    // comment.
    auto read = readEngagedEntry(*tx.value, p, entry_id);
    if (!read.ok()) return read.err;
    entry = read.value;
  }
  if (Error err = tx.value->Commit()) return err;
  // Follows the commit, so whoever sees the new generation can already read the new row.
  if (status == "approved") BumpCommentGeneration(entry_id);  // a pending one shows nowhere yet
  change.Committed(entry.project_id, voteDelta(entry, 0, 0, 1));
  return id.value;
}

// Runs the checks in a fixed order: the form fields first, then the entry lookup, the address
// allowance and last the captcha, which can be spent only once. The row gets a shortened hash of
// the client address, not the address itself. Switching comments off stops posting only; the list
// above does not look at that setting.
void PostComment(http::Response& w, const http::Request& r, const DatabasePtr& db, int64_t entry_id) {
  if (!IsCommentsEnabled()) return writeErr(w, 403, "comments disabled");
  std::string nickname = utf8::TrimSpace(r.FormValue("nickname"));
  std::string content = utf8::TrimSpace(r.FormValue("content"));
  std::string website = utf8::TrimSpace(r.FormValue("website"));
  // "website" is a trap field: people never see it, form-filling robots do.
  if (!website.empty()) return writeErr(w, 400, "failed to post comment");
  if (content.empty()) return writeErr(w, 400, "content required");
  // The guest name is stored as text in the language of the poster's request, so later readers see
  // it in that language.
  if (nickname.empty()) nickname = TLang(http::Context(r).lang, "entry.guest_nickname");
  nickname = utf8::TruncateCodePoints(nickname, kNicknameMaxChars);
  if (content.size() > kCommentMaxBytes) return writeErr(w, 400, "content too long");
  // Checked before the captcha is spent, so a refused post costs no code.
  auto open = entryOpenForEngagement(db, entry_id);
  if (!open.ok()) return WriteDatabaseUnavailable(w, r, "comment entry lookup", open.err);
  if (!open.value) return writeErr(w, 404, "entry not found");

  // Before the captcha: a refused post spends no code.
  if (!TakeClientAllowance(w, r, ClientAction::kComment)) return;
  // The attempt has already been counted for the address, so a wrong answer costs both the code
  // and part of the allowance, and the visitor needs a new captcha to try again.
  auto [ok, message] = VerifyAndConsumeCaptcha(r.FormValue("captcha_key"), r.FormValue("captcha"));
  if (!ok) return writeErr(w, 400, message);

  // Any policy value other than "auto" leaves the comment pending, so an unknown setting does not
  // publish it.
  std::string status = CommentPolicy() == "auto" ? "approved" : "pending";
  // The address without the port: the port changes with every connection.
  std::string ip_hash = crypto::HexEncode(crypto::SHA256(http::Context(r).client_ip).substr(0, 8));
  auto id = InsertComment(db, entry_id, nickname, content, status, ip_hash);
  if (!id.ok()) {
    // An unreachable database gets its own reply; every other failure is logged with its cause,
    // while the visitor sees only a general message. The captcha is already used up in both cases.
    if (id.err.Is(Error::kUnavailable)) return WriteDatabaseUnavailable(w, r, "comment insert", id.err);
    Logf("[comments] insert for entry {}: {}", entry_id, id.err.message());
    return writeErr(w, 500, "failed to post comment");
  }
  // The status tells the client whether the comment is approved at once or still pending.
  writeOK(w, Json{{"id", id.value}, {"status", status}}, "ok");
}

}  // namespace

void HandleCaptchaAPI(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  // One address cannot push other visitors' codes out of the bounded store.
  if (!TakeClientAllowance(w, r, ClientAction::kCaptcha)) return;
  std::string code = GenerateCaptchaCode(kCaptchaLength);
  std::string key = NewCaptchaKey();
  // The owner is the same address key that the limiter counts by, so the store's per-owner bound
  // and the request limit apply to the same visitor. The code is stored before the picture is
  // made; if that fails, the key is never sent and the entry stays until it expires or is evicted.
  GetCaptchaStore().Set(key, code, kCaptchaTTL, ClientLimitKey(http::Context(r).client_ip));
  auto image = GenerateCaptchaImage(code);
  if (!image.ok()) {
    Logf("[captcha] image: {}", image.err.message());
    return writeErr(w, 500, "captcha image failed");
  }
  // The key works once, so a cached reply would hand out a code that may already be spent.
  w.header.Set("Cache-Control", "no-store");
  writeOK(w, Json{{"key", key}, {"image", image.value}}, "ok");
}

void HandleEntryCommentsAPI(http::Response& w, const http::Request& r) {
  // The id is checked before the method, so a bad id gives 400 even for a method that is not
  // supported.
  auto id = parseEntryIDFromPath(r.path);
  if (!id.ok()) return writeErr(w, 400, "invalid entry id");
  if (r.method != "GET" && r.method != "POST") return writeErr(w, 405, "GET or POST only");
  DatabasePtr db = GetDB();
  // No database handle gives a 503 here, so both branches below can use db without testing it.
  if (!db) return writeErr(w, 503, "database not ready");
  if (r.method == "GET") return ListApprovedComments(w, r, db, id.value);
  PostComment(w, r, db, id.value);
}

}  // namespace lm
