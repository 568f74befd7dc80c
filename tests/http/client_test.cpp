// The outgoing client against a fake service on loopback: capped bodies,
// streamed downloads with a running digest, ranges, stalls, cancel, no
// redirects, pinned addresses; and the address ranges a download refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "http/client.h"
#include "http/netaddr.h"
#include "support/fake_update_service.h"
#include "support/testenv.h"

namespace lm::http {
namespace {

using test::FakeUpdateService;

// Since 7 and 26 share no factor, the bytes run through all 26 letters before repeating. A tail
// written from the wrong offset therefore shows: byte 0 is 'a' but byte 40 is 'u' (280 % 26 = 20).
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(HTTPClient, BodyOverItsCapIsMarkedTruncated) {
  FakeUpdateService svc;
  svc.SetReply("/api/v1/notices", 200, std::string(5000, 'x'));
  ClientRequest req;
  req.url = svc.base() + "/api/v1/notices";
  req.max_body = 4096;
  auto r = Fetch(req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(r.value.truncated);
  EXPECT_EQ(r.value.body.size(), 4096u);
  // The cap is inclusive: a body of exactly 5000 bytes is complete, not truncated. Reaching over
  // the cap is reported by the flag and not as an error.
  req.max_body = 5000;
  r = Fetch(req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value.truncated);
  EXPECT_EQ(r.value.body.size(), 5000u);
}

TEST(HTTPClient, RedirectIsAnsweredNotFollowed) {
  FakeUpdateService svc;
  FakeUpdateService::File f;
  f.mode = FakeUpdateService::FileMode::kRedirect;
  f.redirect_to = svc.FileURL("other.zip");
  svc.SetFile("a.zip", f);
  ClientRequest req;
  req.url = svc.FileURL("a.zip");
  auto r = Fetch(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.status, 302);
  EXPECT_EQ(r.value.location, svc.FileURL("other.zip"));
  // The status alone would not prove that the target was left alone; the service's own count does.
  EXPECT_EQ(svc.Hits("/files/other.zip"), 0);
}

// `content` served as /files/`name` in `mode`.
void Serve(FakeUpdateService& svc, const std::string& name, std::string content,
           FakeUpdateService::FileMode mode = FakeUpdateService::FileMode::kNormal) {
  FakeUpdateService::File f;
  f.content = std::move(content);
  f.mode = mode;
  svc.SetFile(name, f);
}

// A request for `url` streamed into `sink`.
ClientRequest IntoSink(const std::string& url, FileSink& sink) {
  ClientRequest req;
  req.url = url;
  // The request keeps a plain pointer, so the sink must outlive the Fetch that uses it.
  req.sink = &sink;
  return req;
}

// A part file holding the first 40 bytes: the rest is asked for; a
// service that answers the whole file instead restarts the file from zero.
TEST(HTTPClient, ResumedDownloadEndsWithTheWholeFileAndItsDigest) {
  using Mode = FakeUpdateService::FileMode;
  // content_length is that of the reply, not of the file: 100 - 40 = 60 for the partial answer,
  // 100 for the full one.
  struct Case {
    const char* what;
    Mode mode;
    int status;
    int64_t content_length;
  } cases[] = {
      {"range honoured", Mode::kNormal, 206, 60},
      {"range ignored", Mode::kIgnoreRange, 200, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory and service for each case, so that the ranges seen below come from one
    // request.
    test::TempDir dir;
    FakeUpdateService svc;
    std::string content = Pattern(100);
    Serve(svc, "p.zip", content, c.mode);
    dir.Write("p.part", content.substr(0, 40));
    FileSink sink;
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the open succeeded.
    // The arguments after the path are the resume offset and the size cap.
    ASSERT_FALSE(sink.Open(dir.Sub("p.part"), 40, 1000));
    // A 200 carries the file from its first byte, so the 40 bytes on disk must go; a 206 continues
    // after them.
    sink.restart_on = [](int status) { return status == 200; };
    ClientRequest req = IntoSink(svc.FileURL("p.zip"), sink);
    req.range_from = 40;
    auto r = Fetch(req);
    ASSERT_TRUE(r.ok()) << r.err.message();
    ASSERT_FALSE(sink.Close());
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_EQ(r.value.content_length, c.content_length);
    EXPECT_EQ(svc.Ranges("p.zip"), std::vector<std::string>{"bytes=40-"});
    EXPECT_EQ(dir.Read("p.part"), content);
    // The digest has to cover the 40 bytes that were on disk before the transfer, even when only
    // the other 60 came over the wire.
    EXPECT_EQ(sink.HexDigest(), crypto::SHA256Hex(content));
  }
}

TEST(HTTPClient, SinkRefusesOtherStatusesAndTheCap) {
  test::TempDir dir;
  FakeUpdateService svc;
  Serve(svc, "p.zip", Pattern(3000));
  {
    FileSink sink;
    // The cap is one byte below the 3000 served. Going over it ends the transfer with `stopped`
    // set, while Fetch itself still reports success.
    ASSERT_FALSE(sink.Open(dir.Sub("a.part"), 0, 2999));
    auto r = Fetch(IntoSink(svc.FileURL("p.zip"), sink));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_TRUE(r.value.stopped);
    EXPECT_TRUE(sink.over_cap());
  }
  {
    FileSink sink;
    ASSERT_FALSE(sink.Open(dir.Sub("b.part"), 0, 0));
    auto r = Fetch(IntoSink(svc.FileURL("missing.zip"), sink));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.status, 404);
    // The body of an error reply must not end up in the part file, where a later resume would take
    // it for content.
    EXPECT_EQ(sink.size(), 0);
  }
}

TEST(HTTPClient, StalledTransferFailsAfterTheStallTimeOut) {
  test::TempDir dir;
  FakeUpdateService svc;
  FakeUpdateService::File f;
  f.content = Pattern(10000);
  f.mode = FakeUpdateService::FileMode::kStall;
  f.stall_after = 100;
  svc.SetFile("p.zip", f);
  FileSink sink;
  // A cap of 0 means no cap: 100 bytes are still accepted below.
  ASSERT_FALSE(sink.Open(dir.Sub("p.part"), 0, 0));
  ClientRequest req = IntoSink(svc.FileURL("p.zip"), sink);
  // The overall time limit is switched off so that only the stall limit can end this transfer.
  req.timeout_ms = 0;
  req.stall_timeout_ms = 1500;
  auto r = Fetch(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsStalled(r.err)) << r.err.message();
  // What arrived before the stall remains counted in the sink.
  EXPECT_EQ(sink.size(), 100);
}

TEST(HTTPClient, CancelStopsADownload) {
  test::TempDir dir;
  FakeUpdateService svc;
  FakeUpdateService::File f;
  f.content = Pattern(200000);
  f.mode = FakeUpdateService::FileMode::kDrip;
  f.drip_chunk = 1000;
  svc.SetFile("p.zip", f);
  FileSink sink;
  ASSERT_FALSE(sink.Open(dir.Sub("p.part"), 0, 0));
  std::atomic<bool> cancel{false};
  sink.on_write = [&](int64_t on_disk) {
    // The flag is raised from inside the transfer, once some data is on disk, so the test needs no
    // timing. The comparison is >= because a write need not end exactly at 3000.
    if (on_disk >= 3000) cancel = true;
  };
  ClientRequest req = IntoSink(svc.FileURL("p.zip"), sink);
  req.cancel = &cancel;
  auto r = Fetch(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCancelled(r.err)) << r.err.message();
  // Only an upper bound, as more chunks may arrive before the flag is noticed.
  EXPECT_LT(sink.size(), 200000);
}

TEST(HTTPClient, PinnedAddressReplacesResolution) {
  FakeUpdateService svc;
  svc.SetReply("/api/v1/version", 200, "{\"ok\":1}");
  ClientRequest req;
  // A name that resolves nowhere; the pin takes the connection to loopback.
  req.url = "http://pinned.invalid:" + std::to_string(svc.port()) + "/api/v1/version";
  req.pin_addrs = {"127.0.0.1"};
  auto r = Fetch(req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.body, "{\"ok\":1}");
}

TEST(HTTPClient, PinnedEntriesForNamesAndAddressLiterals) {
  // An entry reads host:port:addresses, with IPv6 addresses in brackets and the port taken from
  // the scheme when the URL has none (443 for https). An empty entry is a success with nothing to
  // pin. Literals are compared as addresses and not as text: 2001:DB8:0::5 matches 2001:db8::5.
  struct Case {
    const char* url;
    std::vector<std::string> addrs;
    const char* entry;  // nullptr: refused
  } cases[] = {
      {"https://dl.example/p.zip", {"2001:db8::5", "192.0.2.1"}, "dl.example:443:[2001:db8::5],192.0.2.1"},
      {"http://dl.example:8080/p.zip", {"192.0.2.1"}, "dl.example:8080:192.0.2.1"},
      {"https://dl.example/p.zip", {}, ""},
      // An address in the URL is connected to as it is: nothing to pin,
      // which the resolve list could not even express for IPv6.
      {"https://[2001:db8::5]/p.zip", {"2001:db8::5"}, ""},
      {"https://[2001:DB8:0::5]:8443/p.zip", {"2001:db8::5"}, ""},
      {"http://192.0.2.1/p.zip", {"192.0.2.1"}, ""},
      // ...and must be the address that was checked.
      {"https://[2001:db8::5]/p.zip", {"2001:db8::6"}, nullptr},
      {"http://192.0.2.1/p.zip", {"192.0.2.2"}, nullptr},
  };
  for (const Case& c : cases) {
    auto e = PinnedResolveEntry(c.url, c.addrs);
    // Handled first, since comparing a string with a null pointer below would be undefined.
    if (!c.entry) {
      EXPECT_FALSE(e.ok()) << c.url;
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.url << ": " << e.err.message();
    EXPECT_EQ(e.value, c.entry) << c.url;
  }
}

TEST(HTTPClient, PinnedIPv6LiteralDownloads) {
  FakeUpdateService svc(FakeUpdateService::Family::kIPv6);
  std::string content = Pattern(3000);
  FakeUpdateService::File f;
  f.content = content;
  svc.SetFile("p.zip", f);
  test::TempDir dir;
  FileSink sink;
  ASSERT_FALSE(sink.Open(dir.Sub("p.zip.part"), 0, 1 << 20));
  ClientRequest req;
  req.url = svc.FileURL("p.zip");  // http://[::1]:PORT/files/p.zip
  req.pin_addrs = {"::1"};
  req.sink = &sink;
  req.timeout_ms = 10000;
  auto r = Fetch(req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.status, 200);
  ASSERT_FALSE(sink.Close());
  EXPECT_EQ(sink.HexDigest(), crypto::SHA256Hex(content));
  // An address other than the checked one is refused before any connect.
  ClientRequest other;
  other.url = svc.FileURL("p.zip");
  other.pin_addrs = {"::2"};
  EXPECT_FALSE(Fetch(other).ok());
  // The one hit is the first download; a second would mean that the refused request had reached
  // the service.
  EXPECT_EQ(svc.Hits("/files/p.zip"), 1);
}

TEST(HTTPClient, SinkNeverWritesThroughALink) {
  test::TempDir dir;
  dir.Write("target.bin", "keep me");
  ASSERT_EQ(::symlink(dir.Sub("target.bin").c_str(), dir.Sub("p.zip.part").c_str()), 0);
  // Both ways of opening are tried: 0 starts a file and 3 resumes one. The target holds 8 bytes,
  // so the resume cannot fail merely because the file is shorter than the offset.
  for (int64_t offset : {0, 3}) {
    FileSink sink;
    EXPECT_TRUE(sink.Open(dir.Sub("p.zip.part"), offset, 1 << 20)) << offset;
  }
  // Truncating the target through the link would also show here, even if no byte was written.
  EXPECT_EQ(dir.Read("target.bin"), "keep me");
}

TEST(AddressChecks, PrivateAndSpecialRanges) {
  struct Case {
    const char* ip;
    bool special;
  } cases[] = {
      {"127.0.0.1", true},     {"10.1.2.3", true},        {"172.16.0.1", true},   {"172.32.0.1", false},
      {"192.168.1.5", true},   {"169.254.1.1", true},     {"0.0.0.0", true},      {"0.1.2.3", true},
      {"100.64.0.1", true},    {"100.127.255.255", true}, {"100.128.0.1", false}, {"198.18.0.1", true},
      {"198.19.255.1", true},  {"198.20.0.1", false},     {"224.0.0.1", true},    {"239.1.1.1", true},
      {"8.8.8.8", false},      {"::1", true},             {"::", true},           {"fc00::1", true},
      {"fd12::1", true},       {"fe80::1", true},         {"fec0::1", true},      {"ff02::1", true},
      {"ff0e::1", true},       {"64:ff9b::a00:1", true},  {"2002:a00:1::", true}, {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false}, {"2001:4860::8888", false},
  };
  for (const auto& c : cases) {
    IPAddr ip;
    ASSERT_TRUE(ParseIPLiteral(c.ip, &ip)) << c.ip;
    EXPECT_EQ(IPIsPrivateOrSpecial(ip), c.special) << c.ip;
  }
  // An address that was never filled in counts as special, so a caller that skips parsing gets a
  // refusal.
  EXPECT_TRUE(IPIsPrivateOrSpecial(IPAddr{}));
}

TEST(AddressChecks, HostsArePublicOnlyWhenEveryAddressIs) {
  EXPECT_FALSE(CheckPublicHost("localhost").is_public);
  EXPECT_FALSE(CheckPublicHost("api.localhost").is_public);
  // A name that does not resolve is not public either: having no address to object to is not
  // enough.
  EXPECT_FALSE(CheckPublicHost("no-such-host.invalid").is_public);
  EXPECT_FALSE(CheckPublicHost("127.0.0.1").is_public);
  auto pub = CheckPublicHost("93.184.216.34");
  EXPECT_TRUE(pub.is_public);
  // Stops the test here on a wrong count, because the next line indexes the list.
  ASSERT_EQ(pub.addrs.size(), 1u);
  EXPECT_EQ(pub.addrs[0].String(), "93.184.216.34");
}

}  // namespace
}  // namespace lm::http
