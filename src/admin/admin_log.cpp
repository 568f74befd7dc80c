// Writing and reading the admin action log.
#include "admin/admin_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/i18n.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/clientip.h"
#include "http/envelope.h"
#include "http/url.h"
#include "render/page_model.h"
#include "render/templates.h"

namespace lm {

namespace {

// 1,048,576 bytes, newline not counted; a line of exactly this length is still read.
constexpr size_t kMaxLineBytes = 1 << 20;
// Applied after sorting, so the newest records are the ones kept.
constexpr size_t kMaxRecordsShown = 500;

// Plain case-sensitive substring search: callers lower-case the text first, and the parts must be
// written in lower case.
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

// A missing key or a value of another type reads as "", so a record with one odd field still
// loads.
std::string FieldString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Gives nothing for a line that is not a JSON object. is_suspicious is not taken from the line;
// loadAdminLogFile works it out again, so changed rules also apply to old records.
std::optional<AdminLogRecord> ParseRecord(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  const Json& o = parsed.value;
  AdminLogRecord r;
  r.time = FieldString(o, "time");
  if (auto it = o.find("ts"); it != o.end() && it->is_number()) r.ts = json::AsInt(*it);
  r.username = FieldString(o, "username");
  r.ip = FieldString(o, "ip");
  r.act = FieldString(o, "act");
  r.method = FieldString(o, "method");
  r.path = FieldString(o, "path");
  r.user_agent = FieldString(o, "user_agent");
  r.query = FieldString(o, "query");
  return r;
}

// A null username means "ask the session"; a given one is used as it is, and an empty result
// either way becomes "guest". File failures are only logged, and exceptions are left to the two
// public wrappers.
void AppendRecord(const http::Request& r, std::string_view action, const std::string* username) {
  std::string act = Trim(action);
  if (act.empty()) act = "index";
  // The first is an exact match, the second a prefix: "reindex/progress/7" is dropped too, while
  // "reindex/schedule/7" would be recorded.
  if (act == "reindex/schedule" || StartsWith(act, "reindex/progress")) return;
  if (Error err = fs::MkdirAll(kAdminLogDir, 0755)) {
    Logf("[AdminLog] mkdir failed: {}", err.message());
    return;
  }
  AdminLogRecord rec;
  if (username) {
    rec.username = *username;
  } else if (auto admin = GetCurrentAdmin(r)) {
    rec.username = admin->username;
  }
  if (rec.username.empty()) rec.username = "guest";
  // Read once, so that time, ts and the day in the file name agree even around midnight.
  int64_t now = timeutil::NowUnix();
  rec.time = timeutil::FormatLocal(now, "%Y-%m-%d %H:%M:%S");
  rec.ts = now;
  rec.ip = getClientIP(r);
  rec.act = act;
  rec.method = r.method;
  rec.path = r.path;
  rec.user_agent = r.UserAgent();
  rec.query = maskAdminLogQuery(r.raw_query);
  // JSON escapes line breaks inside strings, so the newline added next is the only one and the
  // reader can split on it.
  std::string line = json::Compact(rec.ToJson());
  line.push_back('\n');
  std::string file = std::string(kAdminLogDir) + "/" + timeutil::FormatLocal(now, "%Y-%m-%d") + ".log";
  // O_APPEND places each write at the current end of the file, whoever else is writing; O_CREAT
  // starts the new file with the day's first record.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Logf("[AdminLog] open failed: open {}: {}", file, std::strerror(errno));
    return;
  }
  // One write per record keeps concurrent records whole lines.
  ssize_t n = ::write(fd, line.data(), line.size());
  // errno is meaningful only when write returned -1; a short count gets its own text.
  if (n < 0 || static_cast<size_t>(n) != line.size())
    Logf("[AdminLog] write failed: write {}: {}", file, n < 0 ? std::strerror(errno) : "short write");
  ::close(fd);
}

}  // namespace

