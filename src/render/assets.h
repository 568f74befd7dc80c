// Versioned links to static assets: "?v=" and the file's modification time
// when it is on disk below the working directory, else the asset version
// set at start-up (the program version).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

void SetAssetVersion(std::string_view version);
// "" for a blank path; else the trimmed path, "?" or "&", "v=" and the version.
std::string AssetURL(std::string_view path);

std::string resolveAssetVersion(std::string_view path);
// The file's modification time (0 when it is not a file), as seen at most
// a second ago.
int64_t assetFileModTime(std::string_view path);
std::vector<std::string> assetDiskCandidates(std::string_view path);

#ifdef LUMERET_TEST_HOOKS
void SetAssetTimesTTLForTest(std::chrono::milliseconds ttl);
#endif

}  // namespace lm
