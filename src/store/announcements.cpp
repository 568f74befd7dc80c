/*
 * Stores announcements in one table and serves them as a navigation list, public pages and editor
 * rows. Saving cleans and checks the input, writes it, then rereads the kept navigation lists and
 * moves the content generation. Navigation lists pass through a process-wide cache: a caller takes
 * the write generation from it before querying and hands it back with the result, so a list
 * overtaken by a write is not kept. Page frames take whatever list is kept and leave rereading to
 * a detached thread, while the public and editor reads query the database on each call.
 */
#include "store/announcements.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/i18n.h"
#include "core/content_generation.h"
#include "core/html_sanitize.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"

namespace lm {

namespace {

// Compared with the size of the cleaned body in bytes, so text in a multi-byte script reaches it
// with fewer characters.
constexpr int64_t kBodyMaxBytes = 200000;
// Must name every column MapSummary reads: one left out would read as 0 or "" there, without an
// error.
constexpr const char* kSummaryColumns = "id, title, published_at, show_in_nav, sort_order, nav_text_color";
constexpr const char* kAdminColumns =
    "id, show_in_nav, nav_text_color, sort_order, status, title, body, published_at, created_at, updated_at, created_by";

std::string annTable(const DatabasePtr& db) { return db->Prefix() + "announcements"; }

// Needs at least one character between the brackets, so "<>" and a "<" that is never closed stay
// in the text.
const RE2& TagPattern() {
  static const RE2 re("<[^>]+>");
  return re;
}

// Pages count from 1: page 3 of size 20 skips 40 rows, and page 0 or a negative page gives the
// first page.
int64_t Offset(int64_t page, int64_t size) { return page <= 0 ? 0 : size * (page - 1); }

// With nav_list set, ShowInNav is true whatever the row holds; ReadNav's query has already
// selected on that column. The colour is normalized on reading too, so a stored value of another
// form comes out as "".
AnnouncementSummary MapSummary(const Row& r, bool nav_list) {
  AnnouncementSummary s;
  s.ID = ToInt64(r, "id");
  s.Title = utf8::TrimSpace(ToString(r, "title"));
  s.PublishedAt = ToInt64(r, "published_at");
  s.ShowInNav = nav_list || ToInt64(r, "show_in_nav") != 0;
  s.SortOrder = ToInt64(r, "sort_order");
  s.NavTextColor = NormalizeNavTextColor(ToString(r, "nav_text_color"));
  return s;
}

// Body is passed on as stored; the cleaning on reading happens in GetAnnouncementPublic.
AnnouncementAdminRow mapAnnouncementAdminRow(const Row& r) {
  AnnouncementAdminRow a;
  a.ID = ToInt64(r, "id");
  a.ShowInNav = ToInt64(r, "show_in_nav") != 0;
  a.NavTextColor = NormalizeNavTextColor(ToString(r, "nav_text_color"));
  a.SortOrder = ToInt64(r, "sort_order");
  a.Status = ToInt64(r, "status");
  a.Title = utf8::TrimSpace(ToString(r, "title"));
  a.Body = ToString(r, "body");
  a.PublishedAt = ToInt64(r, "published_at");
  a.CreatedAt = ToInt64(r, "created_at");
  a.UpdatedAt = ToInt64(r, "updated_at");
  a.CreatedBy = ToInt64(r, "created_by");
  return a;
}

// `where` is appended straight after the table name, so it must be empty or begin with a space.
Result<int64_t> Count(const DatabasePtr& db, const std::string& where, const Args& args) {
  auto row = db->GetRowPrepared("SELECT COUNT(*) AS c FROM " + annTable(db) + where, args);
  if (row.err) return row.err;
  return row.value ? ToInt64(*row.value, "c") : 0;
}

// The navigation lists, per limit, with the handle and the write
// generation each was read in. A write bumps the generation after it has
// run; a list read under an older generation is returned but not kept.
// The frame shows a kept list of the live handle even once it is stale,
// until a read replaces it.
class NavCache {
 public:
  // A list of db read since the last write.
  bool Find(const DatabasePtr& db, int limit, std::vector<AnnouncementSummary>* out, uint64_t* gen) {
    // The generation is handed out on a miss as well, since the caller needs the value from before
    // its query for Put to notice a write that ran meanwhile.
    std::lock_guard lock(mu_);
    *gen = gen_;
    auto it = lists_.find(limit);
    // An expired weak_ptr locks to null, so a list from a destroyed handle cannot match a new one
    // that happens to have the same address.
    if (it == lists_.end() || it->second.db.lock() != db || it->second.gen != gen_) return false;
    *out = it->second.list;
    return true;
  }
  // Keeps a list read in generation gen; true when it differs from what
  // the frame showed for db (nothing for a list of another handle).
  bool Put(const DatabasePtr& db, int limit, uint64_t gen, const std::vector<AnnouncementSummary>& list) {
    std::lock_guard lock(mu_);
    // A read begun in generation 4 and finished after Invalidate moved it to 5 may hold rows from
    // before the write, so it is dropped.
    if (gen != gen_) return false;
    Kept& k = lists_[limit];
    // Must be worked out before k is overwritten. A limit not seen before gets an empty entry
    // without a handle, so a first list counts as a change only if it has items.
    const bool changed = k.db.lock() == db ? k.list != list : !list.empty();
    k = Kept{list, db, gen, timeutil::SteadyMilli()};
    return changed;
  }
  // The list of db kept for the frame (empty when none); true when it
  // should be read again.
  bool Shown(const DatabasePtr& db, int limit, std::vector<AnnouncementSummary>* out) {
    // Unlike Find, this copies out a list of an older generation too; staleness shows only in the
    // return value.
    std::lock_guard lock(mu_);
    auto it = lists_.find(limit);
    if (it == lists_.end() || it->second.db.lock() != db) return true;
    *out = it->second.list;
    return it->second.gen != gen_ || timeutil::SteadyMilli() - it->second.read_ms >= kRefreshMs;
  }
  // The lists stay in place for Shown. Moving the one generation makes those of every limit stale
  // together.
  void Invalidate() {
    std::lock_guard lock(mu_);
    ++gen_;
  }
  // Returns a copy so that the caller can go on to Find and Put, which take the same non-recursive
  // lock.
  std::vector<int> Limits() {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& [limit, _] : lists_) out.push_back(limit);
    return out;
  }
  // One read in the background at a time, and none sooner than a second
  // after one failed: a database that is down is not asked per page.
  bool ClaimRefresh() {
    // The test and the claim share one lock, so two pages cannot both start a read. A caller that
    // gets true must call RefreshDone, or no later refresh can be claimed.
    std::lock_guard lock(mu_);
    if (refreshing_ || timeutil::SteadyMilli() < retry_after_ms_) return false;
    refreshing_ = true;
    return true;
  }
  void RefreshDone(bool ok) {
    std::lock_guard lock(mu_);
    refreshing_ = false;
    // A read failing at 5000 ms blocks claims until 6000 ms; a success lifts the wait at once.
    retry_after_ms_ = ok ? 0 : timeutil::SteadyMilli() + kRetryMs;
  }

