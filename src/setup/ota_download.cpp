// The one upgrade-package download: resumable through a ".part" file,
// retried, capped, verified and moved into place. Packages are stored only;
// nothing here unpacks or runs them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/client.h"
#include "setup/download_job.h"
#include "setup/hub_client.h"
#include "setup/ota.h"

namespace lm {

namespace {

// The job object is built with this path and loadPersistedOTAStatus reads the same file back after
// a restart. It is relative, so it follows the process's working directory.
constexpr const char* kStatusPath = "cache/ota-download.json";

// Built on first use, so the one job of the process exists whichever caller comes first; C++ makes
// that first construction thread-safe.
downloadJob<otaDownloadStatus>& J() {
  static downloadJob<otaDownloadStatus> j(kStatusPath, otaStatusJSON);
  return j;
}

// The running job's cancel flag, guarded by the job's lock.
std::shared_ptr<std::atomic<bool>> gCancel;

// The environment is read in builds with LUMERET_TEST_HOOKS alone; elsewhere the fallback is
// returned. An unset or empty variable also gives the fallback, while text without a leading
// number becomes 0 through atoll.
int64_t EnvMs(const char* name, int64_t fallback) {
#ifdef LUMERET_TEST_HOOKS
  if (const char* v = std::getenv(name); v && *v) return std::atoll(v);
#endif
  (void)name;
  return fallback;
}

int64_t StallMs() { return EnvMs("LUMERET_TEST_OTA_STALL_MS", kOTAStallMs); }
// Multiplied by the attempt number in runOTADownload, so the default unit gives waits of 2, 4, 6
// and 8 seconds between five attempts.
int64_t RetryUnitMs() { return EnvMs("LUMERET_TEST_OTA_RETRY_MS", 2000); }

// A missing, unreadable or non-object file leaves the job's status as it is. The keys read here
// have to stay in step with those the status JSON is written with.
void loadPersistedOTAStatus() {
  auto raw = fs::ReadFile(kStatusPath);
  if (!raw.ok()) return;
  auto j = json::Parse(raw.value);
  if (!j.ok() || !j.value.is_object()) return;
  otaDownloadStatus s;
  const Json& o = j.value;
  json::GetString(o, "state", &s.State);
  json::GetString(o, "filename", &s.Filename);
  json::GetInt(o, "received", &s.Received);
  json::GetInt(o, "total", &s.Total);
  int64_t pct = 0;
  json::GetInt(o, "percent", &pct);
  s.Percent = static_cast<int>(pct);
  json::GetInt(o, "speed_bps", &s.SpeedBPS);
  json::GetString(o, "error", &s.Error);
  json::GetInt(o, "updated_at", &s.UpdatedAt);
  json::GetString(o, "no_range_notice", &s.NoRangeNotice);
  // No thread survives a restart, so a stored "running" would describe a job nobody is working on.
  // It becomes "paused" with a hint to continue.
  if (s.State == "running") {
    s.State = "paused";
    s.Error = "进程重启后请继续下载";
  }
  J().Locked([&](otaDownloadStatus& st, bool) { st = s; });
}

// The snapshot, start, cancel and dismiss calls run this before they touch the job. Loading later,
// or twice, could overwrite a live download's status with the stored one.
void EnsureRestored() {
  static std::once_flag once;
  std::call_once(once, loadPersistedOTAStatus);
}

template <typename F>
void setOTAStatus(F change) {
  J().Set(change);
}

// The job's last status change, which also frees the slot.
template <typename F>
void finishOTAJob(F change) {
  // The flag is dropped together with the final status. The worker's closing check in
  // StartOTADownload then no longer finds its own flag and leaves the slot alone, which a newer
  // job may hold by that time.
  J().Finish([&](otaDownloadStatus& s) {
    change(s);
    gCancel.reset();
  });
}

// The size of a regular file at p (a link is not followed); -1 for none.
int64_t FileSize(const std::string& p) {
  fs::FileInfo st = fs::Lstat(p);
  if (!st.exists || !st.is_regular) return -1;
  return st.size;
}

// Opens a package file without following a link.
std::FILE* OpenNoFollow(const std::string& p, int flags, const char* mode) {
  // O_NOFOLLOW refuses a link in the last path component only; directories above it are still
  // followed. The mode 0644 matters only when the flags create the file.
  int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  // fdopen takes over the descriptor only on success, so a failure has to close it here.
  if (!f) ::close(fd);
  return f;
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Timing state of one attempt: when the status was last reported, and the time and byte count at
// which the current speed window began.
struct Progress {
  std::string filename;
  std::chrono::steady_clock::time_point last_report{};
  std::chrono::steady_clock::time_point window_start{};
  int64_t window_bytes_start = 0;
  int64_t speed = 0;
};

void Report(const std::string& filename, int64_t on_disk, int64_t total, int64_t speed) {
  setOTAStatus([&](otaDownloadStatus& s) {
    s.State = "running";
    s.Filename = filename;
    s.Received = on_disk;
    s.Total = total;
    // An unknown total gives 0 percent instead of a division by zero, and a file larger than
    // announced stays at 100. With 50 of 200 bytes on disk the result is 25.
    s.Percent = total < 1 ? 0 : static_cast<int>(std::min<int64_t>(100, on_disk * 100 / total));
    s.SpeedBPS = speed;
  });
}

// Errors that another attempt cannot mend end the job at once.
struct Attempt {
  Error err;
  bool permanent = false;
  std::string digest;  // of the whole part file, after a complete transfer
};

// One request, written through a file sink that starts at on_disk. The result says whether the
// caller may try again: err alone is retried, err with permanent ends the job, and no err comes
// with the digest verifyAndFinalize needs.
Attempt otaDownloadOnce(const std::atomic<bool>& cancel, const hubOTAPackage& pkg, const std::string& part,
                        int64_t on_disk) {
  Attempt out;
  // The announced size can lower the limit but not raise it. An unknown size of 0, or one above
  // the limit, leaves kOTAMaxPackageBytes in force.
  int64_t cap = kOTAMaxPackageBytes;
  if (pkg.Size > 0 && pkg.Size < cap) cap = pkg.Size;
  http::FileSink sink;
  if (Error e = sink.Open(part, on_disk, cap, 0644)) {
    out.err = e;
    return out;
  }
  int64_t total = pkg.Size;
  bool resumed = on_disk > 0;
  // A 200 reply to a range request carries the whole package. Appending it to the bytes already
  // there would corrupt the file, whereas for a fresh download 200 is the normal answer.
  sink.restart_on = [&](int status) {
    if (!(resumed && status == 200)) return false;
    // The server ignored the range: start over from byte 0.
    setOTAStatus([](otaDownloadStatus& s) {
      s.Received = 0;
      s.NoRangeNotice = "源不支持断点续传，将重新下载";
    });
    return true;
  };
  // A 206 reply's length is what follows the bytes on disk.
  auto totalFor = [&](int status, int64_t cl) { return status == 206 ? on_disk + cl : (pkg.Size > 0 ? pkg.Size : cl); };
  Progress pg;
  auto now = std::chrono::steady_clock::now();
  pg.last_report = now;
  pg.window_start = now;
  pg.window_bytes_start = on_disk;
  bool totals_set = false;
  sink.on_write = [&](int64_t size) {
    if (cancel.load()) return;  // the cancel has already set the status
    // Status and length are known only once the reply has begun, so they are picked up on the
    // first write. After a restart from byte 0 the window must start at 0 too, or the first speed
    // would come out negative.
    if (!totals_set) {
      totals_set = true;
      int64_t cl = sink.content_length();
      if (cl > 0) total = totalFor(sink.status(), cl);
      pg.window_bytes_start = sink.status() == 200 ? 0 : on_disk;
    }
    auto t = std::chrono::steady_clock::now();
    // Writes arrive far more often than a reader needs news; at most two status updates a second
    // get through.
    if (t - pg.last_report < std::chrono::milliseconds(500)) return;
    double win = std::chrono::duration<double>(t - pg.window_start).count();
    int64_t speed = 0;
    // The speed is averaged over a window at least one second long, then a new window opens. Going
    // from 1,000,000 to 4,000,000 bytes in 1.5 seconds gives 2,000,000 bytes per second.
    if (win >= 1.0) {
      speed = static_cast<int64_t>((size - pg.window_bytes_start) / win);
      pg.window_start = t;
      pg.window_bytes_start = size;
    }
    pg.last_report = t;
    Report(pkg.Filename, size, total, speed);
  };
  http::ClientRequest req;
  req.timeout_ms = 0;
  req.stall_timeout_ms = StallMs();
  req.range_from = on_disk;
  // The request keeps plain pointers to the sink and the cancel flag, so both must outlive the
  // fetch below.
  req.sink = &sink;
  req.cancel = &cancel;
  auto reply = fetchPackageChecked(pkg.URL, req);
  // Closed before any result is looked at, so each return below leaves no open file. Its own error
  // is considered later, because a transfer error explains more.
  Error close_err = sink.Close();
  if (!reply.ok()) {
    // The refusal is recognised by its exact text. Rewording that message elsewhere would turn a
    // final refusal into one that is retried.
    if (reply.err.message() == "download address refused") {
      out.err = Error("升级包下载地址无效（须为公网 http/https，禁止内网地址）");
      out.permanent = true;
    } else {
      out.err = reply.err;
    }
    return out;
  }
  // An oversized file cannot be the announced package, and keeping it would make the next start
  // resume from it.
  if (sink.over_cap()) {
    (void)fs::Remove(part);
    out.err = Error("包体积超过上限");
    out.permanent = true;
    return out;
  }
  if (!sink.write_error().ok()) {
    out.err = sink.write_error();
    return out;
  }
  int status = reply.value.status;
  // This error is not marked permanent, so even a 404 goes through the caller's retries.
  if (status != 200 && status != 206) {
    out.err = Error("下载失败 HTTP " + std::to_string(status));
    return out;
  }
  if (close_err) {
    out.err = close_err;
    return out;
  }
  // If no write set the total, the reply's length is applied now. The report that follows skips
  // the 500 ms limit, so the last bytes are counted in the status.
  if (!totals_set && reply.value.content_length > 0) total = totalFor(status, reply.value.content_length);
  Report(pkg.Filename, sink.size(), total, 0);
  out.digest = sink.HexDigest();
  return out;
}

// Moves the part file to its final name: rename first, byte copy as the fallback. The old target
// is removed before either, and on failure the part file is not deleted here.
Error otaReplaceFile(const std::string& part, const std::string& final_path) {
  (void)fs::Remove(final_path);
  Error last;
  for (int k = 1; k <= 8; ++k) {
    if (k > 1) {
      // Gives a name that is briefly in use time to come free: waits of 80, 160 and so on up to
      // 560 ms, 2.24 seconds over all eight tries.
      SleepMs((k - 1) * 80);
      (void)fs::Remove(final_path);
    }
    last = fs::Rename(part, final_path);
    if (!last) return Error();
  }
  std::FILE* in = OpenNoFollow(part, O_RDONLY, "rb");
  if (!in) return last;
  // Created afresh: whatever took the name since it was removed (a link
  // among them) is not written through.
  std::FILE* out = OpenNoFollow(final_path, O_WRONLY | O_CREAT | O_EXCL, "wb");
  if (!out) {
    std::string why = std::strerror(errno);
    std::fclose(in);
    return Error(last.message() + "; copy fallback open: " + why);
  }
  std::string buf(64 * 1024, '\0');
  bool bad = false;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n > 0 && std::fwrite(buf.data(), 1, n, out) != n) bad = true;
    // A short read means either end of file or a read error, and ferror tells them apart.
    if (n < buf.size() || bad) {
      bad = bad || std::ferror(in);
      break;
    }
  }
  // errno is saved before the flush, close and remove calls below can change it.
  std::string why = bad ? std::strerror(errno) : "";
  // The data is forced to disk before the part file, the only other copy, is deleted. fflush must
  // come first, since fsync knows nothing of bytes still in the stdio buffer.
  if (std::fflush(out) != 0 || ::fsync(fileno(out)) != 0) bad = true;
  if (std::fclose(out) != 0) bad = true;
  std::fclose(in);
  if (bad) {
    (void)fs::Remove(final_path);
    return Error("copy fallback: " + (why.empty() ? std::string("write failed") : why));
  }
  // The package is already in place, so a leftover part file is logged and does not fail the job.
  if (Error e = fs::Remove(part)) Logf("[ota] copy fallback left part file: {}", e.message());
  return Error();
}

// `digest` is the transfer's running digest of the part file; empty when
// the file has to be read again.
Error verifyAndFinalize(const std::string& part, const std::string& final_path, const std::string& expected,
                        std::string digest) {
  if (FileSize(part) < 0) return Error("找不到未完成文件");
  // The digest is empty when the part file was already full at the start, or when it proved full
  // after a failed attempt. It is then computed from disk.
  if (digest.empty()) digest = crypto::SHA256FileHex(part);
  if (digest.empty()) return Error("找不到未完成文件");
  // The expected value is trimmed and lowercased first. An empty one fails here, whereas
  // verifyOTAFileSHA256 accepts it as a match.
  if (digest != ToLowerASCII(Trim(expected))) {
    // A file that fails its checksum is never kept for a later resume.
    (void)fs::Remove(part);
    return Error("SHA256 校验失败");
  }
  if (Error e = otaReplaceFile(part, final_path)) return Error("落盘失败: " + e.message());
  return Error();
}

// The worker's body: get the part file complete, verify it, move it into place. It holds its own
// share of the cancel flag, so gCancel can be reset while this still reads it.
void runOTADownload(std::shared_ptr<std::atomic<bool>> cancel, const std::string& folder, const hubOTAPackage& pkg,
                    bool debug) {
  std::string part = path::Join(folder, pkg.Filename + ".part");
  std::string final_path = path::Join(folder, pkg.Filename);
  // FileSize gives -1 for a missing file, which here means starting at byte 0.
  int64_t on_disk = std::max<int64_t>(0, FileSize(part));
  std::string digest;
  auto finish_error = [&](const std::string& msg) {
    finishOTAJob([&](otaDownloadStatus& s) {
      s.State = "error";
      s.Error = msg;
      s.SpeedBPS = 0;
    });
  };
  // A part file that is already full needs no request and goes straight to the checksum. With an
  // unknown size this cannot be judged, so the download runs.
  if (pkg.Size >= 1 && on_disk >= pkg.Size) {
    setOTAStatus([&](otaDownloadStatus& s) {
      s.State = "running";
      s.Received = on_disk;
      s.Total = pkg.Size;
      s.Percent = 100;
      s.SpeedBPS = 0;
      s.Error.clear();
      s.NoRangeNotice.clear();
    });
  } else {
    for (int attempt = 1;; ++attempt) {
      // A cancelled job leaves without a final status, because CancelOTADownload has set "paused"
      // and the thread's closing step frees the slot.
      if (cancel->load()) return;
      Attempt a = otaDownloadOnce(*cancel, pkg, part, on_disk);
      if (!a.err) {
        digest = a.digest;
        break;
      }
      // A cancelled transfer can come back as an error. Without this second check that error would
      // replace the "paused" status.
      if (cancel->load()) return;
      int64_t now_size = FileSize(part);
      // A connection may fail after the last byte has arrived. The digest stays empty on this
      // path, so the file is read again before it is accepted.
      if (pkg.Size >= 1 && now_size >= pkg.Size && !a.permanent) {
        if (debug) Logf("[ota] part complete after err ({}), finalize", a.err.message());
        break;
      }
      if (a.permanent || attempt >= 5) return finish_error(a.err.message());
      if (debug) Logf("[ota] download retry {}: {}", attempt, a.err.message());
      SleepMs(attempt * RetryUnitMs());
      // The next attempt resumes from what is really on disk, since the failed one may have added
      // bytes or started over.
      on_disk = std::max<int64_t>(0, now_size);
    }
  }
  if (Error e = verifyAndFinalize(part, final_path, pkg.SHA256, digest)) return finish_error(e.message());
  int64_t final_size = std::max<int64_t>(0, FileSize(final_path));
  finishOTAJob([&](otaDownloadStatus& s) {
    s.State = "done";
    s.Filename = pkg.Filename;
    s.Percent = 100;
    // Without an announced or reported size, the finished file supplies the total, so received and
    // total agree.
    if (s.Total < 1) s.Total = final_size;
    s.Received = s.Total;
    s.SpeedBPS = 0;
    s.Error.clear();
    s.NoRangeNotice.clear();
  });
}

// Looks for the exact name first, then for a complete package of the same version. Versions are
// compared as text here, so 1.02.0 does not match 1.2.0. A folder that cannot be listed counts as
// no match.
bool otaFindExistingCompleteZip(const std::string& folder, const std::string& announced, std::string* found) {
  std::string name = filepathBaseSafe(announced);
  std::string version = parseOTAVersionFromName(name);
  if (!name.empty() && FileSize(path::Join(folder, name)) > 0) {
    *found = name;
    return true;
  }
  auto list = scanOTAFiles(folder);
  if (!list.ok()) return false;
  for (const auto& e : list.value) {
    if (e.IsPartial) continue;
    if (e.Filename == name || (!version.empty() && e.Version == version)) {
      *found = e.Filename;
      return true;
    }
  }
  return false;
}

// The part files go as well, or the new download would resume from old bytes. Names that
// otaSafeJoin rejects are skipped, and the first failed removal stops the loop with earlier files
// already gone.
Error otaRemoveForOverwrite(const std::string& folder, const std::string& announced, const std::string& existing) {
  for (const std::string& raw : {announced, announced + ".part", existing, existing + ".part"}) {
    std::string n = filepathBaseSafe(raw);
    if (n.empty()) continue;
    auto p = otaSafeJoin(folder, n);
    if (!p.ok()) continue;
    if (Error e = fs::Remove(p.value)) return e;
  }
  return Error();
}

}  // namespace

