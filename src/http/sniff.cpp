/*
 * Names the content type of a file or a block of bytes. One function looks an extension up in a
 * fixed table; the other compares the leading bytes with known signatures and takes the first that
 * fits. Markup is tested first, after leading whitespace, then binary formats from byte 0, and
 * last a scan for control bytes separates plain text from unknown binary data. Neither function
 * calls the other, and both work without shared mutable state.
 */
#include "http/sniff.h"

#include <cstring>

#include "core/strings.h"

namespace lm::http {

std::string ContentTypeForExtension(std::string_view ext) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {".avif", "image/avif"}, {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"}, {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"}, {".pdf", "application/pdf"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".wasm", "application/wasm"}, {".webp", "image/webp"}, {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"}, {".eot", "application/vnd.ms-fontobject"}, {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".markdown", "text/markdown; charset=utf-8"}, {".zip", "application/zip"},
      {".gz", "application/gzip"}, {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"}, {".wav", "audio/wav"}, {".bmp", "image/bmp"}, {".yaml", "application/yaml"},
      {".yml", "application/yaml"}, {".csv", "text/csv; charset=utf-8"},
  };
  // The table is in lower case and its keys include the dot, so ".CSS" is found while "css" gives
  // the empty string.
  std::string e = ToLowerASCII(ext);
  for (const auto& t : kTypes)
    if (e == t.ext) return t.type;
  return "";
}

namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// Compares the first n bytes after ANDing each with its mask byte. A 0x00 mask byte ignores that
// position, and the pattern must then hold 0x00 there too or nothing can match. Mask and pattern
// are raw pointers, so both must supply at least n bytes, embedded NULs included.
bool MaskedMatch(std::string_view data, const char* mask, const char* pat, size_t n) {
  if (data.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool Exact(std::string_view data, std::string_view sig) { return StartsWith(data, sig); }

// An HTML signature: case-insensitive tag followed by a space or ">".
bool HTMLSig(std::string_view data, std::string_view sig) {
  // One byte more than the signature is needed, for the terminator read at the end.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 turns "a" (0x61) into "A" (0x41). It is done only where the signature has
    // a capital letter, so "<", "!" and the digit in "<H1" must match exactly.
    if (s >= 'A' && s <= 'Z') c &= 0xDF;
    if (c != s) return false;
  }
  // The terminator keeps short tags apart from longer words: "<b>" matches "<B", but "<base>" does
  // not.
  return IsTT(static_cast<unsigned char>(data[sig.size()]));
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Everything below sees at most 512 bytes, including the box length test for MP4.
  if (data.size() > 512) data = data.substr(0, 512);
  // The whitespace is skipped for the markup tests only. Binary signatures compare against the
  // untrimmed data, so a space before "%PDF-" stops it from counting as a PDF.
  size_t first = 0;
  while (first < data.size() && IsWS(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view trimmed = data.substr(first);

  static const char* kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHTML)
    if (HTMLSig(trimmed, sig)) return "text/html; charset=utf-8";
  if (Exact(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (Exact(data, "%PDF-")) return "application/pdf";
  if (Exact(data, "%!PS-Adobe-")) return "application/postscript";
  // The byte order marks must be tested before the final scan, because UTF-16 text usually
  // contains zero bytes and would end there as binary.
  if (Exact(data, "\xFE\xFF") || Exact(data, "\xFF\xFE")) return "text/plain; charset=utf-16";
  if (Exact(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The explicit length is needed: built from a plain literal, a view that starts with a NUL byte
  // would be empty.
  if (Exact(data, std::string_view("\x00\x00\x01\x00", 4)) || Exact(data, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (Exact(data, "BM")) return "image/bmp";
  if (Exact(data, "GIF87a") || Exact(data, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so the mask blanks
  // them. The name after them tells WebP, AVI and WAVE apart.
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", "RIFF\x00\x00\x00\x00WEBPVP", 14))
    return "image/webp";
  if (Exact(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (Exact(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // The literal is split before "AIFF" because "A" is a hex digit and would be read as part of the
  // preceding escape.
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", "FORM\x00\x00\x00\x00" "AIFF", 12))
    return "audio/aiff";
  if (Exact(data, "ID3")) return "audio/mpeg";
  if (Exact(data, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (Exact(data, "MThd\x00\x00\x00\x06")) return "audio/midi";
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", "RIFF\x00\x00\x00\x00" "AVI ", 12))
    return "video/avi";
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", "RIFF\x00\x00\x00\x00WAVE", 12))
    return "audio/wave";
  // MP4: a box of type "ftyp" whose brands include "mp4".
  if (data.size() >= 12) {
    // The box length is big-endian: bytes 00 00 00 18 give 24.
    uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                   (uint32_t(uint8_t(data[2])) << 8) | uint8_t(data[3]);
    if (box % 4 == 0 && data.size() >= box && data.substr(4, 4) == "ftyp") {
      // Brands are four bytes each, and three are compared, so "mp41" and "mp42" both match. With
      // a box of 24 the offsets tried are 8, 16 and 20.
      for (size_t st = 8; st + 3 <= box && st + 3 <= data.size(); st += 4) {
        // Offset 12 holds the minor version, not a brand.
        if (st == 12) continue;
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
    }
  }
  if (Exact(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (Exact(data, "wOFF")) return "font/woff";
  if (Exact(data, "wOF2")) return "font/woff2";
  if (Exact(data, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (Exact(data, "OTTO")) return "font/otf";
  if (Exact(data, "ttcf")) return "font/collection";
  if (Exact(data, "\x1F\x8B\x08")) return "application/x-gzip";
  // Formats packed as ZIP archives, such as office documents, get this answer too.
  if (Exact(data, "PK\x03\x04")) return "application/zip";
  if (Exact(data, "Rar!\x1A\x07\x00") || Exact(data, "Rar!\x1A\x07\x01\x00")) return "application/x-rar-compressed";
  if (Exact(data, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text, as are
    // bytes from 0x80 up. Empty input has nothing to reject and comes out as plain text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace lm::http
