/*
 * Wraps libcrypto and crypt behind functions that take string views and return std::string, which
 * also carries raw binary digests. One-shot digests go through Digest with an algorithm object
 * cached in a function static, while files are fed in blocks to SHA256Stream. The Base64 functions
 * share one encoder and one decoder, chosen by alphabet and padding flag. Unreadable files,
 * malformed Base64 and bcrypt errors come back as an empty string, nullopt or false, but a failing
 * random source ends the process.
 */
#include "core/crypto.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lm::crypto {

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes. A tail of one or two bytes
// is filled with zero bits: "M" (0x4D) gives indexes 19 and 16, so "TQ", plus "==" when padding is
// on.
std::string B64Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rem = in.size() - i;
  if (rem == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rem == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Collects 6 bits per character and emits a byte once 8 are held. "TQ==" loses its padding, then
// 19 and 16 make 12 bits: the top 8 are 0x4D, "M", and the last 4 are dropped. Characters outside
// the alphabet, including blanks, line breaks and a misplaced "=", fail the whole input.
std::optional<std::string> B64Decode(std::string_view in, const char* alphabet, bool padded) {
  int8_t map[256];
  std::memset(map, -1, sizeof map);
  for (int k = 0; k < 64; ++k) map[uint8_t(alphabet[k])] = static_cast<int8_t>(k);
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < in.size() && in[in.size() - 1 - pads] == '=') ++pads;
    in.remove_suffix(pads);
  } else if (in.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = map[uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

namespace {
// Fetched once: a digest named by EVP_sha256() and the like is looked up
// in the provider tables, under a lock, on every use.
const EVP_MD* Fetched(const char* name, const EVP_MD* fallback) {
  // The fetched object is never freed: callers keep it in a static for the life of the process.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}
}  // namespace

std::string SHA1(std::string_view d) {
  static const EVP_MD* md = Fetched("SHA1", EVP_sha1());
  return Digest(md, d);
}
std::string SHA256(std::string_view d) {
  static const EVP_MD* md = Fetched("SHA256", EVP_sha256());
  return Digest(md, d);
}
std::string MD5(std::string_view d) {
  static const EVP_MD* md = Fetched("MD5", EVP_md5());
  return Digest(md, d);
}
std::string SHA1Hex(std::string_view d) { return HexEncode(SHA1(d)); }
std::string SHA256Hex(std::string_view d) { return HexEncode(SHA256(d)); }
std::string MD5Hex(std::string_view d) { return HexEncode(MD5(d)); }

SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SHA256Stream::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string SHA256Stream::FinishHex() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// An empty regular file still yields the digest of no data, so an empty result always means
// failure.
std::string SHA256FileHex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  // Checks the open descriptor rather than the path, so the file tested is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  SHA256Stream h;
  std::string buf(64 * 1024, '\0');
  bool bad = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Remembers the error so that the digest of a partly read file is not returned.
    if (n < 0) bad = true;
    if (n <= 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return bad ? "" : h.FinishHex();
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}
std::string HMACSHA256Hex(std::string_view key, std::string_view data) { return HexEncode(HMACSHA256(key, data)); }

std::string HexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}
std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }
uint64_t RandomUint64() {
  // Byte order does not matter here, since all eight bytes are random.
  std::string b = RandomBytes(8);
  uint64_t v;
  std::memcpy(&v, b.data(), 8);
  return v;
}

std::string Base64Encode(std::string_view d) { return B64Encode(d, kB64, true); }
std::string Base64URLEncode(std::string_view d) { return B64Encode(d, kB64URL, false); }
std::optional<std::string> Base64Decode(std::string_view t) { return B64Decode(t, kB64, true); }
std::optional<std::string> Base64URLDecode(std::string_view t) { return B64Decode(t, kB64URL, false); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length for both buffers, so they must match; only the contents
  // are compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string BcryptHash(std::string_view password, int cost) {
  // crypt reads C strings and would stop at the NUL, making "ab" and "ab" NUL "cd" hash alike.
  if (password.find('\0') != std::string_view::npos) return "";
  std::string pw(password);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws the salt itself. The cost is a power of two:
  // 10 means 1024 rounds.
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt)) return "";
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* h = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  if (!h || h[0] == '*') return "";
  // h points into the local data buffer, so the returned string must be a copy.
  return h;
}

// The stored hash doubles as the setting: crypt reads method, cost and salt from it, so the right
// password reproduces the same string. Hashes made with another cost therefore still verify.
bool BcryptVerify(std::string_view hash, std::string_view password) {
  if (hash.size() < 7 || hash[0] != '$') return false;
  if (password.find('\0') != std::string_view::npos) return false;
  std::string pw(password), hs(hash);
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* h = crypt_rn(pw.c_str(), hs.c_str(), &data, sizeof data);
  if (!h || h[0] == '*') return false;
  return ConstantTimeEqual(h, hs);
}

}  // namespace lm::crypto
