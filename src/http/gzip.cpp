/*
 * Produces and checks gzip data for replies, and decides when a reply is compressed. Text goes
 * through one raw deflate stream, cut into pieces whose checksums and lengths are kept beside
 * them. JoinGzip adds header, gaps and trailer around those pieces without compressing again, and
 * Gzip is the same path with one piece and no gaps. CompressReply applies it to a finished reply,
 * so it must run after the handler has set status, headers and body.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <cstring>

#include "core/strings.h"

namespace lm::http {

namespace {

constexpr size_t kMinCompressBytes = 256;

// Lowest byte first, as the gzip trailer wants it: 0x01020304 is written as 04 03 02 01.
void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

const char kGzipHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};

// Raw deflate of data, ending with `flush` (Z_FULL_FLUSH or Z_FINISH).
void DeflateInto(z_stream& zs, std::string_view data, int flush, std::string& out) {
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  // A completely filled buffer may mean that more output is pending, so deflate is called again
  // with the same flush until it leaves room.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    deflate(&zs, flush);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (zs.avail_out == 0 || zs.avail_in > 0);
}

bool HasGzipToken(std::string_view item, bool* star) {
  std::string_view coding = item.substr(0, item.find(';'));
  std::string c = ToLowerASCII(Trim(coding));
  bool is_gzip = c == "gzip" || c == "x-gzip";
  if (!is_gzip && c != "*") return false;
  // A weight of 0 refuses the coding.
  size_t q = item.find(';');
  if (q != std::string_view::npos) {
    std::string params = ToLowerASCII(std::string(item.substr(q + 1)));
    size_t at = params.find("q=");
    if (at != std::string::npos) {
      std::string w = Trim(params.substr(at + 2));
      // Stops at the first character that is neither "." nor "0". "0.5" reaches the 5 and is
      // accepted; "0.000" never meets another digit and is refused.
      bool zero = !w.empty();
      for (char ch : w) {
        if (ch == '.' || ch == '0') continue;
        if (ch >= '1' && ch <= '9') zero = false;
        break;
      }
      if (zero) return false;
    }
  }
  // A "*" is only noted, not returned as a match, so AcceptsGzip goes on looking for gzip by name
  // and falls back to the star at the end.
  if (!is_gzip) *star = true;
  return is_gzip;
}

}  // namespace

bool AcceptsGzip(const Request& r) {
  bool star = false;
  for (const std::string& v : r.header.Values("Accept-Encoding")) {
    size_t start = 0;
    // Equality is allowed, so the empty item after a trailing comma is read too; it matches
    // nothing and ends the loop.
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string_view item = std::string_view(v).substr(start, comma == std::string::npos ? v.npos : comma - start);
      if (HasGzipToken(item, &star)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return star;
}

bool IsCompressibleType(std::string_view content_type) {
  std::string t = ToLowerASCII(Trim(content_type.substr(0, content_type.find(';'))));
  return StartsWith(t, "text/") || t == "application/json" || t == "application/xml" ||
         t == "application/javascript" || t == "image/svg+xml" || EndsWith(t, "+xml") || EndsWith(t, "+json");
}

// Counts the compressed bytes plus 12 for each piece's checksum and length: pieces of 100 and 50
// bytes give 174.
size_t GzipPieces::Bytes() const {
  size_t n = 0;
  for (const auto& d : deflated) n += d.size();
  return n + crc.size() * (sizeof(uint32_t) + sizeof(uint64_t));
}

namespace {

GzipPieces DeflateViews(const std::vector<std::string_view>& segments, int level) {
  GzipPieces p;
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // Negative window bits ask zlib for raw deflate without header or trailer; JoinGzip writes those
  // itself. One stream serves all segments, so only the last may be finished.
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string out;
    // A full flush aligns the output and forgets the window, so a raw
    // stored block may follow and nothing after it points back.
    DeflateInto(zs, segments[i], i + 1 == segments.size() ? Z_FINISH : Z_FULL_FLUSH, out);
    p.deflated.push_back(std::move(out));
    // Checksum and length are of the uncompressed text. JoinGzip needs both to work out the
    // trailer without seeing the segments again.
    p.crc.push_back(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(segments[i].data()), static_cast<uInt>(segments[i].size()))));
    p.size.push_back(segments[i].size());
  }
  deflateEnd(&zs);
  return p;
}

}  // namespace

GzipPieces DeflatePieces(const std::vector<std::string>& segments, int level) {
  return DeflateViews(std::vector<std::string_view>(segments.begin(), segments.end()), level);
}

std::string JoinGzip(const GzipPieces& p, const std::vector<std::string_view>& gaps) {
  // Ten header bytes and eight trailer bytes; each gap adds its text and the five bytes of a
  // stored block's head.
  size_t total = 18;
  for (const auto& d : p.deflated) total += d.size();
  for (auto g : gaps) total += g.size() + 5;
  std::string out;
  out.reserve(total);
  out.append(kGzipHeader, sizeof(kGzipHeader));
  uLong crc = 0;
  uint64_t size = 0;
  for (size_t i = 0; i < p.deflated.size(); ++i) {
    out += p.deflated[i];
    // Combines two checksums from the second text's length alone, so the cost does not grow with
    // rereading the text.
    crc = crc32_combine(crc, p.crc[i], static_cast<z_off_t>(p.size[i]));
    size += p.size[i];
    // Nothing may follow the last piece, since it holds the block that ends the deflate stream.
    if (i >= gaps.size() || i + 1 == p.deflated.size()) continue;
    std::string_view g = gaps[i];
    if (g.empty()) continue;
    // A stored block: BFINAL 0, BTYPE 00, then LEN and its complement.
    uint16_t len = static_cast<uint16_t>(g.size());
    // One zero byte is enough for the block's three header bits and their padding, because the
    // piece before ended on a byte boundary. A gap of 5 bytes starts 00 05 00 FA FF. The length
    // has 16 bits, hence the limit on gaps.
    out.push_back('\0');
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(~len & 0xff));
    out.push_back(static_cast<char>((~len >> 8) & 0xff));
    out.append(g);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(g.data()), static_cast<uInt>(g.size()));
    size += g.size();
  }
  PutLE32(out, static_cast<uint32_t>(crc));
  // The format stores the length modulo 2^32.
  PutLE32(out, static_cast<uint32_t>(size & 0xffffffffu));
  return out;
}

std::string Gzip(std::string_view data, int level) {
  // The text itself, not a copy of it: whole pages are compressed this way.
  GzipPieces p = DeflateViews({data}, level);
  return JoinGzip(p, {});
}

bool Gunzip(std::string_view gz, std::string* out) {
  out->clear();
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // Adding 16 makes zlib accept a gzip wrapper only, and 15 allows the largest window.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Input cut short never reaches the stream end, and bytes after the first member are left over;
  // both give false. `out` may then hold the part already inflated.
  bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

void CompressReply(Response& w, const Request& r) {
  if (w.file || w.header.Has("Content-Encoding")) return;
  // A reply that chose its encoding already says so in "Vary".
  for (const std::string& v : w.header.Values("Vary"))
    if (Contains(ToLowerASCII(v), "accept-encoding")) return;
  if (!IsCompressibleType(w.header.Get("Content-Type"))) return;
  if (w.status() < 200 || w.status() == 204 || w.status() == 304) return;
  if (w.body.size() < kMinCompressBytes) return;
  // Set before the client is tested, so that a shared cache also keeps the plain reply apart from
  // the compressed one.
  w.header.Add("Vary", "Accept-Encoding");
  if (!AcceptsGzip(r)) return;
  // Dynamic replies: a light level, compressed once per reply.
  w.body = Gzip(w.body, 1);
  w.header.Set("Content-Encoding", "gzip");
}

}  // namespace lm::http
