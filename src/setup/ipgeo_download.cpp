// The IP-geolocation package job: one download at a time, streamed to a
// part file with its SHA-256, the single database extracted from the zip,
// checked as a database, then renamed over the installed one and loaded.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "config/config.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/client.h"
#include "ipgeo/service.h"
#include "setup/download_job.h"
#include "setup/hub_client.h"
#include "setup/ipgeo.h"

namespace lm {

namespace {

constexpr const char* kWorkDir = "cache/ipgeo-download";
constexpr const char* kStatusFile = "cache/ipgeo-download.json";
constexpr const char* kMetaFile = "cache/ipgeo_meta.json";
// 900,000 ms is 15 minutes. An archive at the 83,886,080-byte cap needs about 93 KB/s on average
// to arrive within that time.
constexpr int64_t kTransferTimeoutMs = 900 * 1000;
constexpr int64_t kDefaultStallMs = 60 * 1000;

int64_t stallTimeoutMs() {
#ifdef LUMERET_TEST_HOOKS
  // Test builds may shorten it to see a stalled transfer end.
  if (const char* v = std::getenv("LUMERET_TEST_IPGEO_STALL_MS"); v && std::atoll(v) > 0) return std::atoll(v);
#endif
  return kDefaultStallMs;
}

// A function-local static is built on first use, and C++ makes that safe between threads. Request
// handlers and the download thread therefore share one job object and its status.
downloadJob<ipgeoDownloadStatus>& Job() {
  static downloadJob<ipgeoDownloadStatus> j(kStatusFile, ipgeoStatusJson);
  return j;
}

void setIpgeoStatus(const std::function<void(ipgeoDownloadStatus&)>& change) { Job().Set(change); }

// Byte counter between the body and the disk: a report at most every
// 200 ms with the speed since the last one.
class ipgeoProgressWriter {
 public:
  explicit ipgeoProgressWriter(int64_t total) : total_(total) {}
  // `received` is the running total, not the size of a chunk. The first call only sets the
  // baseline, as no time has passed to measure a speed over.
  void Write(int64_t received) {
    received_ = received;
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      last_ = now;
      last_bytes_ = received_;
      return;
    }
    double secs = std::chrono::duration<double>(now - last_).count();
    // A skipped call leaves the baseline alone, so its bytes count towards the next report's
    // speed. The last bytes may go unreported here; the installer sets the final figure itself.
    if (secs < 0.2) return;
    // With 1,500,000 new bytes in 0.5 s this gives 3,000,000 bytes per second.
    int64_t speed = static_cast<int64_t>(static_cast<double>(received_ - last_bytes_) / secs);
    int percent = 0;
    if (total_ > 0) {
      // The transfer fills 0 to 90 percent and the rest is left for the install: 30,000,000 of
      // 60,000,000 bytes gives 45. The cap covers a stated total that is too small, and any
      // received byte shows as at least 1. An unknown total keeps the percentage at 0.
      int64_t p = received_ * 90 / total_;
      if (p > 90) p = 90;
      if (p == 0 && received_ > 0) p = 1;
      percent = static_cast<int>(p);
    }
    int64_t received_now = received_, total = total_;
    setIpgeoStatus([&](ipgeoDownloadStatus& s) {
      s.State = "running";
      s.Received = received_now;
      s.Total = total;
      s.Percent = percent;
      s.SpeedBPS = speed;
    });
    last_ = now;
    last_bytes_ = received_;
  }

 private:
  int64_t total_ = 0;
  int64_t received_ = 0;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_;
  int64_t last_bytes_ = 0;
};

// Reads errno, so call it straight after the failed system call and before any clean-up that could
// change it.
std::string OsError(const std::string& op, const std::string& p) { return op + " " + p + ": " + std::strerror(errno); }

// The archive's name in the work folder: never a path, never "." or "..".
std::string archiveName(const hubIpgeoPackage& pkg) {
  // The name comes from the package description, so just its last component is used. When that is
  // unusable, a package of kind "v4" is stored as "ip2region_v4.zip".
  std::string name = filepathBaseSafe(pkg.Filename);
  if (name.empty() || name == "." || name == "..") name = "ip2region_" + pkg.Kind + ".zip";
  return name;
}

// A database is installed only when it passes the file check and loads
// with every searcher, as the version its name says.
Error checkXdbLoads(const std::string& file, bool v6) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(OsError("open", file));
  // The descriptor is closed before the result is looked at, so a refused file does not leak it.
  Error err = ipgeo::Verify(fd);
  ::close(fd);
  if (err) return err;
  // Only the path of the version under test is filled in. The service loaded here serves as a
  // trial and just its error is passed on; the site's own reader is reloaded later by InitIPGeo.
  auto svc = v6 ? ipgeo::NewIp2RegionWithPath("", file) : ipgeo::NewIp2RegionWithPath(file, "");
  return svc.err;
}

}  // namespace

