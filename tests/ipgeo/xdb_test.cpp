/*
 * Tests the xdb format from the bottom up: header decoding, file checks, index and content
 * loading, address comparison and finally whole lookups. Input files are either bare 256-byte
 * headers or complete databases from the builder, and the loading functions read them through a
 * descriptor opened by the test. A searcher opens its own file by path, or opens none when it is
 * handed the content, and both kinds must answer the same table of addresses alike. Results carry
 * a value or an error, so ok() is checked before the value is used.
 */
#include "ipgeo/xdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testenv.h"
#include "support/xdb_builder.h"

namespace lm::ipgeo {
namespace {

using test::BuildXdb;
using test::IPBytes;
using test::TempDir;
using test::XdbOptions;

// Owns the descriptor for the length of a scope. A failed open leaves -1, which the destructor
// skips, so tests that depend on the file check for it.
struct OpenFile {
  int fd = -1;
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Only the first byte of each field is set and the others stay zero, so each argument must fit in
// one byte. The result is exactly one header long, with no index or data behind it.
std::string HeaderBytes(int structure, int ip_version, int ptr_bytes) {
  std::string h(256, '\0');
  h[0] = static_cast<char>(structure);
  h[16] = static_cast<char>(ip_version);
  h[18] = static_cast<char>(ptr_bytes);
  return h;
}

TEST(XdbHeader, DecodesFieldsAndRefusesShortBuffers) {
  // The time 0x01020304 has four different bytes, so reading them in the wrong order would change
  // the value.
  std::string b = BuildXdb({{"1.2.3.0", "1.2.3.255", "x"}}, {3, 4, 4, 1, 0x01020304});
  auto h = NewHeader(b);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.version, 3);
  EXPECT_EQ(h.value.index_policy, 1);
  EXPECT_EQ(h.value.created_at, 0x01020304u);
  EXPECT_EQ(h.value.ip_version, 4);
  EXPECT_EQ(h.value.runtime_ptr_bytes, 4);
  // The header's 256 bytes and the vector index's 524288 come to 524544, and the segment index has
  // to start beyond both.
  EXPECT_GT(h.value.start_index_ptr, 256u + 524288u);
  EXPECT_GE(h.value.end_index_ptr, h.value.start_index_ptr);

  // The IP version and pointer width take bytes 16 to 19, so a buffer of 19 bytes is one short.
  auto short_buf = NewHeader(std::string(19, '\0'));
  ASSERT_FALSE(short_buf.ok());
  EXPECT_EQ(short_buf.err.message(), "invalid input buffer");
}

// Header checks on small files: what Verify and VersionFromHeader say.
TEST(XdbVerify, TableOfHeaders) {
  // The two checks are independent: IP version 5 passes Verify, and only VersionFromHeader refuses
  // it. The pointer width limits the file size: width 1 allows 2^8 - 1 = 255 bytes, one less than
  // these 256-byte files.
  struct Case {
    const char* name;
    std::string bytes;
    std::string verify_error;   // "" = passes
    std::string version;        // expected version name, or the error text
  } cases[] = {
      {"structure 2 ignores bytes 16-19", HeaderBytes(2, 9, 0), "", "IPv4"},
      {"structure 3 v6", HeaderBytes(3, 6, 4), "", "IPv6"},
      {"structure 3 v4", HeaderBytes(3, 4, 4), "", "IPv4"},
      {"structure 3 ip version 5", HeaderBytes(3, 5, 4), "", "invalid version `5`"},
      {"structure 1", HeaderBytes(1, 4, 4), "invalid version: 1", "invalid version `1`"},
      {"structure 3 pointer width 0", HeaderBytes(3, 4, 0), "xdb file exceeds the maximum supported bytes: 0", "IPv4"},
      {"structure 3 pointer width 8", HeaderBytes(3, 4, 8), "xdb file exceeds the maximum supported bytes: -1",
       "IPv4"},
      {"structure 3 pointer width 1 (255 bytes at most)", HeaderBytes(3, 4, 1),
       "xdb file exceeds the maximum supported bytes: 255", "IPv4"},
      {"200 bytes", std::string(200, '\x02'), "loading header: incomplete read: readed bytes should be 256", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("f.xdb", c.bytes);
    OpenFile f(dir.Sub("f.xdb"));
    ASSERT_GE(f.fd, 0);
    Error err = Verify(f.fd);
    EXPECT_EQ(err ? err.message() : "", c.verify_error);
    // The 200-byte file has no complete header, so there is no version to ask for.
    if (c.version.empty()) continue;
    // Verify has already read from this descriptor, so LoadHeader has to start at the beginning of
    // the file by itself.
    auto h = LoadHeader(f.fd);
    ASSERT_TRUE(h.ok());
    auto v = VersionFromHeader(h.value);
    EXPECT_EQ(v.ok() ? v.value.name : v.err.message(), c.version);
  }
}

// The limit for n bytes is 2^(8n) - 1, so 4 gives 4294967295. From 8 on the result is -1, which is
// below the size of a real file, so Verify refuses such widths.
TEST(XdbVerify, LargestSizes) {
  EXPECT_EQ(MaxFileSize(0), 0);
  EXPECT_EQ(MaxFileSize(4), 4294967295LL);
  EXPECT_EQ(MaxFileSize(7), 72057594037927935LL);
  EXPECT_EQ(MaxFileSize(8), -1);
  EXPECT_EQ(MaxFileSize(9), -1);
}

TEST(XdbRead, ShortFilesAndContent) {
  TempDir dir;
  dir.Write("short.xdb", HeaderBytes(3, 4, 4) + std::string(44, 'x'));  // 300 bytes
  OpenFile f(dir.Sub("short.xdb"));
  // Verify looks at the header and the size limit only, so a file that ends 44 bytes into its
  // index still passes. The shortage shows when the index is loaded.
  EXPECT_FALSE(Verify(f.fd));
  auto vi = LoadVectorIndex(f.fd);
  ASSERT_FALSE(vi.ok());
  EXPECT_EQ(vi.err.message(), "incomplete read: readed bytes should be 524288");
  // LoadContent returns all 300 bytes even after the failed index read on the same descriptor, so
  // it does not depend on where that read stopped.
  auto content = LoadContent(f.fd);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content.value.size(), 300u);

  dir.Write("full.xdb", test::SampleV4Xdb());
  OpenFile g(dir.Sub("full.xdb"));
  auto full = LoadVectorIndex(g.fd);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value.size(), kVectorIndexLength);
}

TEST(XdbCompare, IPv4ComparesStoredOrderWithoutChangingIt) {
  const std::string ip("\x01\x02\x03\x04", 4);
  const std::string stored("\x04\x03\x02\x01", 4);
  std::string shared = stored;
  EXPECT_EQ(IPv4().ip_compare(ip, shared), 0);
  EXPECT_EQ(shared, stored);  // the operand is left as it was
  EXPECT_EQ(IPv4().ip_compare(ip, std::string("\x05\x03\x02\x01", 4)), -1);
  EXPECT_EQ(IPv4().ip_compare(ip, std::string("\x04\x03\x02\x00", 4)), 1);
  EXPECT_EQ(IPv6().ip_compare(IPBytes("2001:db8::1"), IPBytes("2001:db8::1")), 0);
  EXPECT_EQ(IPv6().ip_compare(IPBytes("2001:db8::1"), IPBytes("2001:db8::2")), -1);
  // When one operand is a prefix of the other, the shorter one is less.
  EXPECT_EQ(CompareBytes("ab", "abc"), -1);
  // Bytes compare as unsigned. Taken as signed, 0xff would be -1 and sort below 1.
  EXPECT_EQ(CompareBytes("\xff", "\x01"), 1);
}

struct LookupCase {
  const char* ip;
  const char* region;
};

// An address outside all segments is a successful search with empty text, not an error. The first
// search that fails ends the helper, and the trace names the address.
void ExpectLookups(Searcher& s, std::initializer_list<LookupCase> cases) {
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = s.Search(IPBytes(c.ip));
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value, c.region);
  }
}

