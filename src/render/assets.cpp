#include "render/assets.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/fs.h"
#include "core/kept_by_key.h"
#include "core/path.h"
#include "core/strings.h"

namespace lm {

namespace {
constexpr const char* kProgramVersion = "3.61.5";
std::shared_mutex g_asset_mu;  // guards g_asset_version
std::string g_asset_version;

// File times of assets as last seen, by working directory and path, kept
// for a second: a page links several assets and a stat each per request
// showed in profiles, while an updated file still shows within a second.
struct AssetTime {
  int64_t mtime = 0;
  std::chrono::steady_clock::time_point seen;
};
KeptByKey<AssetTime> g_asset_times(4096);
std::atomic<int64_t> g_asset_times_ttl_ms{1000};

int64_t StatModTime(std::string_view p) {
  for (const auto& c : assetDiskCandidates(p)) {
    fs::FileInfo fi = fs::Stat(c);
    if (fi.exists && !fi.is_dir) return fi.mtime;
  }
  return 0;
}
}  // namespace

void SetAssetVersion(std::string_view version) {
  std::unique_lock lock(g_asset_mu);
  g_asset_version = Trim(version);
}

std::vector<std::string> assetDiskCandidates(std::string_view p) {
  std::string s = Trim(p);
  if (size_t q = s.find('?'); q != std::string::npos) s.resize(q);
  if (s.empty()) return {};
  if (s[0] == '/') return {path::Clean("." + s)};
  return {path::Clean(s), path::Clean("./" + s)};
}

int64_t assetFileModTime(std::string_view p) {
  std::string key = path::WorkingDir();
  key.push_back('\0');
  key.append(p);
  auto now = std::chrono::steady_clock::now();
  const std::chrono::milliseconds ttl(g_asset_times_ttl_ms.load(std::memory_order_relaxed));
  if (auto kept = g_asset_times.Find(key); kept && now - kept->seen < ttl) return kept->mtime;
  int64_t mtime = StatModTime(p);
  g_asset_times.Put(key, std::make_shared<const AssetTime>(AssetTime{mtime, now}));
  return mtime;
}

#ifdef LUMERET_TEST_HOOKS
void SetAssetTimesTTLForTest(std::chrono::milliseconds ttl) { g_asset_times_ttl_ms.store(ttl.count()); }
#endif

std::string resolveAssetVersion(std::string_view p) {
  if (int64_t t = assetFileModTime(p); t > 0) return std::to_string(t);
  std::shared_lock lock(g_asset_mu);
  if (!g_asset_version.empty()) return g_asset_version;
  return kProgramVersion;
}

std::string AssetURL(std::string_view p) {
  std::string s = Trim(p);
  if (s.empty()) return "";
  std::string v = resolveAssetVersion(s);
  return s + (Contains(s, "?") ? "&" : "?") + "v=" + v;
}

}  // namespace lm
