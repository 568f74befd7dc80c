/*
 * Resolves paths below a base folder and reads documents whose links must stay inside a bound.
 * RealPathBelow walks the names one by one and hands the whole path to RealPathOf as soon as it
 * meets a link or "..". ReadDocFile resolves a link first, checks the target against the bound,
 * and from then on judges only the opened descriptor.
 */
#include "index/doc_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/fs.h"
#include "core/path.h"

namespace lm {

std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

std::string RealPathBelow(const std::string& real_base, std::string_view rel, fs::FileInfo* last) {
  // Cleared first, so every early return leaves the caller a blank status and not a stale one. An
  // empty rel also ends with a blank status.
  if (last) *last = fs::FileInfo{};
  std::string p = real_base;
  fs::FileInfo fi;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view name = rel.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    // After a link, ".." means the parent of the link's target, which cutting the text cannot
    // find.
    if (name == "..") return RealPathOf(real_base + "/" + std::string(rel));
    // A base of "/" already ends in a separator and must not get a second one.
    if (p.empty() || p.back() != '/') p += '/';
    p.append(name);
    fi = fs::Lstat(p);
    if (!fi.exists) return "";
    if (fi.is_symlink) return RealPathOf(real_base + "/" + std::string(rel));
  }
  if (last) *last = fi;
  return p;
}

bool PathInsideRoot(const std::string& real_root, const std::string& real_path) {
  return path::Inside(real_root, real_path);
}

Result<std::string> ReadDocFile(const std::string& path, const std::string& real_root, int64_t limit,
                                DocFileInfo* info) {
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) return Error("stat " + path + ": " + std::strerror(errno));
  std::string target = path;
  if (S_ISLNK(lst.st_mode)) {
    target = RealPathOf(path);
    if (!PathInsideRoot(real_root, target))
      return Error("link " + path + " points outside the document root", Error::kPathEscape);
  }
  // If the final name has become a link since the check above, O_NOFOLLOW makes the open fail.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  struct stat st;
  // A folder can be opened read-only too, so the type is checked on the descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  if (limit > 0 && st.st_size > limit) {
    ::close(fd);
    return Error("file " + path + " exceeds the size limit", Error::kBodyTooLarge);
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    // Even an unchanged file gets here once its expected bytes are in; the extra read then returns
    // 0 and confirms the end. A limit of 0 or less means no limit.
    if (got == data.size()) {
      // The file may have grown since fstat; read on up to the limit.
      if (limit > 0 && static_cast<int64_t>(data.size()) > limit) break;
      data.resize(data.size() + 4096);
    }
    ssize_t n = ::read(fd, &data[got], data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unused tail of the buffer, also when the file shrank after fstat.
  data.resize(got);
  if (limit > 0 && static_cast<int64_t>(got) > limit)
    return Error("file " + path + " exceeds the size limit", Error::kBodyTooLarge);
  if (info) {
    info->size = static_cast<int64_t>(got);
    info->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  }
  return data;
}

}  // namespace lm
