/*
 * Reads ip2region xdb files and looks addresses up in them. Verify and the Load functions check a
 * file and fetch its header, vector index or full content through an open descriptor. A Searcher
 * then works either on shared content or on its own descriptor. Search uses the first two address
 * bytes to find a range of segment records, bisects that range, and reads the region text the
 * matching record points to. An address without a region gives an empty string, while errors are
 * kept for bad input and failed reads.
 */
#include "ipgeo/xdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace lm::ipgeo {

namespace {

// Does no bounds check: the caller must make sure that off + 1 is inside `b`, and for LE32 off +
// 3.
uint16_t LE16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | (static_cast<uint8_t>(b[off + 1]) << 8));
}

uint32_t LE32(std::string_view b, size_t off) {
  uint32_t v = 0;
  // Starts from the highest byte, so the bytes 01 02 00 00 give 0x0201 = 513 whatever the
  // machine's own byte order.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

// Reads errno, so it must be called before anything else can change it.
Error ErrnoText(const char* op) { return Error(std::string(op) + ": " + std::strerror(errno)); }

// Reads exactly n bytes at the current position; a short file gives the
// "incomplete read" error.
Result<std::string> ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0) {
      // A signal interrupted the call before any data came; the read is tried again.
      if (errno == EINTR) continue;
      return ErrnoText("read");
    }
    // End of file; the length check below turns it into an error.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got != n) return Error(fmt::format("incomplete read: readed bytes should be {}", n));
  return out;
}

// Moves the descriptor's file position, which is where ReadExactly starts.
Error SeekTo(int fd, int64_t off, const char* what) {
  if (::lseek(fd, off, SEEK_SET) < 0) return Error::Wrap(what, ErrnoText("seek"));
  return Error();
}

Result<int64_t> FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoText("fstat");
  return static_cast<int64_t>(st.st_size);
}

int CompareV4(std::string_view ip, std::string_view stored) {
  // The file keeps IPv4 addresses least significant byte first. The
  // stored bytes may be shared (a searcher's content): reverse a copy.
  std::string mine(stored);
  // `ip` comes most significant byte first, so stored 04 03 02 01 is turned into 01 02 03 04
  // before the comparison.
  if (mine.size() >= 4) std::swap(mine[0], mine[3]), std::swap(mine[1], mine[2]);
  return CompareBytes(ip, mine);
}

int CompareV6(std::string_view ip, std::string_view stored) { return CompareBytes(ip, stored); }

}  // namespace

// Compares as unsigned bytes, so 0x80 and above sort after 0x7F as addresses need. When one is a
// prefix of the other, the shorter sorts first.
int CompareBytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

const Version& IPv4() {
  // A segment record is start address, end address, 2-byte length and 4-byte pointer: 4 + 4 + 2 +
  // 4 = 14 bytes here, 16 + 16 + 2 + 4 = 38 for IPv6.
  static const Version v{4, "IPv4", 4, 14, CompareV4};
  return v;
}

const Version& IPv6() {
  static const Version v{6, "IPv6", 16, 38, CompareV6};
  return v;
}

Result<Header> NewHeader(std::string_view b) {
  // The fields below end at byte 20, so this one check covers all their reads.
  if (b.size() < 20) return Error("invalid input buffer");
  Header h;
  h.version = LE16(b, 0);
  h.index_policy = LE16(b, 2);
  h.created_at = LE32(b, 4);
  h.start_index_ptr = LE32(b, 8);
  h.end_index_ptr = LE32(b, 12);
  h.ip_version = LE16(b, 16);
  h.runtime_ptr_bytes = LE16(b, 18);
  return h;
}

Result<Header> LoadHeader(int fd) {
  if (Error err = SeekTo(fd, 0, "seek to the header")) return err;
  auto bytes = ReadExactly(fd, kHeaderLength);
  if (!bytes.ok()) return bytes.err;
  return NewHeader(bytes.value);
}

int64_t MaxFileSize(int ptr_bytes) {
  if (ptr_bytes <= 0) return 0;
  if (ptr_bytes >= 8) return -1;
  // The largest offset a pointer of this width can hold: 4 bytes give 4294967295.
  return (int64_t{1} << (8 * ptr_bytes)) - 1;
}

Error Verify(int fd) {
  auto h = LoadHeader(fd);
  if (!h.ok()) return Error::Wrap("loading header", h.err);
  if (h.value.version != 2 && h.value.version != 3) return Error(fmt::format("invalid version: {}", h.value.version));
  // Version 2 files are taken to use 4-byte pointers; version 3 files state their width in the
  // header.
  int width = h.value.version == 2 ? 4 : h.value.runtime_ptr_bytes;
  auto size = FileSize(fd);
  if (!size.ok()) return Error::Wrap("file stat", size.err);
  int64_t max = MaxFileSize(width);
  if (size.value > max) return Error(fmt::format("xdb file exceeds the maximum supported bytes: {}", max));
  return Error();
}

