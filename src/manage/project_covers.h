// Project covers: the uploaded cover files in "./cache/covers" (one per
// project, named by its slug and the image's extension, served at
// "/cache/covers/") and the cleaning of a project's cover value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manage/refusal.h"

namespace lm {

constexpr const char* kCoversDir = "./cache/covers";
constexpr const char* kCoversURLPrefix = "/cache/covers/";
constexpr int64_t kCoverFileLimit = 3145728;   // 3 MiB
constexpr int64_t kCoverBodyLimit = 3146752;   // 3 MiB + 1 KiB

// ".png", ".jpg", ".jpeg", ".gif", ".webp".
bool isCoverImageExt(std::string_view ext);

// The file of the covers folder a cover value names, when it names one.
std::optional<std::string> managedCoverDiskPath(std::string_view value);
// Removes one file, and only one strictly inside the covers folder.
void removeManagedCoverFile(const std::string& path);
// Removes the project's cover files (slug + a cover extension) other than
// `keep`, and the previous value's file when it is one of them; with keep
// empty every cover of the project goes. Other projects' files stay.
void removeReplacedProjectCovers(std::string_view slug, std::string_view keep, std::string_view previous);
// The cleaned cover value, or "" when it is not acceptable.
std::string normalizeProjectCover(std::string_view value);

// Stores an accepted upload as the project's cover: the new file is in
// place before the older covers of the slug and the cached thumbnails of
// both addresses go. Gives the public address.
Refusal storeProjectCover(std::string_view slug, std::string_view ext, std::string_view bytes,
                          std::string_view previous, std::string* url);

}  // namespace lm