 private:
  static constexpr int64_t kRefreshMs = 60 * 1000;
  static constexpr int64_t kRetryMs = 1000;
  struct Kept {
    std::vector<AnnouncementSummary> list;
    std::weak_ptr<Database> db;  // the handle the list was read from
    uint64_t gen = 0;
    int64_t read_ms = 0;
  };
  std::mutex mu_;  // guards everything below
  uint64_t gen_ = 0;
  // Entries are replaced but not erased; NavLimit confines the keys to 1 to 20, which bounds the
  // map.
  std::map<int, Kept> lists_;
  bool refreshing_ = false;
  int64_t retry_after_ms_ = 0;
};

// Never destroyed: a read in the background may outlive main.
NavCache& NavLists() {
  static NavCache* c = new NavCache;
  return *c;
}

// Falls back instead of clamping: 0 and 21 both give 8.
int NavLimit(int limit) { return limit < 1 || limit > 20 ? 8 : limit; }

// Reads a navigation list and keeps it; a list unlike the one kept moves
// the content generation, so that no page or model goes on showing that.
Result<std::vector<AnnouncementSummary>> ReadNav(const DatabasePtr& db, int limit, uint64_t gen) {
  // `gen` must have been taken from Find before this query runs, otherwise Put could keep rows
  // older than a write.
  auto rows = db->GetAllPrepared(fmt::format("SELECT {} FROM {} WHERE status = ? AND show_in_nav = ? "
                                             "ORDER BY sort_order ASC, id DESC LIMIT ?",
                                             kSummaryColumns, annTable(db)),
                                 {1, 1, limit});
  if (rows.err) return rows.err;
  std::vector<AnnouncementSummary> out;
  for (const auto& r : rows.value) {
    AnnouncementSummary s = MapSummary(r, true);
    // Untitled rows are dropped after LIMIT has been applied, so 8 rows with one blank title give
    // a list of 7.
    if (!s.Title.empty()) out.push_back(std::move(s));
  }
  if (NavLists().Put(db, limit, gen, out)) BumpContentGeneration();
  return out;
}

// After a write: every kept list read again from db, by the writer.
void RereadNav(const DatabasePtr& db) {
  // Comes before the null check, so the lists turn stale even when there is no database to reread
  // them from.
  NavLists().Invalidate();
  if (!db) return;
  for (int limit : NavLists().Limits()) {
    std::vector<AnnouncementSummary> unused;
    uint64_t gen = 0;
    // Find succeeds here when another reader has already refreshed this limit since the write. A
    // failed read is ignored because the old list remains marked stale, and Shown will ask for it
    // again.
    if (!NavLists().Find(db, limit, &unused, &gen)) (void)ReadNav(db, limit, gen);
  }
}

void RefreshNavInBackground(int limit) {
  if (!NavLists().ClaimRefresh()) return;
  std::thread([limit] {
    // Stays true when there is no live handle, so that case sets no retry delay.
    bool ok = true;
    if (DatabasePtr db = GetDB()) {
      std::vector<AnnouncementSummary> unused;
      uint64_t gen = 0;
      // Called for the generation alone: a list that is current by generation but over a minute
      // old must still be read again.
      NavLists().Find(db, limit, &unused, &gen);
      ok = ReadNav(db, limit, gen).ok();
    }
    NavLists().RefreshDone(ok);
  }).detach();
}

}  // namespace

