// The dashboard's side of the update service: the daily version check with
// its cached reply, the prompt dismissal and the notices relay.
#include <time.h>

#include <mutex>

#include "admin/access.h"
#include "config/brand.h"
#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/client.h"
#include "http/envelope.h"
#include "setup/handlers.h"
#include "setup/hub_client.h"
#include "setup/update_service.h"

namespace lm {

namespace {

constexpr const char* kPingPath = "cache/install_ping.json";
constexpr const char* kVersionBodyPath = "cache/install_ping_version_body.json";
constexpr const char* kDismissPath = "./cache/version_dismiss.json";

// Guards the ping state file. The two functions ending in "Locked" do not take it themselves;
// their callers must hold it. The version body and dismissal files are not covered by it.
std::mutex g_ping_mu;

// Without a loaded configuration this is false.
bool Debug() {
  ConfigPtr cfg = GetConfig();
  return cfg && cfg->app.debug;
}

void WriteRawJSON(http::Response& w, std::string_view body) {
  w.header.Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

// The dashboard asks with "quiet=1": a build whose update service cannot be
// reached is an expected state there, and an error status would be a browser
// console error on every visit. "reachable" is false when the service did not
// answer or answered with an error status. Others get the 502.
void writeServiceFailure(http::Response& w, const http::Request& r, std::string_view message, bool reachable) {
  if (r.QueryValue("quiet") == "1") return jsonResponse(w, false, message, Json{{"reachable", reachable}});
  writeErr(w, 502, message);
}

}  // namespace

// A missing, empty or malformed file gives the default state, which InstallPingDoneToday reads as
// no success so far.
InstallPingState loadInstallPingStateLocked() {
  InstallPingState s;
  auto raw = fs::ReadFile(kPingPath);
  if (!raw.ok() || raw.value.empty()) return s;
  auto j = json::Parse(raw.value);
  if (!j.ok() || !j.value.is_object()) return s;
  json::GetInt(j.value, "last_ok_unix", &s.last_ok_unix);
  json::GetInt(j.value, "last_fail_unix", &s.last_fail_unix);
  json::GetInt(j.value, "fail_count", &s.fail_count);
  json::GetString(j.value, "product", &s.product);
  json::GetString(j.value, "version", &s.version);
  return s;
}

Error saveInstallPingStateLocked(const InstallPingState& s) {
  if (Error e = fs::MkdirAll("cache", 0755)) return e;
  Json j = Json::object();
  j["last_ok_unix"] = s.last_ok_unix;
  j["last_fail_unix"] = s.last_fail_unix;
  j["fail_count"] = s.fail_count;
  if (!s.product.empty()) j["product"] = s.product;
  if (!s.version.empty()) j["version"] = s.version;
  // Written atomically, so a crash midway does not leave half a file for the next load.
  return fs::WriteFileAtomic(kPingPath, json::Indent(j, 2), 0644);
}

void MarkInstallPingSuccess() {
  std::lock_guard<std::mutex> lock(g_ping_mu);
  // Starts from an empty state instead of loading the old one, so a success also wipes the stored
  // failure time and count. If saving fails, the next check simply asks the service again.
  InstallPingState s;
  s.last_ok_unix = timeutil::NowUnix();
  s.product = GetProductCode();
  s.version = GetVersion();
  (void)saveInstallPingStateLocked(s);
}

// Compares calendar days in the server's time zone, not 24-hour spans: 23:59 and 00:01 are two
// minutes apart but on different days. The year is needed because tm_yday repeats annually.
bool SameLocalDay(int64_t a, int64_t b) {
  time_t ta = static_cast<time_t>(a), tb = static_cast<time_t>(b);
  tm la{}, lb{};
  localtime_r(&ta, &la);
  localtime_r(&tb, &lb);
  return la.tm_year == lb.tm_year && la.tm_yday == lb.tm_yday;
}

bool InstallPingDoneToday() {
  InstallPingState s;
  {
    std::lock_guard<std::mutex> lock(g_ping_mu);
    s = loadInstallPingStateLocked();
  }
  // The first test keeps a default state of 0 from being taken for a real date. The lock is held
  // just for the file read above.
  return s.last_ok_unix > 0 && SameLocalDay(s.last_ok_unix, timeutil::NowUnix());
}

void CacheVersionCheckBody(std::string_view body) {
  // An empty reply must not replace a usable cached body.
  if (body.empty()) return;
  if (fs::MkdirAll("cache", 0755)) return;
  (void)fs::WriteFileAtomic(kVersionBodyPath, body.substr(0, kVersionBodyCacheCap), 0644);
}

std::string LoadCachedVersionCheckBody() {
  auto raw = fs::ReadFile(kVersionBodyPath);
  // A missing file and an empty one look alike to the caller, which treats both as a cache miss.
  return raw.ok() ? raw.value : "";
}

VersionDismissState loadVersionDismissState() {
  VersionDismissState s;
  auto raw = fs::ReadFile(kDismissPath);
  if (!raw.ok() || raw.value.empty()) return s;
  auto j = json::Parse(raw.value);
  if (!j.ok() || !j.value.is_object()) return s;
  // Fields are read into a second object that is returned only if no read set err. One bad field
  // thus discards the whole file instead of applying half a dismissal.
  VersionDismissState d;
  Error err;
  json::GetString(j.value, "dismissed_version", &d.dismissed_version, &err);
  json::GetInt(j.value, "close_until", &d.close_until, &err);
  json::GetInt(j.value, "updated_at", &d.updated_at, &err);
  return err ? s : d;
}

Error saveVersionDismissState(const VersionDismissState& s) {
  if (Error e = fs::MkdirAll("./cache", 0755)) return e;
  Json j = Json::object();
  j["dismissed_version"] = s.dismissed_version;
  j["close_until"] = s.close_until;
  // The save time is stamped here; the updated_at in the argument is ignored.
  j["updated_at"] = timeutil::NowUnix();
  return fs::WriteFileAtomic(kDismissPath, json::Indent(j, 2), 0644);
}

// Adds suppress_prompt while the timed dismissal runs, or when the latest version is the one
// dismissed. With 1.4.0 dismissed, a reply naming 1.4.0 is suppressed and one naming 1.5.0 prompts
// again. The key is not touched otherwise.
void applyVersionDismissSuppress(Json& data) {
  VersionDismissState s = loadVersionDismissState();
  if (timeutil::NowUnix() < s.close_until) {
    data["suppress_prompt"] = true;
    return;
  }
  std::string latest;
  if (auto it = data.find("latest"); it != data.end()) latest = Trim(json::AsString(*it));
  if (!latest.empty() && !s.dismissed_version.empty() && latest == s.dismissed_version) data["suppress_prompt"] = true;
}

// Loads first so that one kind of dismissal keeps the other. The type "version", in any letter
// case, records the version; any other type, an empty one included, silences the prompt for 86400
// seconds, which is one day.
void persistVersionDismiss(const std::string& type, const std::string& version) {
  VersionDismissState s = loadVersionDismissState();
  if (ToLowerASCII(type) == "version") {
    if (!version.empty()) s.dismissed_version = version;
  } else {
    s.close_until = timeutil::NowUnix() + 86400;
  }
  (void)saveVersionDismissState(s);
}

void writeVersionCheckJSON(http::Response& w, std::string_view body) {
  auto j = json::Parse(body);
  if (j.ok() && j.value.is_object()) {
    auto data = j.value.find("data");
    if (data != j.value.end() && data->is_object()) {
      // The iterator points into the parsed reply, so the flag lands in the document serialized
      // next. A body without a "data" object is passed on unchanged.
      applyVersionDismissSuppress(*data);
      return WriteRawJSON(w, json::Compact(j.value));
    }
  }
  WriteRawJSON(w, body);
}

void adminVersionCheck(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return http::WriteText(w, 405, "Method Not Allowed");
  // After one success today the cached body answers without a request, unless "fresh=1" asks for a
  // new one. An empty cache falls through to the service.
  if (r.QueryValue("fresh") != "1" && InstallPingDoneToday()) {
    std::string cached = LoadCachedVersionCheckBody();
    if (!cached.empty()) return writeVersionCheckJSON(w, cached);
  }
  std::string url = hubVersionAPIURL();
  if (Debug()) Logf("[adminVersionCheck] GET {}", url);
  http::ClientRequest req;
  req.url = url;
  req.timeout_ms = 15000;
  // The same cap applies to reading and caching, so a reply that gets past the truncation check is
  // stored whole.
  req.max_body = kVersionBodyCacheCap;
  auto reply = fetchHub(req);
  if (!reply.ok()) {
    Logf("[adminVersionCheck] request version API failed: {} url={}", reply.err.message(), url);
    return writeServiceFailure(w, r, "Version check failed.", false);
  }
  // A body cut at its cap is never cached or relayed.
  if (reply.value.truncated) {
    Logf("[adminVersionCheck] version API reply over {} bytes url={}", kVersionBodyCacheCap, url);
    return writeServiceFailure(w, r, "Version check failed.", true);
  }
  if (reply.value.status != 200) {
    Logf("[adminVersionCheck] version API returned status: {} url={}", reply.value.status, url);
    return writeServiceFailure(w, r, "Version check failed.", false);
  }
  MarkInstallPingSuccess();
  // The body is cached as received, before the suppress flag is added. The flag is worked out anew
  // for each reply, so a later dismissal also affects a cached body.
  CacheVersionCheckBody(reply.value.body);
  writeVersionCheckJSON(w, reply.value.body);
}

void adminVersionDismiss(http::Response& w, const http::Request& r) {
  // A state change: POST only, under the settings write permission.
  if (!requireMethodPerm(w, r, "POST", "settings.write")) return;
  // A missing parameter becomes an empty string, and of repeated ones the first counts. A request
  // without "type" therefore sets the one-day silence.
  auto first = [&](const char* key) {
    auto all = r.Query().GetAll(key);
    return all.empty() ? std::string() : Trim(all.front());
  };
  persistVersionDismiss(first("type"), first("v"));
  writeOK(w, std::string_view("ok"));
}

// Fetches up to 20 notices for this product on every call; unlike the version check, nothing is
// cached.
void adminNoticesProxy(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return http::WriteText(w, 405, "Method Not Allowed");
  std::string url = officialHubAPIURL("/api/v1/notices", {{"limit", "20"}, {"product", GetProductCode()}});
  if (Debug()) Logf("[adminNoticesProxy] GET {}", url);
  http::ClientRequest req;
  req.url = url;
  req.timeout_ms = 15000;
  req.max_body = kHubNoticesBodyCap;
  auto reply = fetchHub(req);
  if (!reply.ok()) {
    Logf("[adminNoticesProxy] request notices failed: {} url={}", reply.err.message(), url);
    return writeServiceFailure(w, r, "Failed to fetch notices.", false);
  }
  if (reply.value.status != 200) {
    Logf("[adminNoticesProxy] notices API returned status: {} url={}", reply.value.status, url);
    return writeServiceFailure(w, r, "Notices API unavailable.", false);
  }
  // A cut body must be caught before parsing. The service did answer, so this failure is reported
  // as reachable.
  if (reply.value.truncated) return writeServiceFailure(w, r, "Failed to read notices.", true);
  // Relayed as read by the limited reader, never as it came: a reply
  // nested past its depth is an error here, not in the browser.
  auto notices = json::Parse(reply.value.body);
  if (!notices.ok()) {
    Logf("[adminNoticesProxy] notices API reply unreadable: {} url={}", notices.err.message(), url);
    return writeServiceFailure(w, r, "Failed to read notices.", true);
  }
  WriteRawJSON(w, json::Compact(notices.value));
}

}  // namespace lm