// Besides answering the page, this is the function handed to the job object together with its
// status file, so a changed member name affects both uses.
Json ipgeoStatusJson(const ipgeoDownloadStatus& s) {
  Json o = Json::object();
  o["state"] = s.State.empty() ? "idle" : s.State;
  if (!s.Kind.empty()) o["kind"] = s.Kind;
  putDownloadStatus(o, s);
  return o;
}

namespace {

Json metaEntryJson(const ipgeoMetaEntry& e) {
  Json o = Json::object();
  o["published_at"] = e.PublishedAt;
  o["sha256"] = e.SHA256;
  o["filename"] = e.Filename;
  o["installed_at"] = e.InstalledAt;
  return o;
}

// Anything but an object reads as no record. An object gives an entry even when members are
// missing from it.
std::optional<ipgeoMetaEntry> metaEntryFrom(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  ipgeoMetaEntry e;
  json::GetInt(o, "published_at", &e.PublishedAt);
  json::GetString(o, "sha256", &e.SHA256);
  json::GetString(o, "filename", &e.Filename);
  json::GetInt(o, "installed_at", &e.InstalledAt);
  return e;
}

}  // namespace

Json ipgeoMetaJson(const ipgeoMetaFile& m) {
  Json o = Json::object();
  if (m.v4) o["v4"] = metaEntryJson(*m.v4);
  if (m.v6) o["v6"] = metaEntryJson(*m.v6);
  return o;
}

// Reports no error: a missing, unreadable or malformed file reads as no install records, and the
// update check then takes the local publication time as 0.
ipgeoMetaFile loadIpgeoMeta() {
  ipgeoMetaFile m;
  auto bytes = fs::ReadFile(kMetaFile);
  if (!bytes.ok()) return m;
  auto doc = json::Parse(bytes.value);
  if (!doc.ok() || !doc.value.is_object()) return m;
  if (auto it = doc.value.find("v4"); it != doc.value.end()) m.v4 = metaEntryFrom(*it);
  if (auto it = doc.value.find("v6"); it != doc.value.end()) m.v6 = metaEntryFrom(*it);
  return m;
}

Error saveIpgeoMetaKind(const std::string& kind, int64_t published_at, const std::string& sha256,
                        const std::string& filename, int64_t installed_at) {
  if (Error err = fs::MkdirAll("cache", 0755)) return err;
  // The file is read back first so that saving one kind keeps the other's entry. There is no lock
  // here; a job started by StartIpgeoDownload calls this while it still holds the job claim, which
  // keeps two such jobs from overwriting each other's entry.
  ipgeoMetaFile m = loadIpgeoMeta();
  ipgeoMetaEntry e{published_at, sha256, filename, installed_at};
  if (kind == "v6")
    m.v6 = e;
  else
    m.v4 = e;
  return fs::WriteFileAtomic(kMetaFile, json::Indent(ipgeoMetaJson(m), 2), 0644);
}

ipgeoDownloadStatus ipgeoStatusSnapshot() { return Job().Snapshot(); }

void DismissIpgeoDownloadStatus() { Job().Dismiss(); }

