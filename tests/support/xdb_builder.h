// Builds IP-geolocation database files in the xdb layout for tests: a
// 256-byte header, the 256x256 vector index, region texts and segment
// index records.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lm::test {

struct XdbSegment {
  std::string start;  // address text ("1.2.3.0" or "2001:db8::")
  std::string end;
  std::string region;
};

struct XdbOptions {
  int structure = 3;        // header bytes 0-1
  int ip_version = 4;       // header bytes 16-17 (4 or 6)
  int ptr_bytes = 4;        // header bytes 18-19
  int index_policy = 1;
  uint32_t created_at = 1700000000;
};

// The file's bytes; segments must be sorted and must not overlap.
std::string BuildXdb(const std::vector<XdbSegment>& segments, const XdbOptions& opts = {});
// A small IPv4 / IPv6 database with a few known regions.
std::string SampleV4Xdb();
std::string SampleV6Xdb();
// A zip archive of these entries in order (a name ending in "/" is a
// folder entry).
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries);
// Network-order bytes of an address text ("" when it does not parse).
std::string IPBytes(const std::string& text);

}  // namespace lm::test
