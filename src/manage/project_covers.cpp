/*
 * Checks and cleans cover values, maps them to files in the covers folder, and writes and deletes
 * those files. A value becomes a disk path only through its last segment, and a deletion needs
 * both a name that belongs to the slug and a path below the folder. Storing writes the new file
 * first, then clears the slug's other covers with the new name as the one to keep. Nothing is
 * remembered between calls; the folder itself is the record.
 */
#include "manage/project_covers.h"

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "render/thumbs.h"

namespace lm {

namespace {

// ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,127}$
bool IsManagedCoverName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string LowerExt(std::string_view name) { return ToLowerASCII(path::Ext(name)); }

// The name is the slug followed by one of the cover extensions.
bool IsCoverOfSlug(std::string_view name, std::string_view slug) {
  // The dot right after the slug keeps neighbours apart: for slug "app", "app.png" matches, but
  // "app-two.png" and "app.v2.png" do not. Case counts here, unlike in managedCoverDiskPath.
  return StartsWith(name, slug) && name.size() > slug.size() && name[slug.size()] == '.' &&
         isCoverImageExt(name.substr(slug.size()));
}

bool HasControlChar(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (utf8::IsControl(utf8::Decode(s, i, &len))) return true;
    i += len;
  }
  return false;
}

}  // namespace

bool isCoverImageExt(std::string_view ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

std::optional<std::string> managedCoverDiskPath(std::string_view raw) {
  std::string v = Trim(raw);
  if (v.empty()) return std::nullopt;
  v = ReplaceAll(v, "\\", "/");
  // "/cache/covers/demo.png?v=2" is cut to "/cache/covers/demo.png", so the file is "demo.png".
  if (size_t cut = v.find_first_of("?#"); cut != std::string::npos) v.resize(cut);
  if (StartsWith(v, "./")) v.erase(0, 2);
  if (HasPrefixFoldASCII(v, "http://") || HasPrefixFoldASCII(v, "https://")) return std::nullopt;
  if (!StartsWith(v, kCoversURLPrefix)) return std::nullopt;
  std::string name = v.substr(v.rfind('/') + 1);
  if (name.empty() || name == "." || !IsManagedCoverName(name) || Contains(name, "..") ||
      !isCoverImageExt(LowerExt(name)))
    return std::nullopt;
  return path::Join(kCoversDir, name);
}

void removeManagedCoverFile(const std::string& p) {
  std::string abs = path::Abs(path::Clean(p));
  std::string dir = path::Abs(kCoversDir);
  // The added slash stops a sibling such as "covers-old" from passing as the covers folder, and
  // the folder itself from matching.
  if (abs.empty() || dir.empty() || !StartsWith(abs, dir + "/")) return;
  fs::FileInfo info = fs::Lstat(abs);
  if (info.exists && !info.is_dir) (void)fs::Remove(abs);
}

void removeReplacedProjectCovers(std::string_view slug, std::string_view keep, std::string_view previous) {
  if (auto listing = fs::ListDir(kCoversDir); listing.ok()) {
    for (const fs::DirEntry& e : listing.value)
      if (!e.is_dir && e.name != keep && IsCoverOfSlug(e.name, slug))
        removeManagedCoverFile(path::Join(kCoversDir, e.name));
  }
  // Reaches the previous file even when the folder could not be listed, under the same slug test.
  if (auto prev = managedCoverDiskPath(previous)) {
    std::string name = path::Base(*prev);
    if (name != keep && IsCoverOfSlug(name, slug)) removeManagedCoverFile(*prev);
  }
}

std::string normalizeProjectCover(std::string_view raw) {
  std::string v = Trim(raw);
  // No cover value may carry a control character, whatever its form.
  if (v.empty() || HasControlChar(v)) return "";
  v = ReplaceAll(v, "\\", "/");
  if (HasPrefixFoldASCII(v, "https://") || HasPrefixFoldASCII(v, "http://")) {
    bool blank = v.find_first_of(" \t\r\n\v\f") != std::string::npos;
    return v.size() <= 512 && !blank ? v : "";
  }
  // Browsers read "//host/x" as another host; backslashes are already turned, so that spelling is
  // caught too.
  if (StartsWith(v, "//")) return "";
  if (StartsWith(v, "./")) v.erase(0, 2);
  if (Contains(v, "..")) return "";
  if (StartsWith(v, kCoversURLPrefix) || StartsWith(v, "/cache/logo/")) return path::Base(v) == "." ? "" : v;
  if (StartsWith(v, "/static/") || StartsWith(v, "/template/")) return v;
  // Other rooted paths are kept without their first slash: "/img/a.png" becomes "img/a.png".
  if (StartsWith(v, "/")) v.erase(0, 1);
  return !v.empty() && v.size() <= 260 ? v : "";
}

Refusal storeProjectCover(std::string_view slug, std::string_view ext, std::string_view bytes,
                          std::string_view previous, std::string* url) {
  if (Error e = fs::MkdirAll(kCoversDir, 0755)) return Refusal::Failure(500, "failed to create cover directory", e);
  std::string name = std::string(slug) + std::string(ext);
  // A failed write returns before any older cover is deleted.
  if (Error e = fs::WriteFileAtomic(path::Join(kCoversDir, name), bytes, 0644))
    return Refusal::Failure(500, "failed to save cover image", e);
  removeReplacedProjectCovers(slug, name, previous);
  *url = std::string(kCoversURLPrefix) + name;
  // Replacing "demo.png" with another "demo.png" keeps the address, so thumbnails of the new
  // address can be stale too.
  PurgeThumbsForSrc(previous);
  PurgeThumbsForSrc(*url);
  return {};
}

}  // namespace lm
