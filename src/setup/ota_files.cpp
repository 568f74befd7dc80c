/*
 * Decides which file names count as upgrade packages, reads and compares the versions in them,
 * lists a folder's packages and checks a file's digest. The name rules come from two patterns
 * built once from the product code; the folder scan and the path join both depend on them, so a
 * name outside the patterns is neither listed nor joined. The scan takes each version from its
 * file name and uses the numeric comparison to put the newest first. Apart from the patterns no
 * state is kept, and each scan reads the folder anew.
 */
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "config/brand.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "setup/hub_client.h"
#include "setup/ota.h"

namespace lm {

namespace {

struct Patterns {
  std::unique_ptr<RE2> package;
  std::unique_ptr<RE2> partial;
};

// Built on first use and kept, so the product code is fixed from then on. QuoteMeta makes a dot or
// other special character in the code match only itself.
const Patterns& OTAPatterns() {
  static std::once_flag once;
  static Patterns p;
  std::call_once(once, [] {
    std::string code = RE2::QuoteMeta(GetProductCode());
    p.package = std::make_unique<RE2>(code + R"(-[0-9]+\.[0-9]+\.[0-9]+\.zip)");
    p.partial = std::make_unique<RE2>(code + R"(-[0-9]+\.[0-9]+\.[0-9]+\.zip\.part)");
  });
  return p;
}

// FullMatch covers the whole name, so a package name with ".bak" after it is refused.
bool IsPackageName(const std::string& n) { return RE2::FullMatch(n, *OTAPatterns().package); }
bool IsPartialName(const std::string& n) { return RE2::FullMatch(n, *OTAPatterns().partial); }

}  // namespace

Json otaFileEntryJSON(const otaFileEntry& e) {
  Json j = Json::object();
  j["filename"] = e.Filename;
  j["version"] = e.Version;
  j["size_bytes"] = e.SizeBytes;
  j["modified_at"] = e.ModifiedAt;
  j["is_partial"] = e.IsPartial;
  j["verify_state"] = e.VerifyState;
  if (!e.ExpectedSHA.empty()) j["expected_sha"] = e.ExpectedSHA;
  return j;
}

// The check applies to the base name, not to any folder in front of it. An empty base or one with
// ".." is refused before the patterns are tried.
bool otaAllowedBasename(const std::string& name) {
  std::string base = filepathBaseSafe(name);
  if (base.empty() || Contains(base, "..")) return false;
  return IsPackageName(base) || IsPartialName(base);
}

Result<std::string> otaSafeJoin(const std::string& folder, const std::string& name) {
  std::string base = filepathBaseSafe(name);
  if (!otaAllowedBasename(base)) return Error("invalid argument");
  std::string clean = path::Clean(folder);
  std::string joined = path::Join(clean, base);
  // A second guard behind the name check: the result must lie directly in the folder. The folder
  // is cleaned first so that both sides of the comparison have the same form.
  if (path::Dir(joined) != clean) return Error("invalid argument");
  return joined;
}

std::string parseOTAVersionFromName(const std::string& name) {
  std::string n = filepathBaseSafe(name);
  // ".part" has to go first, since ".zip" is at the end only after that: "-1.2.3.zip.part" behind
  // the product code gives 1.2.3.
  if (EndsWith(n, ".part")) n.resize(n.size() - 5);
  if (EndsWith(n, ".zip")) n.resize(n.size() - 4);
  std::string prefix = GetProductCode() + "-";
  if (!StartsWith(n, prefix)) return "";
  return n.substr(prefix.size());
}

// Turns "v1.12.3-rc1" into {1, 12, 3}. Everything from the first "-" or "+" is dropped, so a
// pre-release equals its release. A piece counts by its leading digits, "3b" as 3 and "x" as 0.
std::vector<int64_t> otaSemVerParts(const std::string& version) {
  std::string v = Trim(version);
  if (StartsWith(v, "v")) v = v.substr(1);
  if (StartsWith(v, "V")) v = v.substr(1);
  if (v.empty()) return {0};
  auto cut = v.find_first_of("-+");
  if (cut != std::string::npos) v = v.substr(0, cut);
  std::vector<int64_t> parts;
  for (const std::string& raw : Split(v, ".")) {
    std::string piece = Trim(raw);
    size_t i = 0;
    while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') ++i;
    int64_t n = 0;
    bool overflow = false;
    for (size_t k = 0; k < i; ++k) {
      // Stops while n * 10 + 9 still fits in 64 bits; a piece too long for that counts as 0.
      if (n > (INT64_MAX - 9) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + (piece[k] - '0');
    }
    parts.push_back(i == 0 || overflow ? 0 : n);
  }
  return parts;
}

int otaSemVerCompare(const std::string& a, const std::string& b) {
  auto pa = otaSemVerParts(a), pb = otaSemVerParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<std::vector<otaFileEntry>> scanOTAFiles(const std::string& folder) {
  auto list = fs::ListDir(folder);
  if (!list.ok()) return list.err;
  std::vector<otaFileEntry> out;
  for (const auto& d : list.value) {
    // A link named like a package is no package: it is not listed, and
    // nothing here reads or replaces what it points at.
    if (d.is_dir || d.is_symlink) continue;
    bool partial = IsPartialName(d.name);
    if (!partial && !IsPackageName(d.name)) continue;
    fs::FileInfo st = fs::Lstat(path::Join(folder, d.name));
    if (!st.exists || !st.is_regular) continue;
    otaFileEntry e;
    e.Filename = d.name;
    e.Version = parseOTAVersionFromName(d.name);
    e.SizeBytes = st.size;
    e.ModifiedAt = st.mtime;
    e.IsPartial = partial;
    out.push_back(e);
  }
  // Newest version first, then complete before partial, then the most recently modified: 1.10.0,
  // 1.9.0, then the part file of 1.9.0.
  std::stable_sort(out.begin(), out.end(), [](const otaFileEntry& a, const otaFileEntry& b) {
    int c = otaSemVerCompare(a.Version, b.Version);
    if (c != 0) return c > 0;
    if (a.IsPartial != b.IsPartial) return !a.IsPartial;
    return a.ModifiedAt > b.ModifiedAt;
  });
  return out;
}

OTAVerify verifyOTAFileSHA256(const std::string& path, const std::string& expected) {
  OTAVerify v;
  v.digest = crypto::SHA256FileHex(path);
  if (v.digest.empty()) return v;
  std::string want = ToLowerASCII(Trim(expected));
  // With no expected value, any readable file matches. An empty digest means the file could not be
  // read, so callers should look at it as well as at match.
  v.match = want.empty() || want == v.digest;
  return v;
}

}  // namespace lm
