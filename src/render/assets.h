// Versioned links to static assets: "?v=" and the file's modification time
// when it is on disk below the working directory, else the asset version
// set at start-up (the program version).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lm {

void SetAssetVersion(std::string_view version);
// "" for a blank path; else the trimmed path, "?" or "&", "v=" and the version.
std::string AssetURL(std::string_view path);

std::string resolveAssetVersion(std::string_view path);
int64_t assetFileModTime(std::string_view path);
std::vector<std::string> assetDiskCandidates(std::string_view path);

}  // namespace lm
