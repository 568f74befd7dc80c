/*
 * Escapes a download's name in one pass that fills the quoted and the extended form together, byte
 * by byte, without decoding UTF-8.
 */
#include "http/disposition.h"

namespace lm::http {

namespace {

// attr-char of RFC 8187: the bytes a filename* value may carry unescaped.
bool AttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string AttachmentDisposition(std::string_view filename) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string plain, ext;
  for (unsigned char c : filename) {
    plain.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' ? static_cast<char>(c) : '_');
    if (AttrChar(c)) {
      ext.push_back(static_cast<char>(c));
    } else {
      // The two bytes C3 A9 (é) give "%C3%A9" here but "__" in plain. Being unsigned, c keeps c >>
      // 4 within 0 to 15, inside kHex.
      ext.push_back('%');
      ext.push_back(kHex[c >> 4]);
      ext.push_back(kHex[c & 15]);
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + ext;
}

}  // namespace lm::http
