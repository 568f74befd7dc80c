#include "render/assets.h"

#include <mutex>
#include <shared_mutex>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"

namespace lm {

namespace {
constexpr const char* kProgramVersion = "3.61.5";
std::shared_mutex g_asset_mu;  // guards g_asset_version
std::string g_asset_version;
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
  for (const auto& c : assetDiskCandidates(p)) {
    fs::FileInfo fi = fs::Stat(c);
    if (fi.exists && !fi.is_dir) return fi.mtime;
  }
  return 0;
}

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
