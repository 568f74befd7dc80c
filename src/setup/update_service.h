// State files of the version check: the daily install ping, its cached
// reply and the prompt dismissal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "http/message.h"

namespace lm {

// The version reply is read up to this size; a longer one is refused, so
// the cache never holds a cut body.
inline constexpr size_t kVersionBodyCacheCap = 65536;

struct InstallPingState {
  int64_t last_ok_unix = 0;
  int64_t last_fail_unix = 0;
  int64_t fail_count = 0;
  std::string product;
  std::string version;
};

void MarkInstallPingSuccess();
bool InstallPingDoneToday();
// Whether two Unix times fall on the same local calendar day.
bool SameLocalDay(int64_t a, int64_t b);
void CacheVersionCheckBody(std::string_view body);
std::string LoadCachedVersionCheckBody();
InstallPingState loadInstallPingStateLocked();
Error saveInstallPingStateLocked(const InstallPingState& s);

struct VersionDismissState {
  std::string dismissed_version;
  int64_t close_until = 0;
  int64_t updated_at = 0;
};
VersionDismissState loadVersionDismissState();
// Writes the state with updated_at = now.
Error saveVersionDismissState(const VersionDismissState& s);
void applyVersionDismissSuppress(Json& data);
void persistVersionDismiss(const std::string& type, const std::string& version);
void writeVersionCheckJSON(http::Response& w, std::string_view body);

}  // namespace lm