constexpr std::initializer_list<LookupCase> kV4Cases = {
    {"1.0.0.0", "Oceania|Australia|0|0|0"},
    {"1.0.0.255", "Oceania|Australia|0|0|0"},
    {"1.0.1.0", ""},
    {"1.2.3.4", "Asia|Testland|North|Alpha|ISP-A"},
    {"10.1.200.7", "0|0|0|Private|Private"},  // the middle block of a segment that spans three
    {"10.2.255.255", "0|0|0|Private|Private"},
    {"10.3.0.0", ""},
    {"203.0.113.127", "Docs|Example|0|0|0"},
    {"203.0.113.128", ""},
    {"8.8.8.8", ""},
};

TEST(XdbSearch, IPv4OverFileAndOverContent) {
  TempDir dir;
  dir.Write("v4.xdb", test::SampleV4Xdb());
  OpenFile f(dir.Sub("v4.xdb"));
  auto vi = LoadVectorIndex(f.fd);
  ASSERT_TRUE(vi.ok());
  auto shared = std::make_shared<const std::string>(vi.value);
  auto by_file = NewSearcher(IPv4(), dir.Sub("v4.xdb"), shared, nullptr);
  ASSERT_TRUE(by_file.ok());
  EXPECT_GE(by_file.value->handle(), 0);
  ExpectLookups(*by_file.value, kV4Cases);

  auto content = LoadContent(f.fd);
  ASSERT_TRUE(content.ok());
  // The path cannot be opened, so success proves that a searcher given the content leaves the file
  // alone. It has no descriptor and reports -1.
  auto in_mem = NewSearcher(IPv4(), "/nonexistent/never-opened.xdb", nullptr,
                            std::make_shared<const std::string>(content.value));
  ASSERT_TRUE(in_mem.ok());
  EXPECT_EQ(in_mem.value->handle(), -1);
  ExpectLookups(*in_mem.value, kV4Cases);
  // The shared content is never changed by a lookup.
  EXPECT_EQ(*in_mem.value->content(), test::SampleV4Xdb());
}

TEST(XdbSearch, IPv6) {
  TempDir dir;
  dir.Write("v6.xdb", test::SampleV6Xdb());
  // With neither index nor content passed in, the searcher has to fetch index entries from the
  // file as well.
  auto s = NewSearcher(IPv6(), dir.Sub("v6.xdb"), nullptr, nullptr);
  ASSERT_TRUE(s.ok());
  ExpectLookups(*s.value, {
                              {"2001:db8::", "Docs|V6Land|0|0|0"},
                              {"2001:db8::abcd", "Docs|V6Land|0|0|0"},
                              {"2001:db8::1:0", ""},
                              {"2001:db8:1::5", "Docs|V6Other|East|0|0"},
                              {"fe80::1", "0|0|0|LinkLocal|0"},
                              {"::1", ""},
                          });
  EXPECT_FALSE(s.value->Search(IPBytes("1.2.3.4")).ok());  // a 4-byte address for an IPv6 file
}

TEST(XdbSearcher, MissingFileFailsToOpen) {
  // The file is opened when the searcher is made, so a bad path fails here and not at the first
  // search.
  auto s = NewSearcher(IPv4(), "/nonexistent/x.xdb", nullptr, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.err.message().find("/nonexistent/x.xdb"), std::string::npos);
}

}  // namespace
}  // namespace lm::ipgeo