// The whole text has to match: "#ABC" gives "#abc", while "#abcd" with its four digits gives "".
std::string NormalizeNavTextColor(std::string_view text) {
  static const RE2 re("(?i)^#([0-9a-f]{3}|[0-9a-f]{6})$");
  std::string t = Trim(text);
  if (!RE2::FullMatch(t, re)) return "";
  return ToLowerASCII(t);
}

std::string sanitizeAnnouncementTitle(std::string_view text) {
  std::string t = utf8::TrimSpace(text);
  // Tags go before references are decoded, so a tag written with escaped brackets survives as
  // literal text. The result is therefore plain text, not HTML.
  RE2::GlobalReplace(&t, TagPattern(), "");
  // Trimmed a second time because removing tags and decoding references can expose blanks at the
  // ends.
  t = utf8::TrimSpace(UnescapeHTMLText(t));
  return utf8::TruncateCodePoints(t, 200);
}

Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(const DatabasePtr& db, int limit) {
  if (!db) return std::vector<AnnouncementSummary>{};
  limit = NavLimit(limit);
  std::vector<AnnouncementSummary> out;
  uint64_t gen = 0;
  if (NavLists().Find(db, limit, &out, &gen)) return out;
  // On a miss the caller waits for the database, and gets the list even when Put declines to keep
  // it.
  return ReadNav(db, limit, gen);
}

std::vector<AnnouncementSummary> KeptAnnouncementsNav(int limit) {
  DatabasePtr db = GetDB();
  if (!db) return {};
  limit = NavLimit(limit);
  std::vector<AnnouncementSummary> out;
  // The list returned is the one from before the refresh: the first call for a limit gives an
  // empty list and starts the read that later calls will show.
  if (NavLists().Shown(db, limit, &out)) RefreshNavInBackground(limit);
  return out;
}

