// UTF-8 helpers: decoding, validity, code-point counts and cuts, Unicode
// white space and simple case folding. Invalid bytes decode as U+FFFD, one
// byte at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lm::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[pos]; sets `len` to the bytes consumed (1 for
// an invalid byte, which gives kReplacement).
char32_t Decode(std::string_view s, size_t pos, size_t* len);
void Append(std::string& out, char32_t cp);

bool Valid(std::string_view s);
// Replaces every invalid byte by U+FFFD.
std::string Sanitize(std::string_view s);

size_t CountCodePoints(std::string_view s);
// The first n code points (invalid bytes count as one each).
std::string TruncateCodePoints(std::string_view s, size_t n);
// Byte offset of the n-th code point (s.size() when there are fewer).
size_t OffsetOfCodePoint(std::string_view s, size_t n);

// Unicode white space (the Zs category plus \t \n \v \f \r U+0085).
bool IsSpace(char32_t cp);
std::string TrimSpace(std::string_view s);
// Control characters U+0000-U+001F and U+007F-U+009F.
bool IsControl(char32_t cp);

// Format characters (Unicode category Cf: U+200B, U+202E, U+FEFF...): they
// draw nothing or turn the text around, so a name holding one can pass
// for another.
bool IsFormat(char32_t cp);
bool HasFormatChar(std::string_view s);
// Letters, numbers and private-use characters (categories L*, N*, Co): what
// a word of a Unicode full-text tokenizer is made of.
bool IsWordCharacter(char32_t cp);
// Canonical composition (NFC) of valid UTF-8; other text comes back as given.
std::string NFC(std::string_view s);

// Simple case folding to lower case (ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic, Armenian and full-width Latin).
char32_t ToLower(char32_t cp);
char32_t ToUpper(char32_t cp);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace lm::utf8
