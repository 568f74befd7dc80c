// The xdb IP-geolocation file format: header, vector index and content
// readers, file checks, the two IP versions and searchers over a file or
// over its content held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lm::ipgeo {

inline constexpr size_t kHeaderLength = 256;
inline constexpr size_t kVectorIndexLength = 256 * 256 * 8;  // 524288
inline constexpr int64_t kVectorIndexOffset = 256;

struct Header {
  uint16_t version = 0;
  int index_policy = 0;
  uint32_t created_at = 0;
  uint32_t start_index_ptr = 0;
  uint32_t end_index_ptr = 0;
  int ip_version = 0;
  int runtime_ptr_bytes = 0;
};

// Compares an address in network byte order with one as stored in the file;
// -1, 0 or 1. Neither operand is changed.
using IPCompareFn = int (*)(std::string_view ip, std::string_view stored);

struct Version {
  int id = 0;
  std::string name;
  int bytes = 0;
  int segment_index_size = 0;
  IPCompareFn ip_compare = nullptr;
};

const Version& IPv4();
const Version& IPv6();

// Byte strings by unsigned byte; a prefix is smaller.
int CompareBytes(std::string_view a, std::string_view b);

Result<Header> NewHeader(std::string_view bytes);
// The functions below take an open file descriptor.
Result<Header> LoadHeader(int fd);
Error Verify(int fd);
Result<std::string> LoadVectorIndex(int fd);
Result<std::string> LoadContent(int fd);
Result<Version> VersionFromHeader(const Header& h);
// Largest file size a pointer width allows (2^(8*width)-1 as signed 64-bit).
int64_t MaxFileSize(int ptr_bytes);

using Bytes = std::shared_ptr<const std::string>;

class Searcher {
 public:
  ~Searcher();
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  const Version& version() const { return version_; }
  int handle() const { return fd_; }  // -1 for a searcher over content
  const Bytes& vector_index() const { return vector_index_; }
  const Bytes& content() const { return content_; }
  int io_count() const { return io_count_; }

  // The region text of an address in network byte order ("" when no
  // segment holds it). One searcher serves one caller at a time.
  Result<std::string> Search(std::string_view ip);

 private:
  friend Result<std::unique_ptr<Searcher>> NewSearcher(const Version&, const std::string&, Bytes, Bytes);
  explicit Searcher(Version v) : version_(std::move(v)) {}
  Error read(int64_t offset, size_t n, std::string& out);

  Version version_;
  int fd_ = -1;
  int io_count_ = 0;
  Bytes vector_index_;
  Bytes content_;
};

// Over the content when given (no file is opened); otherwise over its own
// read-only handle on the file, sharing the given vector index.
Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version, const std::string& path, Bytes vector_index,
                                              Bytes content);

}  // namespace lm::ipgeo