Json otaStatusJSON(const otaDownloadStatus& s) {
  Json j = Json::object();
  j["state"] = s.State.empty() ? "idle" : s.State;
  putDownloadStatus(j, s);
  if (!s.NoRangeNotice.empty()) j["no_range_notice"] = s.NoRangeNotice;
  return j;
}

otaDownloadStatus otaStatusSnapshot() {
  EnsureRestored();
  return J().Snapshot();
}

// The slot is claimed before the slow hub request, so two starts cannot both get past this point.
// Each early return after the claim must call release, or later starts would be refused.
OTAStartResult StartOTADownload(bool debug, bool overwrite) {
  EnsureRestored();
  OTAStartResult out;
  if (!J().TryClaim()) {
    out.err = Error("已有下载任务进行中");
    return out;
  }
  auto release = [] { J().Release([] { gCancel.reset(); }); };
  auto pkg = fetchHubOTAPackage(debug);
  if (!pkg.ok()) {
    release();
    out.err = pkg.err;
    return out;
  }
  std::string folder = path::WorkingDir();
  if (folder.empty()) {
    release();
    out.err = Error("无法读取程序目录");
    return out;
  }
  const hubOTAPackage& p = pkg.value;
  if (!otaAllowedBasename(p.Filename) && !otaAllowedBasename(p.Filename + ".part")) {
    release();
    out.err = Error("文件名校验失败");
    return out;
  }
  // A link under the package's or the part file's name is left alone: the
  // download neither writes through it nor replaces it.
  for (const std::string& n : {p.Filename, p.Filename + ".part"}) {
    if (fs::Lstat(path::Join(folder, n)).is_symlink) {
      release();
      out.err = Error("升级包文件名已被符号链接占用：" + n);
      return out;
    }
  }
  std::string existing;
  if (otaFindExistingCompleteZip(folder, p.Filename, &existing)) {
    // Without overwrite the caller gets the existing name and version to ask the user about;
    // nothing has been deleted at this point.
    if (!overwrite) {
      release();
      out.exists = true;
      out.existing = {existing, parseOTAVersionFromName(existing)};
      out.err = Error(out.existing.Message());
      return out;
    }
    if (Error e = otaRemoveForOverwrite(folder, p.Filename, existing)) {
      release();
      out.err = Error("无法删除旧升级包：" + e.message());
      return out;
    }
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Published before the thread starts, so a cancel that arrives at once finds the flag.
  J().Locked([&](otaDownloadStatus&, bool) { gCancel = cancel; });
  // A fresh status clears the previous job's error and notice. It is set before the thread starts,
  // because afterwards it could wipe the worker's first report.
  setOTAStatus([&](otaDownloadStatus& s) {
    s = otaDownloadStatus();
    s.State = "running";
    s.Filename = p.Filename;
    s.Total = p.Size;
  });
  // The thread is detached and outlives this call, so flag, folder and package are captured by
  // value.
  std::thread([cancel, folder, p, debug] {
    runOTADownload(cancel, folder, p, debug);
    // A job that ended without its last status (a cancel) frees the slot
    // here, unless a newer job already holds it.
    J().Locked([&](otaDownloadStatus&, bool& busy) {
      if (gCancel == cancel) {
        busy = false;
        gCancel.reset();
      }
    });
  }).detach();
  return out;
}

// The flag is raised before the status changes, so the worker stops reporting first. The part file
// stays for a later resume, and the slot stays taken until the worker has wound down.
void CancelOTADownload() {
  EnsureRestored();
  auto cancel = J().Locked([](otaDownloadStatus&, bool) { return gCancel; });
  if (cancel) cancel->store(true);
  setOTAStatus([](otaDownloadStatus& s) {
    if (s.State == "running") {
      s.State = "paused";
      s.Error = "已取消";
      s.SpeedBPS = 0;
    }
  });
}

void DismissOTADownloadStatus() {
  EnsureRestored();
  J().Dismiss();
}

}  // namespace lm
