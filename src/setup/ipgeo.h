// IP-geolocation database packages: the one background download and
// install job, its status record, and the record of installed packages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "setup/download_job.h"

namespace lm {

struct hubIpgeoPackage;

// The archive and the database extracted from it are refused above this.
inline constexpr int64_t kIpgeoMaxBytes = 80LL << 20;  // 83,886,080

// State: "idle", "running", "done", "error".
struct ipgeoDownloadStatus : downloadStatus {
  std::string Kind;
};
Json ipgeoStatusJson(const ipgeoDownloadStatus& s);

struct ipgeoMetaEntry {
  int64_t PublishedAt = 0;
  std::string SHA256;
  std::string Filename;
  int64_t InstalledAt = 0;
};
struct ipgeoMetaFile {
  std::optional<ipgeoMetaEntry> v4;
  std::optional<ipgeoMetaEntry> v6;
};
Json ipgeoMetaJson(const ipgeoMetaFile& m);

// No error: the job runs in the background.
Error StartIpgeoDownload(const std::string& kind);
ipgeoDownloadStatus ipgeoStatusSnapshot();
void DismissIpgeoDownloadStatus();

ipgeoMetaFile loadIpgeoMeta();
Error saveIpgeoMetaKind(const std::string& kind, int64_t published_at, const std::string& sha256,
                        const std::string& filename, int64_t installed_at);

Error runIpgeoDownloadAndInstall(const hubIpgeoPackage& pkg);
// The single database file of the archive to dest (through a temporary file beside it);
// `check` runs on the extracted temporary file before it replaces dest.
Error extractIpgeoZipSingleXdb(const std::string& archive, const std::string& dest, const std::string& expected,
                               const std::function<Error(const std::string& tmp)>& check = nullptr);

}  // namespace lm
