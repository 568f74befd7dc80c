// Upgrade packages: file names, versions, the folder listing, checksums
// and the one background download job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "setup/download_job.h"

namespace lm {

struct otaFileEntry {
  std::string Filename;
  std::string Version;
  int64_t SizeBytes = 0;
  int64_t ModifiedAt = 0;
  bool IsPartial = false;
  std::string VerifyState;
  std::string ExpectedSHA;
};
Json otaFileEntryJSON(const otaFileEntry& e);

bool otaAllowedBasename(const std::string& name);
// The path of `name` directly inside `folder`, or "invalid argument".
Result<std::string> otaSafeJoin(const std::string& folder, const std::string& name);
Result<std::vector<otaFileEntry>> scanOTAFiles(const std::string& folder);
std::string parseOTAVersionFromName(const std::string& name);
std::vector<int64_t> otaSemVerParts(const std::string& version);
int otaSemVerCompare(const std::string& a, const std::string& b);

struct OTAVerify {
  bool match = false;
  std::string digest;  // lower-case hex, empty when unreadable
};
OTAVerify verifyOTAFileSHA256(const std::string& path, const std::string& expected);

// Download status.
struct otaDownloadStatus : downloadStatus {
  std::string NoRangeNotice;
};
Json otaStatusJSON(const otaDownloadStatus& s);

// An announced version that is already in the folder.
struct otaPackageExists {
  std::string Filename;
  std::string Version;
  std::string Message() const { return (Version.empty() ? std::string("?") : Version) + " 版本已存在"; }
};

struct OTAStartResult {
  Error err;
  bool exists = false;
  otaPackageExists existing;
};
OTAStartResult StartOTADownload(bool debug, bool overwrite);
void CancelOTADownload();
void DismissOTADownloadStatus();
otaDownloadStatus otaStatusSnapshot();

// Size cap of a package (also when the service announces none).
inline constexpr int64_t kOTAMaxPackageBytes = int64_t{512} << 20;

// Stall time-out of a transfer: no byte for this long fails the attempt.
inline constexpr int64_t kOTAStallMs = 60000;

}  // namespace lm
