// The logo upload API.
#include "manage/logo_upload.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/sniff.h"
#include "manage/handlers.h"

namespace lm {

namespace {

constexpr std::array<std::string_view, 5> kLogoExts = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
constexpr const char* kOnlyImages = "only PNG, JPG, GIF, WebP allowed";
constexpr const char* kTooLarge = "image too large (max 2MB)";

bool acceptedExt(std::string_view ext) { return std::find(kLogoExts.begin(), kLogoExts.end(), ext) != kLogoExts.end(); }

// One store at a time: the clean-up removes every other "site_logo." file,
// which would take a concurrent store's temporary file with it.
std::mutex& logoStoreMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

LogoStored storeSiteLogo(std::string_view filename, std::string_view data, const std::string& folder) {
  std::string ext = ToLowerASCII(path::Ext(filename));
  if (!acceptedExt(ext)) return {400, kOnlyImages, "", {}};
  if (data.empty()) return {400, "uploaded file is empty", "", {}};
  if (data.size() > kLogoMaxBytes) return {400, kTooLarge, "", {}};
  std::string type = http::DetectContentType(data.substr(0, 512));
  if (!StartsWith(type, "image/") || Contains(type, "svg")) return {400, kOnlyImages, "", {}};
  std::lock_guard lock(logoStoreMutex());
  if (Error err = fs::MkdirAll(folder, 0755)) return {500, "failed to create logo directory", "", err};
  const std::string name = "site_logo" + ext;
  // Renamed into place: a failed write leaves the previous file whole.
  if (Error err = fs::WriteFileAtomic(path::Join(folder, name), data, 0644))
    return {500, "failed to save logo image", "", err};
  // Only now does every other "site_logo." file go (older logos, a crashed
  // write's leftovers), so the folder keeps the one logo.
  if (auto entries = fs::ListDir(folder); entries.ok()) {
    for (const fs::DirEntry& e : entries.value) {
      if (e.is_dir || e.name == name || !StartsWith(e.name, "site_logo.")) continue;
      (void)fs::Remove(path::Join(folder, e.name));
    }
  }
  return {200, "", "/cache/logo/" + name, {}};
}

std::string storedSiteLogoURL(const std::string& folder) {
  auto entries = fs::ListDir(folder);
  if (!entries.ok()) return "";
  for (std::string_view ext : kLogoExts) {
    std::string name = "site_logo" + std::string(ext);
    for (const fs::DirEntry& e : entries.value)
      if (!e.is_dir && e.name == name) return "/cache/logo/" + name;
  }
  return "";
}

void HandleAdminLogoUploadAPI(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "settings.write")) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  // The page sends whole multipart forms; anything else is a broken upload, answered as too large.
  if (r.body_too_large || !r.multipart) return writeErr(w, 400, kTooLarge);
  const http::UploadedFile* file = r.File("logo");
  if (!file) return writeErr(w, 400, "please select a logo image");
  LogoStored stored = storeSiteLogo(file->filename, file->data);
  if (stored.cause) return writeSaveFailure(w, r, "[logo]", stored.cause, stored.status, stored.message);
  if (stored.status != 200) return writeErr(w, stored.status, stored.message);
  writeOK(w, Json{{"logo", stored.url}, {"url", stored.url}}, "ok");
}

}  // namespace lm
