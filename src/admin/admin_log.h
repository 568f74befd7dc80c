// The admin action log: one file of JSON lines per local day under
// ./cache/admin_log, and its viewer. The writer is writeAdminLog (access.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "http/message.h"

namespace lm {

constexpr const char* kAdminLogDir = "./cache/admin_log";

struct AdminLogRecord {
  std::string time;  // local "YYYY-MM-DD HH:MM:SS"
  int64_t ts = 0;
  std::string username;
  std::string ip;
  std::string act;
  std::string method;
  std::string path;
  std::string user_agent;
  std::string query;  // raw, with secret values replaced by "***"
  bool is_suspicious = false;

  Json ToJson() const;  // members in the order above
};

struct adminLogFileInfo {
  std::string name;
  int64_t size = 0;
  std::string mod_time;  // local "YYYY-MM-DD HH:MM:SS"
  bool active = false;
  Json ToJson() const;
};

// The raw query with the value of every parameter whose name contains
// password, pass, pwd, secret, token, code, state or ticket (any case)
// replaced by "***".
std::string maskAdminLogQuery(std::string_view raw_query);

bool isSuspiciousAdminLog(const AdminLogRecord& rec);
// The .log files of the folder, newest day first.
std::vector<adminLogFileInfo> listAdminLogFiles(std::string_view active_name);
// The records of one file (a bare file name ending ".log"), largest ts
// first, at most 500; empty for a refused name or an unreadable file.
std::vector<AdminLogRecord> loadAdminLogFile(std::string_view name);

// The viewer at /admin/logs and /admin/admin-log ("format=json" for JSON).
void renderAdminLog(http::Response& w, const http::Request& r);

}  // namespace lm