Result<Page<AnnouncementSummary>> ListAnnouncementsPublic(const DatabasePtr& db, int64_t page, int64_t size) {
  Page<AnnouncementSummary> out;
  if (!db) return out;
  auto total = Count(db, " WHERE status = ?", {1});
  if (total.err) return total.err;
  out.total = total.value;
  // An out-of-range size falls back to 20 and is not cut to the maximum, so 500 also gives 20.
  if (size < 1 || size > 100) size = 20;
  // The id settles the order of rows with equal published_at, so that ties do not shift between
  // pages.
  auto rows = db->GetAllPrepared(fmt::format("SELECT {} FROM {} WHERE status = ? "
                                             "ORDER BY published_at DESC, id DESC LIMIT ? OFFSET ?",
                                             kSummaryColumns, annTable(db)),
                                 {1, size, Offset(page, size)});
  if (rows.err) return rows.err;
  for (const auto& r : rows.value) out.items.push_back(MapSummary(r, false));
  return out;
}

Result<AnnouncementDetail> GetAnnouncementPublic(const DatabasePtr& db, int64_t id) {
  if (!db) return Error("database unavailable");
  if (id <= 0) return Error("invalid id");
  // A draft fails the status condition and gives the same "not found" as a missing id.
  auto row = db->GetRowPrepared("SELECT id, title, body, published_at FROM " + annTable(db) +
                                    " WHERE id = ? AND status = ?",
                                {id, 1});
  if (row.err) return row.err;
  if (!row.value || ToInt64(*row.value, "id") == 0) return Error("not found", Error::kNotFound);
  AnnouncementDetail d;
  d.ID = ToInt64(*row.value, "id");
  d.Title = utf8::TrimSpace(ToString(*row.value, "title"));
  // SaveAnnouncement cleans the body too; doing it here covers rows that reached the table another
  // way.
  d.Body = SanitizePublicPageHTML(ToString(*row.value, "body"));
  d.PublishedAt = ToInt64(*row.value, "published_at");
  return d;
}

Result<Page<AnnouncementAdminRow>> ListAnnouncementsAdmin(const DatabasePtr& db, int64_t page, int64_t size) {
  Page<AnnouncementAdminRow> out;
  if (!db) return out;
  // No condition on status: drafts are counted and listed here as well.
  auto total = Count(db, "", {});
  if (total.err) return total.err;
  out.total = total.value;
  if (size < 1 || size > 200) size = 100;
  auto rows = db->GetAllPrepared(
      fmt::format("SELECT {} FROM {} ORDER BY id DESC LIMIT ? OFFSET ?", kAdminColumns, annTable(db)),
      {size, Offset(page, size)});
  if (rows.err) return rows.err;
  for (const auto& r : rows.value) out.items.push_back(mapAnnouncementAdminRow(r));
  return out;
}

Result<AnnouncementAdminRow> GetAnnouncementAdmin(const DatabasePtr& db, int64_t id) {
  if (!db) return Error("database unavailable");
  if (id <= 0) return Error("invalid id");
  auto row = db->GetRowPrepared(fmt::format("SELECT {} FROM {} WHERE id = ?", kAdminColumns, annTable(db)), {id});
  if (row.err) return row.err;
  if (!row.value || ToInt64(*row.value, "id") == 0) return Error("not found", Error::kNotFound);
  return mapAnnouncementAdminRow(*row.value);
}

