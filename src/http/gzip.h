// gzip for text replies: whole bodies, and bodies kept as compressed
// pieces joined around short raw texts per request (no compression then).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace lm::http {

// The client takes gzip: "gzip" (or "*") in Accept-Encoding with a
// weight above 0.
bool AcceptsGzip(const Request& r);
// Media types worth compressing: text/*, JSON, XML, JavaScript, SVG.
bool IsCompressibleType(std::string_view content_type);

// One gzip member of the data.
std::string Gzip(std::string_view data, int level = 6);
// Inflates a gzip body (tests, checks); false when it is not one.
bool Gunzip(std::string_view gz, std::string* out);

// Segments compressed so that any raw texts can stand between them: each
// piece but the last ends on a byte boundary with no reference to what
// came before, the last finishes the stream.
struct GzipPieces {
  std::vector<std::string> deflated;
  std::vector<uint32_t> crc;
  std::vector<uint64_t> size;
  size_t Bytes() const;
};
GzipPieces DeflatePieces(const std::vector<std::string>& segments, int level = 6);
// The gzip body of segment 0, gaps[0], segment 1, ...; gaps.size() is one
// less than the number of segments, each gap at most 65535 bytes.
std::string JoinGzip(const GzipPieces& pieces, const std::vector<std::string_view>& gaps);

// Compresses a text reply in place when the client takes gzip (and says
// "Vary: Accept-Encoding" either way); replies already encoded, file
// bodies and short bodies are left alone.
void CompressReply(Response& w, const Request& r);

}  // namespace lm::http