// All work is done on the temporary file, and dest is touched only by the final rename. A bad
// archive, a full disk or a failed check therefore leaves the installed database as it was.
Error extractIpgeoZipSingleXdb(const std::string& archive, const std::string& dest, const std::string& expected,
                               const std::function<Error(const std::string& tmp)>& check) {
  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    std::string msg = fmt::format("打开 zip 失败: {}", zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Error(msg);
  }
  struct Closer {
    zip_t* z;
    // Runs on every return below. The archive is only read, so it is closed by discarding, with
    // nothing written back.
    ~Closer() { zip_discard(z); }
  } closer{za};

  // Everything below works on entry 0. A folder stored as its own entry counts too: "db/" plus
  // "db/x.xdb" is refused, while "db/x.xdb" alone can pass.
  if (zip_get_num_entries(za, 0) != 1) return Error("zip 内须恰好一个文件");
  const char* raw = zip_get_name(za, 0, ZIP_FL_ENC_RAW);
  // The entry's name is used for checks alone; the output path comes from dest. Backslashes are
  // folded so that "db\x.xdb" is compared by its last part, and a null name becomes empty.
  std::string name = ReplaceAll(raw ? raw : "", "\\", "/");
  std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (last != expected) return Error(fmt::format("zip 内文件名须为 {}", expected));
  if (Contains(name, "..")) return Error("非法路径");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, 0, 0, &st) != 0) return Error(fmt::format("打开 zip 失败: {}", zip_strerror(za)));
  // This refuses early on the size the archive states, which may be absent or wrong. The byte
  // count in the copy loop is what enforces the limit.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kIpgeoMaxBytes)) return Error("xdb 过大");

  zip_file_t* zf = zip_fopen_index(za, 0, 0);
  if (!zf) return Error(zip_strerror(za));
  std::string tmp = fs::TempPathFor(dest);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error err(OsError("open", tmp));
    zip_fclose(zf);
    return err;
  }
  Error copy_err;
  int64_t copied = 0;
  std::string buf(256 * 1024, '\0');
  while (!copy_err) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      copy_err = Error(zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    copied += n;
    // Tested before the write, so the temporary file does not grow past the limit. Exactly
    // 83,886,080 bytes is still accepted.
    if (copied > kIpgeoMaxBytes) {
      copy_err = Error("xdb 过大");
      break;
    }
    size_t off = 0;
    // write may take fewer bytes than asked, so the rest is sent from `off`. A break here leaves
    // just the inner loop; the outer one stops because copy_err is set.
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_err = Error(OsError("write", tmp));
        break;
      }
      off += static_cast<size_t>(w);
    }
  }
  zip_fclose(zf);
  // The data is forced to disk before the rename, so that a crash cannot leave the installed name
  // on a file whose contents were not written.
  if (!copy_err && ::fsync(fd) != 0) copy_err = Error(OsError("sync", tmp));
  // close comes first in the condition so that it runs after a failed copy as well; the earlier
  // error is the one kept.
  if (::close(fd) != 0 && !copy_err) copy_err = Error(OsError("close", tmp));
  if (!copy_err && check) copy_err = check(tmp);
  if (copy_err) {
    (void)fs::Remove(tmp);
    return copy_err;
  }
  if (Error err = fs::Rename(tmp, dest)) {
    (void)fs::Remove(tmp);
    return err;
  }
  return Error();
}

