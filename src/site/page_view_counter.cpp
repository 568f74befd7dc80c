/*
 * Counts a view of a project or entry page and answers with the page's figure. A request passes
 * from path to page lookup, marker cookie, in-memory window and client allowance before one
 * transaction writes the page row and the traffic rows. The window is claimed before the write, so
 * of two simultaneous requests with the same key only one gets to count. A failure after that has
 * to release the claim with the same key and time.
 */
#include "site/page_view_counter.h"

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/request_context.h"
#include "http/envelope.h"
#include "render/unavailable.h"
#include "site/client_limits.h"
#include "site/handlers.h"
#include "site/page_views.h"
#include "site/rank.h"
#include "site/traffic.h"

namespace lm {

namespace {

// The cookie covers the whole site because the counting API lies outside the page's own path; the
// name tells the pages apart.
void SetViewMarker(http::Response& w, const std::string& path) {
  http::Cookie c;
  c.name = pageViewCookieName(path);
  c.value = "1";
  c.path = "/";
  c.max_age = kPageViewWindowSeconds;
  c.same_site = http::SameSite::kLax;
  w.SetCookie(c);
}

void WriteViewOK(http::Response& w, const std::string& path, const std::string& kind, int64_t count, bool skipped) {
  Json data = Json::object();
  data["path"] = path;
  data["page_kind"] = kind;
  data["view_count"] = count;
  data["skipped"] = skipped;
  writeOK(w, data, "ok");
}

// The type is matched as a substring, so "application/json; charset=utf-8" is read as JSON. A
// broken body, or one that is no object, leaves the path empty, which the handler answers with
// 400.
std::string ReadViewPath(const http::Request& r) {
  if (Contains(ToLowerASCII(r.header.Get("Content-Type")), "application/json")) {
    auto body = json::Parse(r.body);
    std::string path;
    if (body.ok() && body.value.is_object()) (void)json::GetString(body.value, "path", &path);
    return path;
  }
  return r.FormValue("path");
}

}  // namespace

// Runs on the connection the handle carries, so inside the handler's transaction it stands or
// falls with the traffic rows. A row at 7 becomes 8 even when its kind has changed meanwhile.
Error countPageView(const StatsDB& db, std::string_view path, std::string_view kind, int64_t now) {
  if (!db) return Error("database not ready");
  return db.q->Exec(InsertOrCountSQLFor(db.kind, db.T("page_stats"), {"url_path", "page_kind", "view_count", "updated_at"},
                                        {"url_path"}, {"view_count"}, {"page_kind", "updated_at"}),
                    {std::string(path), std::string(kind), 1, now});
}

// Test err before found: a failed query also leaves found false. "/demo" has one segment and is
// looked up as a slug; "/demo/v1" has two and is looked up as "demo/v1" or "/demo/v1".
PageViewTarget resolvePageViewTarget(const DatabasePtr& db, std::string_view normalized_path) {
  PageViewTarget t;
  if (!db) {
    t.err = Error("database not open", Error::kUnavailable);
    return t;
  }
  const std::string p = db->Prefix();
  std::string rest(normalized_path);
  if (StartsWith(rest, "/")) rest.erase(0, 1);
  std::vector<std::string> segs = Split(rest, "/");
  if (segs.size() == 1) {
    if (segs[0].empty()) return t;
    auto row = db->GetRowPrepared("SELECT id FROM " + p + "projects" + " WHERE slug = ? AND visible = 1", {segs[0]});
    t.err = row.err;
    if (row.ok() && row.value) {
      t.kind = "project";
      t.project_id = ToInt64(*row.value, "id");
      t.found = true;
    }
    return t;
  }
  // An entry of a hidden project is no page, like one that does not exist.
  auto row = db->GetRowPrepared("SELECT e.project_id FROM " + p + "entries e JOIN " + p +
                                    "projects pr ON pr.id = e.project_id WHERE e.status = 1 AND pr.visible = 1 AND "
                                    "(e.url_path = ? OR e.url_path = ?) LIMIT 1",
                                {rest, "/" + rest});
  t.err = row.err;
  if (row.ok() && row.value) {
    t.kind = "entry";
    t.project_id = ToInt64(*row.value, "project_id");
    t.found = true;
  }
  return t;
}

// Test and record happen under one lock. A refused claim leaves the stored time alone, so the
// window runs from the counted view: after a claim at 1000, one at 1299 fails and one at 1300
// succeeds.
bool PageViewWindow::claim(const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (++claims_ >= 256) {
    claims_ = 0;
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (it->second < now - kPageViewWindowSeconds)
        it = seen_.erase(it);
      else
        ++it;
    }
  }
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second < kPageViewWindowSeconds) return false;
  seen_[key] = now;
  return true;
}

