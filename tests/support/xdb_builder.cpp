/*
 * Packs address ranges with their region texts into one xdb image, and packs named entries into a
 * zip archive. BuildXdb reserves the header and vector index as zero bytes, appends the region
 * texts and then the fixed-size segment records, and fills in the reserved part last, once the
 * offsets are known. The sample functions pass it fixed ranges. ZipOf lets libzip write a
 * temporary file and returns that file's bytes.
 */
#include "support/xdb_builder.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <stdexcept>

namespace lm::test {

namespace {

// Overwrites n bytes in place, so out must already reach off + n. The value 0x0102 with n = 2 is
// stored as 02 01.
void PutLE(std::string& out, size_t off, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void AppendLE(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Address + 1 in network order (wraps are not expected in tests).
std::string Next(std::string ip) {
  for (size_t i = ip.size(); i-- > 0;) {
    if (static_cast<uint8_t>(ip[i]) != 0xff) {
      ip[i] = static_cast<char>(static_cast<uint8_t>(ip[i]) + 1);
      return ip;
    }
    ip[i] = 0;
  }
  return ip;
}

struct Record {
  std::string start, end;  // network order
  uint32_t data_ptr = 0;
  uint16_t data_len = 0;
};

}  // namespace

std::string IPBytes(const std::string& text) {
  unsigned char buf[16];
  // The length of the result tells the family: 4 bytes for IPv4, 16 for IPv6.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

std::string BuildXdb(const std::vector<XdbSegment>& segments, const XdbOptions& opts) {
  const bool v6 = opts.structure == 3 && opts.ip_version == 6;
  const size_t width = v6 ? 16 : 4;
  // Two addresses, a 2-byte length and a 4-byte pointer: 16 + 16 + 6 = 38, or 4 + 4 + 6 = 14.
  const size_t seg_size = v6 ? 38 : 14;
  std::string out(256 + 256 * 256 * 8, '\0');

  // Region texts first, each once.
  std::vector<Record> records;
  for (const XdbSegment& s : segments) {
    std::string a = IPBytes(s.start), b = IPBytes(s.end);
    // Catches text that does not parse (length 0) as well as an address of the other family.
    if (a.size() != width || b.size() != width) throw std::runtime_error("bad segment address " + s.start);
    uint32_t ptr = static_cast<uint32_t>(out.size());
    out += s.region;
    // One record per two-byte prefix, as the vector index addresses them.
    while (true) {
      std::string block_end = a;
      for (size_t i = 2; i < width; ++i) block_end[i] = static_cast<char>(0xff);
      std::string piece_end = b < block_end ? b : block_end;
      records.push_back({a, piece_end, ptr, static_cast<uint16_t>(s.region.size())});
      if (piece_end == b) break;
      a = Next(piece_end);
    }
  }

  // Segment index records, then the vector index that points at them.
  uint32_t first = static_cast<uint32_t>(out.size());
  std::vector<uint32_t> s_ptr(65536, 0), e_ptr(65536, 0);
  for (const Record& r : records) {
    uint32_t at = static_cast<uint32_t>(out.size());
    size_t slot = static_cast<uint8_t>(r.start[0]) * 256u + static_cast<uint8_t>(r.start[1]);
    // Zero can mean "unset" because records start beyond the header and index, at 524544 or later.
    if (s_ptr[slot] == 0) s_ptr[slot] = at;
    e_ptr[slot] = at;
    if (v6) {
      out += r.start;
      out += r.end;
    } else {
      // IPv4 addresses are stored least significant byte first.
      out.append(r.start.rbegin(), r.start.rend());
      out.append(r.end.rbegin(), r.end.rend());
    }
    AppendLE(out, r.data_len, 2);
    AppendLE(out, r.data_ptr, 4);
  }
  // Points at the start of the last record, not past it.
  uint32_t last = records.empty() ? first : static_cast<uint32_t>(out.size() - seg_size);
  for (size_t slot = 0; slot < 65536; ++slot) {
    PutLE(out, 256 + slot * 8, s_ptr[slot], 4);
    PutLE(out, 256 + slot * 8 + 4, e_ptr[slot], 4);
  }

  PutLE(out, 0, static_cast<uint64_t>(opts.structure), 2);
  PutLE(out, 2, static_cast<uint64_t>(opts.index_policy), 2);
  PutLE(out, 4, opts.created_at, 4);
  PutLE(out, 8, first, 4);
  PutLE(out, 12, last, 4);
  PutLE(out, 16, static_cast<uint64_t>(opts.ip_version), 2);
  PutLE(out, 18, static_cast<uint64_t>(opts.ptr_bytes), 2);
  return out;
}

std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  char tmpl[] = "/tmp/lmzip-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  std::string path = tmpl;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      // zip_dir_add appends the slash itself.
      zip_dir_add(za, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the buffer at close time; keep a copy alive until then.
    void* copy = std::malloc(content.size() ? content.size() : 1);
    std::copy(content.begin(), content.end(), static_cast<char*>(copy));
    // The final 1 hands the buffer to libzip, which releases it with free(), hence malloc above.
    zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error("zip_file_add");
  }
  // The archive is written here, so reading the file has to come afterwards.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path.c_str());
  return ss.str();
}

std::string SampleV4Xdb() {
  return BuildXdb({
      {"1.0.0.0", "1.0.0.255", "Oceania|Australia|0|0|0"},
      {"1.2.3.0", "1.2.3.255", "Asia|Testland|North|Alpha|ISP-A"},
      {"10.0.0.0", "10.2.255.255", "0|0|0|Private|Private"},
      {"203.0.113.0", "203.0.113.127", "Docs|Example|0|0|0"},
  }, {3, 4, 4, 1, 1700000000});
}

// The first two ranges share the prefix 0x2001, so slot 8193 spans two records.
std::string SampleV6Xdb() {
  return BuildXdb({
      {"2001:db8::", "2001:db8::ffff", "Docs|V6Land|0|0|0"},
      {"2001:db8:1::", "2001:db8:1:ffff::", "Docs|V6Other|East|0|0"},
      {"fe80::", "fe80::ffff:ffff", "0|0|0|LinkLocal|0"},
  }, {3, 6, 4, 1, 1700000000});
}

}  // namespace lm::test
