/*
 * Wraps POSIX file calls so that failures come back as Error values whose kind is derived from
 * errno. Reads and writes loop over partial transfers, and the folder functions build on Stat,
 * Lstat and ListDir. Atomic writes go through a temporary name that carries the writer's process
 * id; the start-up sweep parses the same name to decide whether the writer is gone, so TempPathFor
 * and TempWriterPID must agree on the format. Apart from the counter behind those names, no state
 * is kept between calls.
 */
#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/path.h"

namespace lm::fs {

namespace {

// Only errors that callers may want to tell apart get their own kind. A full disk and an exhausted
// quota are reported alike.
Error::Kind KindOf(int err) {
  switch (err) {
    case ENOENT: return Error::kNotFound;
    case ENOSPC:
    case EDQUOT: return Error::kNoSpace;
    case ENOTDIR: return Error::kNotDirectory;
    default: return Error::kGeneric;
  }
}

// Takes errno as an argument, so a caller can save it before a cleanup call overwrites it.
Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err), KindOf(err));
}

// A rename is on disk once its folder is: without this a power cut may
// bring the old name back after the write was answered.
void SyncDir(const std::string& dir) {
  // An empty name stands for the current folder, since open() fails on an empty path.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the rename has already happened, so a failure here is not reported.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// An empty string is refused, so a name with nothing between its dashes is not taken for a
// temporary one.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The writer's process id of a temporary name, 0 when it is none.
pid_t TempWriterPID(std::string_view name) {
  // The last ".tmp-" counts. "config.json.tmp-123-4" splits into "config.json", process id 123 and
  // counter 4, while "config.tmp-123-4" gives 0 because no dot comes before the marker.
  size_t at = name.rfind(".tmp-");
  // Every file the program writes has an extension ("config.json",
  // "notes.md"), which its temporary name keeps.
  if (at == std::string_view::npos || name.substr(0, at).find('.') == std::string_view::npos) return 0;
  std::string_view rest = name.substr(at + 5);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view pid = rest.substr(0, dash), n = rest.substr(dash + 1);
  // The length limit also keeps std::stol within range; with the digit check before it, the
  // conversion cannot throw. Twenty digits are enough for any 64-bit counter.
  if (!AllDigits(pid) || !AllDigits(n) || pid.size() > 7 || n.size() > 20) return 0;
  long v = std::stol(std::string(pid));
  return v > 0 && v <= 4194304 ? static_cast<pid_t>(v) : 0;  // the kernel's largest pid
}

// Another running process with that id. This process's own id counts as
// gone: the sweep runs before it writes, so such a file was left by the
// program that ran under the same id before (in a container the server is
// process 1 at every start).
bool OtherWriterAlive(pid_t pid) {
  if (pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but
  // belongs to someone else, so it counts as running.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// is_symlink can be true only for an lstat result, since stat reports the link's target.
FileInfo FromStat(const struct stat& st) {
  FileInfo fi;
  fi.exists = true;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.size = st.st_size;
  fi.mtime = st.st_mtim.tv_sec;
  // Widened to 64 bits before multiplying, so the product does not depend on the width of time_t.
  // 2 s and 5 ns give 2000000005.
  fi.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  fi.links = static_cast<int64_t>(st.st_nlink);
  fi.mode = st.st_mode;
  return fi;
}

// write() may accept fewer bytes than asked, so the loop continues from the offset reached. A call
// interrupted by a signal before writing anything is repeated.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

// Any failure, a denied permission included, gives the default FileInfo with exists false. Use
// StatChecked where that difference matters.
FileInfo Stat(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return FileInfo{};
  return FromStat(st);
}

FileInfo Lstat(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return FileInfo{};
  return FromStat(st);
}

Result<FileInfo> StatChecked(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return FromStat(st);
  if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
  return ErrnoError("stat", p, errno);
}

bool Exists(const std::string& p) { return Stat(p).exists; }
bool IsDir(const std::string& p) { return Stat(p).is_dir; }
bool IsFile(const std::string& p) { return Stat(p).is_regular; }

Result<std::string> ReadFilePrefix(const std::string& p, size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // The last read is cut to what remains of the limit: for 100000 bytes, at most 65536 and then
    // at most 34464 if the first read fills the buffer.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      int e = errno;
      ::close(fd);
      return ErrnoError("read", p, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFile(const std::string& p) {
  FileInfo fi = Stat(p);
  // Opening a folder read-only succeeds on Linux and only the read fails, so folders are caught
  // here. A missing path goes on to open(), which reports it as not found.
  if (fi.exists && fi.is_dir) return Error("read " + p + ": is a directory");
  return ReadFilePrefix(p, SIZE_MAX);
}

Error WriteFile(const std::string& p, std::string_view data, mode_t mode, bool force_mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", p, errno);
  // open() applies the mode only to a file it creates, and then reduced by the umask. fchmod sets
  // it in full in both cases.
  if (force_mode) ::fchmod(fd, mode);
  Error err = WriteAll(fd, data, p);
  // Some file systems report a failed write only at close. An earlier write error is kept, being
  // closer to the cause.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", p, errno);
  return err;
}

std::string TempPathFor(const std::string& p) {
  // Atomic, so threads writing the same path at once get different names. The process id keeps
  // other processes apart.
  static std::atomic<uint64_t> counter{0};
  return p + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool IsTempName(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  return TempWriterPID(name) > 0;
}

// The order matters: the content is synced before the rename, or a power cut could leave the new
// name on an incomplete file. The temporary file sits in the target's folder because rename()
// cannot cross file systems.
Error WriteFileAtomic(const std::string& p, std::string_view data, mode_t mode) {
  std::string tmp = TempPathFor(p);
  // O_EXCL makes the call fail if the name is already there, rather than write into a file left by
  // someone else.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // Errors name the file being replaced: the temporary name is the
  // writer's own business.
  if (fd < 0) return ErrnoError("create", p, errno);
  ::fchmod(fd, mode);
  Error err = WriteAll(fd, data, p);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", p, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", p, errno);
  if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) err = ErrnoError("rename", p, errno);
  // Up to the rename the target is untouched, so dropping the temporary file is all the cleanup
  // needed.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDir(path::Dir(p));
  return Error();
}

// Best effort: a folder that cannot be listed counts as 0, and a file that cannot be removed is
// left out of the count.
size_t RemoveLeftoverTempFiles(const std::string& dir, bool recursive) {
  auto entries = ListDir(dir);
  if (!entries.ok()) return 0;
  size_t removed = 0;
  for (const DirEntry& e : entries.value) {
    std::string child = path::Join(dir, e.name);
    // Tested before anything else, so the sweep neither enters a linked folder nor removes a link.
    if (e.is_symlink) continue;
    if (e.is_dir) {
      if (recursive) removed += RemoveLeftoverTempFiles(child, true);
      continue;
    }
    pid_t writer = TempWriterPID(e.name);
    if (writer <= 0 || OtherWriterAlive(writer)) continue;
    if (::unlink(child.c_str()) == 0) ++removed;
  }
  return removed;
}

// Creates missing parents first by calling itself, and stops at the first part that exists.
// Folders already there keep their mode; new ones get `mode` less the umask.
Error MkdirAll(const std::string& p, mode_t mode) {
  if (p.empty()) return Error();
  FileInfo fi = Stat(p);
  if (fi.exists) return fi.is_dir ? Error() : Error("mkdir " + p + ": not a directory", Error::kNotDirectory);
  std::string parent = path::Dir(p);
  if (parent != p && parent != "." && parent != "/") {
    Error e = MkdirAll(parent, mode);
    if (e) return e;
  }
  // EEXIST is accepted because another process or thread may create the folder between the check
  // above and this call.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", p, errno);
  return Error();
}

Error Mkdir(const std::string& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) != 0) return ErrnoError("mkdir", p, errno);
  return Error();
}

Error Remove(const std::string& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return Error();
  // unlink() refuses a folder with EISDIR on Linux and EPERM under POSIX, so rmdir() is tried
  // next. It removes only an empty folder; for one with content, its own errno is what gets
  // reported.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(p.c_str()) == 0) return Error();
  }
  return ErrnoError("remove", p, errno);
}

// Goes depth first, since a folder must be empty before rmdir() accepts it. Lstat makes a link to
// a folder count as a link, so the link is removed and its target stays. The first failure ends
// the work, and what was deleted before it stays deleted.
Error RemoveAll(const std::string& p) {
  FileInfo fi = Lstat(p);
  if (!fi.exists) return Error();
  if (fi.is_dir) {
    auto entries = ListDir(p);
    if (entries.err) return entries.err;
    for (const auto& e : entries.value) {
      Error err = RemoveAll(p + "/" + e.name);
      if (err) return err;
    }
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return ErrnoError("rmdir", p, errno);
    return Error();
  }
  return Remove(p);
}

// An existing target file is replaced in one step. Nothing is synced here, unlike in
// WriteFileAtomic.
Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
  return Error();
}

Error Chmod(const std::string& p, mode_t mode) {
  if (::chmod(p.c_str(), mode) != 0) return ErrnoError("chmod", p, errno);
  return Error();
}

Result<std::vector<DirEntry>> ListDir(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return ErrnoError("open", p, errno);
  std::vector<DirEntry> out;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    unsigned char t = de->d_type;
    // Some file systems do not fill in the type, so it is looked up. Lstat matches what d_type
    // would say: a link to a folder is a link, not a folder.
    if (t == DT_UNKNOWN) {
      FileInfo fi = Lstat(p + "/" + name);
      e.is_dir = fi.is_dir;
      e.is_symlink = fi.is_symlink;
    } else {
      e.is_dir = t == DT_DIR;
      e.is_symlink = t == DT_LNK;
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  // readdir() gives no particular order; sorting makes results repeatable for callers.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace lm::fs