// Serves both the stored line and the log view. ParseRecord reads these same keys, so renaming one
// leaves that field empty for lines already on disk.
Json AdminLogRecord::ToJson() const {
  Json o = Json::object();
  o["time"] = time;
  o["ts"] = ts;
  o["username"] = username;
  o["ip"] = ip;
  o["act"] = act;
  o["method"] = method;
  o["path"] = path;
  o["user_agent"] = user_agent;
  o["query"] = query;
  o["is_suspicious"] = is_suspicious;
  return o;
}

Json adminLogFileInfo::ToJson() const {
  Json o = Json::object();
  o["name"] = name;
  o["size"] = size;
  o["mod_time"] = mod_time;
  o["active"] = active;
  return o;
}

// Replaces only the values, keeping order and key spelling: "a=1&Reset%54oken=x" becomes
// "a=1&Reset%54oken=***", because the key is decoded and lower-cased before the test. Keys match
// by substring, so "country_code" is masked as well. A part without "=" stays unchanged.
std::string maskAdminLogQuery(std::string_view raw_query) {
  if (raw_query.empty()) return "";
  std::vector<std::string> parts = Split(raw_query, "&");
  for (std::string& part : parts) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string raw_key = part.substr(0, eq);
    // A key that cannot be decoded is tested in its raw form instead of being skipped.
    std::string key = ToLowerASCII(http::Unescape(raw_key, true).value_or(raw_key));
    if (ContainsAny(key, {"password", "pass", "pwd", "secret", "token", "code", "state", "ticket"}))
      part = raw_key + "=***";
  }
  return Join(parts, "&");
}

void writeAdminLog(const http::Request& r, std::string_view action) {
  try {
    AppendRecord(r, action, nullptr);
  } catch (const std::exception& e) {
    Logf("[AdminLog] write panic: {}", e.what());
  }
}

void writeAdminLogAs(const http::Request& r, std::string_view action, std::string_view username) {
  try {
    // Copied inside the try, so a failed allocation is caught here too.
    std::string name(username);
    AppendRecord(r, action, &name);
  } catch (const std::exception& e) {
    Logf("[AdminLog] write panic: {}", e.what());
  }
}

// A hint for the reader that blocks nothing. The tests are substring matches on lower-cased
// fields, so an ordinary action such as "entry/delete" is flagged too. The first hit decides.
bool isSuspiciousAdminLog(const AdminLogRecord& rec) {
  std::string act = ToLowerASCII(rec.act);
  std::string path = ToLowerASCII(rec.path);
  std::string query = ToLowerASCII(rec.query);
  std::string ua = ToLowerASCII(rec.user_agent);
  if (Contains(act, "login_failed")) return true;
  if (ContainsAny(act, {"delete", "drop", "truncate", "exec", "execute", "eval", "system"})) return true;
  if (ContainsAny(path, {"../", "..\\"})) return true;
  for (const std::string* s : {&query, &path}) {
    if (ContainsAny(*s, {"union select", "select *", "drop table", "insert into", "delete from", "update set", "exec(",
                         "xp_cmdshell"}))
      return true;
    if (ContainsAny(*s, {"<script", "javascript:", "onerror=", "onload=", "eval("})) return true;
  }
  if (ContainsAny(ua, {"sqlmap", "nikto", "nmap", "masscan", "scanner"})) return true;
  if (ContainsAny(path, {"/etc/passwd", "/etc/shadow", "/.env", "/config.json", "/.git", "/wp-admin", "/phpmyadmin"}))
    return true;
  return false;
}

// An unreadable folder gives an empty list. An empty active_name marks no file as active.
std::vector<adminLogFileInfo> listAdminLogFiles(std::string_view active_name) {
  std::vector<adminLogFileInfo> out;
  (void)fs::MkdirAll(kAdminLogDir, 0755);
  auto entries = fs::ListDir(kAdminLogDir);
  if (entries.err) return out;
  for (const fs::DirEntry& e : entries.value) {
    if (e.is_dir || !EndsWith(e.name, ".log")) continue;
    fs::FileInfo info = fs::Stat(std::string(kAdminLogDir) + "/" + e.name);
    // The file may have gone between the listing and this look at it.
    if (!info.exists || info.is_dir) continue;
    adminLogFileInfo f;
    f.name = e.name;
    f.size = info.size;
    f.mod_time = timeutil::FormatLocal(info.mtime, "%Y-%m-%d %H:%M:%S");
    f.active = e.name == active_name;
    out.push_back(std::move(f));
  }
  // Names are YYYY-MM-DD.log, so descending text order puts the newest day first; renderAdminLog
  // relies on that for its default.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
  return out;
}