void PageViewWindow::release(const std::string& key, int64_t at) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end() && it->second == at) seen_.erase(it);
}

size_t PageViewWindow::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

PageViewWindow& pageViewWindowDeduper() {
  static PageViewWindow w;
  return w;
}

// Line breaks keep the three parts apart, and the hash gives keys of one length however long the
// User-Agent is.
std::string pageViewDedupKey(std::string_view path, const http::Request& r) {
  std::string text(path);
  text += "\n" + http::Context(r).client_ip + "\n" + Trim(r.UserAgent());
  return crypto::SHA1Hex(text).substr(0, 32);
}

// Hashed because a cookie name may not contain "/". Setting and reading must use the same
// normalised path.
std::string pageViewCookieName(std::string_view path) { return "lm_view_" + crypto::SHA1Hex(path).substr(0, 16); }

void HandlePageViewAPI(http::Response& w, const http::Request& r) {
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  // No error comes back when there is no database, so the handle still needs its own test below.
  if (Error err = EnsurePageStatsSchema()) {
    if (err.Is(Error::kUnavailable)) return WriteDatabaseUnavailable(w, r, "page statistics tables", err);
    Logf("[page-view] schema: {}", err.message());
    return writeErr(w, 500, "schema: page statistics unavailable");
  }
  DatabasePtr db = GetDB();
  if (!db) return writeErr(w, 503, "database not ready");

  // One normalised form serves the lookup, cookie, window key and row, so "/demo" and "/demo/"
  // share one count.
  std::string path = normalizePageViewPath(ReadViewPath(r));
  if (path.empty()) return writeErr(w, 400, "invalid path");
  PageViewTarget target = resolvePageViewTarget(db, path);
  if (target.err) return WriteDatabaseUnavailable(w, r, "page-view target", target.err);
  if (!target.found) return writeErr(w, 404, "page not found");

  // A non-empty marker ends the request before the window or the allowance is touched.
  if (auto marker = r.CookieValue(pageViewCookieName(path)); marker && !marker->empty())
    return WriteViewOK(w, path, target.kind, getPageViewCount(db, path), true);

  std::string key = pageViewDedupKey(path, r);
  int64_t now = timeutil::NowUnix();
  PageViewWindow& window = pageViewWindowDeduper();
  if (!window.claim(key, now)) {
    SetViewMarker(w, path);
    return WriteViewOK(w, path, target.kind, getPageViewCount(db, path), true);
  }
  // Only views that would be counted use up the address's allowance.
  if (!TakeClientAllowance(w, r, ClientAction::kPageView)) {
    window.release(key, now);
    return;
  }

  // The page row, its increment and the traffic rows are one unit: a view
  // is counted everywhere or nowhere.
  auto fail = [&](const std::string& what, const Error& err) {
    // Without the release, a retry within 300 seconds would be taken for a repeat and the view
    // lost.
    window.release(key, now);
    if (err.Is(Error::kUnavailable)) return WriteDatabaseUnavailable(w, r, "page view " + what, err);
    Logf("[page-view] {} {}: {}", what, path, err.message());
    writeErr(w, 500, "failed to record page view");
  };
  // The old day rows go in statements of their own: inside the view's unit
  // their range deletes would lock against other views the other way round.
  maybeCleanupTrafficHelpers(StatsDB::Of(db));
  ProjectEngageChange change;  // the kept project totals gain the view once it is committed
  auto tx = db->Begin();
  if (!tx.ok()) return fail("begin", tx.err);
  StatsDB sdb = StatsDB::In(*tx.value, db);
  if (Error err = countPageView(sdb, path, target.kind, now)) return fail("count", err);
  if (Error err = recordTrafficHit(w, r, sdb, target.project_id)) return fail("traffic", err);
  if (Error err = tx.value->Commit()) return fail("commit", err);
  tx.value.reset();  // gives the connection back before the handle is used again
  change.Committed(target.project_id, {.ViewCount = 1}, target.kind);
  // Read after the commit, so the figure includes this view and perhaps others committed
  // meanwhile; a failed read shows 0 although the view was counted.
  int64_t count = getPageViewCount(db, path);

  // Set only after the commit: a failed attempt leaves no marker that would stop the browser's
  // next try.
  SetViewMarker(w, path);
  WriteViewOK(w, path, target.kind, count, false);
}

}  // namespace lm
