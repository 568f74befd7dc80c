// Digests, HMAC, secure random, Base64 (OpenSSL libcrypto) and bcrypt
// (libxcrypt).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lm::crypto {

// Raw digests (binary) and their lower-case hex forms.
std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);
std::string MD5(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
std::string SHA1Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);
std::string MD5Hex(std::string_view data);
std::string HMACSHA256Hex(std::string_view key, std::string_view data);

// SHA-256 over data that arrives in pieces.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::string_view data);
  // Lower-case hex of everything so far; the stream starts over afterwards.
  std::string FinishHex();

 private:
  void* ctx_;
};

// Lower-case hex SHA-256 of a regular file, streamed; empty when it cannot
// be read, and for a symbolic link, which is never followed.
std::string SHA256FileHex(const std::string& path);

std::string HexEncode(std::string_view bytes);

// Cryptographically secure random bytes; aborts when the source fails.
std::string RandomBytes(size_t n);
std::string RandomHex(size_t n_bytes);  // 2*n_bytes hex digits
uint64_t RandomUint64();

// RFC 4648 with padding, and the URL-safe alphabet without padding.
std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);
std::optional<std::string> Base64URLDecode(std::string_view text);

// Constant-time comparison of two byte strings.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// bcrypt ("$2a$" hashes, the given cost); empty on failure. A password
// holding a NUL byte neither hashes nor verifies.
std::string BcryptHash(std::string_view password, int cost = 10);
bool BcryptVerify(std::string_view hash, std::string_view password);

}  // namespace lm::crypto