// Only the last path component is used, so "x/y.log" opens y.log in the log folder. A refused name
// or a file that cannot be opened gives an empty list, the same as an empty file.
std::vector<AdminLogRecord> loadAdminLogFile(std::string_view name_in) {
  std::vector<AdminLogRecord> out;
  std::string name = path::Base(Trim(name_in));
  if (Trim(name_in).empty() || name.empty() || !EndsWith(name, ".log") || Contains(name, "..")) return out;
  std::FILE* f = std::fopen((std::string(kAdminLogDir) + "/" + name).c_str(), "rb");
  if (!f) return out;
  std::string line;
  char buf[65536];
  bool stop = false;
  // Blank and unparsable lines are passed over, so one damaged line does not hide the rest.
  auto take = [&](std::string_view l) {
    std::string_view t = TrimView(l);
    if (t.empty()) return;
    if (auto rec = ParseRecord(t)) out.push_back(std::move(*rec));
  };
  // line outlives the buffer, so a record split across two reads is joined again.
  while (!stop) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    for (size_t i = 0; i < n && !stop; ++i) {
      if (buf[i] == '\n') {
        take(line);
        line.clear();
      } else if (line.size() >= kMaxLineBytes) {
        stop = true;  // a line over the buffer ends the reading
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  // Picks up a last line without a newline. After a stop, line holds only the start of an
  // over-long record and is dropped; the records before it are kept.
  if (!stop) take(line);
  std::fclose(f);
  for (AdminLogRecord& rec : out) rec.is_suspicious = isSuspiciousAdminLog(rec);
  // Newest first, also among records of the same second (file order is
  // append order).
  std::reverse(out.begin(), out.end());
  // The sort must be stable to keep the reversed order within a second: a, b, c with ts 9, 10, 10
  // reverse to c, b, a and stay that way.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
  if (out.size() > kMaxRecordsShown) out.resize(kMaxRecordsShown);
  return out;
}

// Lists the files first because the default choice comes from that list. With no files and no
// parameter the name stays empty and the page shows no records.
void renderAdminLog(http::Response& w, const http::Request& r) {
  std::vector<adminLogFileInfo> files = listAdminLogFiles("");
  std::string current = Trim(r.QueryValue("file"));
  if (current.empty() && !files.empty()) current = files.front().name;
  // Marked only now that the choice is known; a requested name that is not in the list leaves
  // every file inactive.
  for (adminLogFileInfo& f : files) f.active = f.name == current;
  std::vector<AdminLogRecord> records = loadAdminLogFile(current);
  // Counts within the records shown, at most 500, not in the whole file.
  int64_t suspicious = std::count_if(records.begin(), records.end(), [](const auto& x) { return x.is_suspicious; });

  Json files_json = Json::array();
  for (const auto& f : files) files_json.push_back(f.ToJson());
  Json logs = Json::array();
  for (const auto& rec : records) logs.push_back(rec.ToJson());

  // Same data as the page, answered before any page model is built.
  if (r.QueryValue("format") == "json") {
    Json data = Json::object();
    data["files"] = files_json;
    data["current_file"] = current;
    data["logs"] = logs;
    data["suspicious_count"] = suspicious;
    writeOK(w, data, "ok");
    return;
  }
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.admin_log");
  td.AdminActive = "admin-log";
  attachAdminPageShell(r, td);
  td.Extra["log_files"] = files_json;
  td.Extra["current_file"] = current;
  td.Extra["logs"] = logs;
  td.Extra["suspicious_count"] = suspicious;
  RenderTemplateR(w, r, "admin_log.html", std::move(td));
}

}  // namespace lm