Result<std::string> LoadVectorIndex(int fd) {
  if (Error err = SeekTo(fd, kVectorIndexOffset, "seek to vector index")) return err;
  return ReadExactly(fd, kVectorIndexLength);
}

Result<std::string> LoadContent(int fd) {
  auto size = FileSize(fd);
  if (!size.ok()) return Error::Wrap("stat", size.err);
  if (Error err = SeekTo(fd, 0, "seek to get xdb file length")) return err;
  return ReadExactly(fd, static_cast<size_t>(size.value));
}

Result<Version> VersionFromHeader(const Header& h) {
  // Version 2 files count as IPv4 without a look at the header's ip_version field.
  if (h.version == 2) return IPv4();
  if (h.version == 3) {
    if (h.ip_version == 4) return IPv4();
    if (h.ip_version == 6) return IPv6();
    return Error(fmt::format("invalid version `{}`", h.ip_version));
  }
  return Error(fmt::format("invalid version `{}`", h.version));
}

Searcher::~Searcher() {
  if (fd_ >= 0) ::close(fd_);
}

// Fills `out` with exactly n bytes from the content or the file, or fails.
Error Searcher::read(int64_t offset, size_t n, std::string& out) {
  if (content_) {
    // The sign is tested first, because the cast would turn a negative offset into a huge one.
    if (offset < 0 || static_cast<uint64_t>(offset) + n > content_->size())
      return Error(fmt::format("out of range read at {}", offset));
    out.assign(*content_, static_cast<size_t>(offset), n);
    return Error();
  }
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    // pread takes its own offset and leaves the file position alone, so no seek is needed.
    ssize_t r = ::pread(fd_, out.data() + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoText("read");
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // Counts one per file read, however many pread calls it took; reads from content are not
  // counted.
  ++io_count_;
  if (got != n) return Error(fmt::format("incomplete read: readed bytes should be {}", n));
  return Error();
}

Result<std::string> Searcher::Search(std::string_view ip) {
  // Also makes sure that ip[0] and ip[1] below exist.
  if (static_cast<int>(ip.size()) != version_.bytes)
    return Error(fmt::format("invalid ip address ({} bytes expected)", version_.bytes));
  // Each pair of leading bytes has an 8-byte slot: 1.2.x.x is at (1 * 256 + 2) * 8 = 2064.
  size_t slot = (static_cast<uint8_t>(ip[0]) * 256u + static_cast<uint8_t>(ip[1])) * 8u;
  std::string ptrs;
  // Without a cached index of the full length, the slot is read from the file or content instead.
  if (vector_index_ && vector_index_->size() == kVectorIndexLength) {
    ptrs.assign(*vector_index_, slot, 8);
  } else if (Error err = read(kVectorIndexOffset + static_cast<int64_t>(slot), 8, ptrs)) {
    return err;
  }
  // Offsets of the first and the last segment record of this slot.
  int64_t s_ptr = LE32(ptrs, 0), e_ptr = LE32(ptrs, 4);
  if (s_ptr == 0 || e_ptr < s_ptr) return std::string();

  const int bytes = version_.bytes, seg = version_.segment_index_size;
  // The last record is included: pointers 1000 and 1028 with 14-byte records give hi = 2, so three
  // records.
  int64_t lo = 0, hi = (e_ptr - s_ptr) / seg;
  std::string rec;
  // Needs the records sorted by address and not overlapping. Each round reads one record, so the
  // number of reads grows with the logarithm of the range.
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    if (Error err = read(s_ptr + mid * seg, static_cast<size_t>(seg), rec)) return err;
    std::string_view r(rec);
    if (version_.ip_compare(ip, r.substr(0, bytes)) < 0) {
      hi = mid - 1;
    } else if (version_.ip_compare(ip, r.substr(bytes, bytes)) > 0) {
      lo = mid + 1;
    } else {
      // For IPv4 the length is at byte 8 and the pointer at byte 10, right after the two
      // addresses.
      uint16_t len = LE16(r, 2 * bytes);
      uint32_t ptr = LE32(r, 2 * bytes + 2);
      std::string region;
      if (len > 0)
        if (Error err = read(ptr, len, region)) return err;
      return region;
    }
  }
  // The address falls in a gap between segments.
  return std::string();
}

Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version, const std::string& path, Bytes vector_index,
                                              Bytes content) {
  std::unique_ptr<Searcher> s(new Searcher(version));
  // With content the path is not opened and `vector_index` is dropped; Search finds the index
  // inside the content.
  if (content) {
    s->content_ = std::move(content);
    return s;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // From here the searcher owns the descriptor, and its destructor closes it.
  s->fd_ = fd;
  s->vector_index_ = std::move(vector_index);
  return s;
}

}  // namespace lm::ipgeo