Error runIpgeoDownloadAndInstall(const hubIpgeoPackage& pkg) {
  std::string wd = path::WorkingDir();
  std::string work = path::Join(wd, kWorkDir);
  if (Error err = fs::MkdirAll(work, 0755)) return err;
  std::string name = archiveName(pkg);
  // Bytes that have not been verified stay under the ".part" name. The plain archive name appears
  // only after the digest has matched.
  std::string part = path::Join(work, name + ".part");
  std::string archive = path::Join(work, name);
  (void)fs::Remove(part);

  http::FileSink sink;
  if (Error err = sink.Open(part, 0, kIpgeoMaxBytes, 0666)) return err;
  sink.AcceptStatuses({200});
  std::optional<ipgeoProgressWriter> progress;
  // The package's stated size is a fallback: the first chunk replaces it with the reply's own
  // length when that is at least 1.
  int64_t total = pkg.SizeBytes;
  sink.on_write = [&](int64_t on_disk) {
    if (!progress) {
      // The first chunk: the reply's length is known now.
      if (sink.content_length() >= 1) total = sink.content_length();
      setIpgeoStatus([&](ipgeoDownloadStatus& s) {
        s.Total = total;
        s.Received = 0;
        s.Percent = 0;
        s.SpeedBPS = 0;
      });
      progress.emplace(total);
    }
    progress->Write(on_disk);
  };

  http::ClientRequest req;
  req.timeout_ms = kTransferTimeoutMs;
  req.stall_timeout_ms = stallTimeoutMs();
  req.sink = &sink;
  auto reply = fetchPackageChecked(pkg.PackageURL, req);
  // Closed before the file is judged or renamed. Its error is reported last, after the causes that
  // say more about what went wrong.
  Error close_err = sink.Close();
  auto fail = [&](Error e) {
    (void)fs::Remove(part);
    return e;
  };
  // Tested ahead of the reply, since a transfer stopped by the size limit could otherwise be
  // reported as an ordinary download failure.
  if (sink.over_cap() || sink.content_length() > kIpgeoMaxBytes) return fail(Error("包体积超过上限"));
  if (!reply.ok()) return fail(Error(fmt::format("下载失败: {}", reply.err.message())));
  if (reply.value.status != 200) return fail(Error(fmt::format("下载 HTTP {}", reply.value.status)));
  if (sink.write_error()) return fail(sink.write_error());
  if (close_err) return fail(close_err);
  int64_t copied = sink.size();

  // Letter case is ignored because hex digests are written in either case; the install record
  // stores the lower-case form.
  if (!EqualFoldASCII(sink.HexDigest(), pkg.SHA256)) return fail(Error("SHA256 校验失败"));
  (void)fs::Remove(archive);
  if (Error err = fs::Rename(part, archive)) return fail(err);
  // Progress reports are throttled, so the exact byte count is set here. 90 percent marks the end
  // of the transfer and the start of the install.
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.Received = copied;
    if (s.Total < 1) s.Total = copied;
    s.Percent = 90;
    s.SpeedBPS = 0;
  });

  const bool v6 = pkg.Kind == "v6";
  std::string dest = path::Join(wd, v6 ? ipgeo::kDefaultV6Path : ipgeo::kDefaultV4Path);
  if (Error err = fs::MkdirAll(path::Dir(dest), 0755)) return err;
  auto check = [v6](const std::string& tmp) -> Error {
    Error bad = checkXdbLoads(tmp, v6);
    return bad ? Error(fmt::format("IP 库文件校验失败: {}", bad.message())) : Error();
  };
  // The entry must carry the installed file's own name, as the base name of dest is what is
  // expected. On failure the archive stays in the work folder; a later download under the same
  // name removes it before its own rename.
  if (Error err = extractIpgeoZipSingleXdb(archive, dest, path::Base(dest), check)) return err;
  (void)fs::Remove(archive);

  (void)saveIpgeoMetaKind(v6 ? "v6" : "v4", pkg.PublishedAt, ToLowerASCII(pkg.SHA256), pkg.Filename, timeutil::NowUnix());

  // The new database is already in place from here on. If the reload fails, the job ends in
  // "error" although the file has been replaced, and the message asks for a restart.
  PersistIPGeoDefaultsIfNeeded();
  ConfigPtr cfg = GetConfig();
  // Empty paths take the default files.
  if (Error err = InitIPGeo(wd, cfg ? cfg->ipgeo.v4_xdb_path : "", cfg ? cfg->ipgeo.v6_xdb_path : ""))
    return Error(fmt::format("已覆盖库文件，但热加载失败，请重启进程: {}", err.message()));
  return Error();
}

// Looks up the package in the caller's thread, then hands the transfer to a background thread.
// Once the claim is taken, each early return has to release it, or later downloads would be
// refused; after the thread starts, Finish closes the job.
Error StartIpgeoDownload(const std::string& kind_in) {
  std::string kind = ToLowerASCII(Trim(kind_in));
  if (kind != "v4" && kind != "v6") return Error("kind 无效");
  // Claimed before the lookup, so a second request is turned away even while the first is still
  // waiting for the update service.
  if (!Job().TryClaim()) return Error("已有 IP 库下载任务进行中");
  auto clearBusy = [] { Job().Release(); };
  auto found = fetchHubIpgeoPackage(kind);
  if (!found.ok()) {
    clearBusy();
    return found.err;
  }
  if (!found.value) {
    clearBusy();
    return Error("官方暂无登记该类型 IP 库");
  }
  hubIpgeoPackage pkg = *found.value;
  // Set before the thread starts: the caller's next snapshot already shows this job, and this
  // reset cannot overwrite progress from the thread.
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.State = "running";
    s.Kind = kind;
    s.Filename = pkg.Filename;
    s.Received = 0;
    s.Total = pkg.SizeBytes;
    s.Percent = 0;
    s.SpeedBPS = 0;
    s.Error.clear();
  });
  // The package is captured by value because this function returns while the thread is still
  // running. The thread is detached, so nothing waits for it and its outcome is reported through
  // the status.
  std::thread([pkg] {
    Error err = runIpgeoDownloadAndInstall(pkg);
    Job().Finish([&](ipgeoDownloadStatus& s) {
      if (err) {
        s.State = "error";
        s.Error = err.message();
      } else {
        s.State = "done";
        s.Percent = 100;
        s.Error.clear();
      }
    });
  }).detach();
  return Error();
}

}  // namespace lm