namespace {

// Returns the id of the new or updated row. All checks come before the first statement, so refused
// input writes nothing.
Result<int64_t> SaveAnnouncement(const DatabasePtr& db, int64_t id, int64_t created_by, std::string_view lang,
                                 const AnnouncementInput& in) {
  std::string title = sanitizeAnnouncementTitle(in.title);
  if (title.empty()) return Error(TLang(lang, "admin.announcements_err_title_required"));
  std::string body = SanitizePublicPageHTML(in.body);
  if (static_cast<int64_t>(body.size()) > kBodyMaxBytes) return Error(TLang(lang, "admin.announcements_err_body_too_long"));
  std::string text = body;
  // Works on a copy to see whether text remains between the tags; a body made of tags alone, such
  // as a single image, is refused.
  RE2::GlobalReplace(&text, TagPattern(), " ");
  if (utf8::TrimSpace(text).empty()) return Error(TLang(lang, "admin.announcements_err_body_required"));
  std::string color = NormalizeNavTextColor(in.nav_text_color);
  // Any status other than 1 is stored as 0, a draft.
  int64_t status = in.status == 1 ? 1 : 0;
  int64_t nav = in.show_in_nav ? 1 : 0;
  int64_t now = timeutil::NowUnix();
  if (id <= 0) {
    return db->InsertPrepared("INSERT INTO " + annTable(db) +
                                  " (show_in_nav, nav_text_color, sort_order, status, title, body, published_at, "
                                  "created_at, updated_at, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              {nav, color, in.sort_order, status, title, body, status == 1 ? now : 0, now, now, created_by});
  }
  // Read first for its published_at, and because an UPDATE that matches no row is not an error in
  // SQL: a missing id is reported from here.
  auto existing = GetAnnouncementAdmin(db, id);
  if (existing.err) return existing.err;
  int64_t published = existing.value.PublishedAt;
  // The first publication time is kept: a notice published at 1000, withdrawn and published again
  // at 2000 still has 1000. The update also leaves created_at and created_by alone.
  if (status == 1 && published <= 0) published = now;
  auto upd = db->UpdatePrepared("UPDATE " + annTable(db) +
                                    " SET show_in_nav = ?, nav_text_color = ?, sort_order = ?, status = ?, title = ?, "
                                    "body = ?, published_at = ?, updated_at = ? WHERE id = ?",
                                {nav, color, in.sort_order, status, title, body, published, now, id});
  if (upd.err) return upd.err;
  return id;
}

}  // namespace

Result<int64_t> SaveAnnouncementAdmin(const DatabasePtr& db, int64_t id, int64_t created_by, std::string_view lang,
                                      const AnnouncementInput& in) {
  if (!db) return Error("database unavailable");
  auto saved = SaveAnnouncement(db, id, created_by, lang, in);
  // Runs after a failed save too. The lists are reread before the generation moves, so pages
  // rebuilt because of the move find the new list.
  RereadNav(db);
  // Needed besides the move in ReadNav, which happens only when a navigation list changed; an
  // edited body changes none.
  BumpContentGeneration();
  return saved;
}

Error DeleteAnnouncementAdmin(const DatabasePtr& db, int64_t id) {
  if (!db) return Error("database unavailable");
  if (id <= 0) return Error("invalid id");
  // Only the error is taken, not the row count, so deleting an id that does not exist succeeds.
  Error err = db->DeletePrepared("DELETE FROM " + annTable(db) + " WHERE id = ?", {id}).err;
  RereadNav(db);
  BumpContentGeneration();
  return err;
}

void InvalidateAnnouncementsNav() {
  RereadNav(GetDB());
  BumpContentGeneration();
}

// These forms fetch the live handle anew on each call, so they follow a handle replaced by InitDB.
Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(int limit) { return ListAnnouncementsNav(GetDB(), limit); }
Result<Page<AnnouncementSummary>> ListAnnouncementsPublic(int64_t page, int64_t size) {
  return ListAnnouncementsPublic(GetDB(), page, size);
}
Result<AnnouncementDetail> GetAnnouncementPublic(int64_t id) { return GetAnnouncementPublic(GetDB(), id); }
Result<Page<AnnouncementAdminRow>> ListAnnouncementsAdmin(int64_t page, int64_t size) {
  return ListAnnouncementsAdmin(GetDB(), page, size);
}
Result<AnnouncementAdminRow> GetAnnouncementAdmin(int64_t id) { return GetAnnouncementAdmin(GetDB(), id); }
Result<int64_t> SaveAnnouncementAdmin(int64_t id, int64_t created_by, std::string_view lang, const AnnouncementInput& in) {
  return SaveAnnouncementAdmin(GetDB(), id, created_by, lang, in);
}
Error DeleteAnnouncementAdmin(int64_t id) { return DeleteAnnouncementAdmin(GetDB(), id); }

}  // namespace lm
