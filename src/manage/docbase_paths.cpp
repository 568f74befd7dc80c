// Document-base paths and file rules (see docbase.h).
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <optional>
#include <mutex>
#include <unordered_map>

#include "admin/access.h"
#include "config/config.h"
#include "config/project_settings.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "http/envelope.h"
#include "http/guards.h"
#include "index/doc_files.h"
#include "index/indexer.h"
#include "manage/docbase.h"
#include "store/permissions.h"

namespace lm {

namespace {

bool OneOf(std::string_view ext, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set)
    if (ext == e) return true;
  return false;
}

// Names that would break a header, a log line or a JSON round trip: control
// characters, double quotes and bytes that are no UTF-8.
bool HasUnsafePathChars(std::string_view p) {
  if (!utf8::Valid(p)) return true;
  for (size_t i = 0; i < p.size();) {
    size_t len = 1;
    char32_t cp = utf8::Decode(p, i, &len);
    if (utf8::IsControl(cp) || cp == '"') return true;
    i += len;
  }
  return false;
}

// Names and paths the file system or the indexer would refuse, refused
// before the disk is asked (its error would carry the machine's path).
Refusal CheckNameLengths(std::string_view rel) {
  for (const std::string& name : Split(rel, "/"))
    if (name.size() > kDocbaseMaxNameBytes)
      return Refusal::Rule(422, fmt::format("name too long (at most {} bytes)", kDocbaseMaxNameBytes));
  if (utf8::CountCodePoints(rel) > kDocbaseMaxPathChars)
    return Refusal::Rule(422, fmt::format("path too long (at most {} characters)", kDocbaseMaxPathChars));
  return {};
}

// The real path of the deepest existing part of abs (abs itself when it
// exists); "" for a dangling link, whose target is unknown, or when
// nothing up to "/" exists.
std::string RealDeepestPart(const std::string& abs, bool* found) {
  for (std::string p = abs;; p = path::Dir(p)) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      *found = true;
      return RealPathOf(p);
    }
    if (p == "/" || p == ".") {
      *found = false;
      return "";
    }
  }
}

// Fingerprints of files already read, by absolute path, each valid while
// the file's size, modification and status-change times stay as they were
// (a rewrite or a rename into place moves the status-change time even when
// the other two are set back). Bounded: the least recently used goes first.
class HashCache {
 public:
  static constexpr size_t kMaxItems = 20000;
  struct Stamp {
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<std::string> Find(const std::string& abs, const Stamp& stamp) {
    std::lock_guard lock(mu_);
    auto it = items_.find(abs);
    if (it == items_.end()) return std::nullopt;
    if (!(it->second.stamp == stamp)) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second.at);
    return it->second.hash;
  }
  void Put(const std::string& abs, const Stamp& stamp, std::string hash) {
    std::lock_guard lock(mu_);
    if (auto it = items_.find(abs); it != items_.end()) {
      it->second.stamp = stamp;
      it->second.hash = std::move(hash);
      lru_.splice(lru_.begin(), lru_, it->second.at);
      return;
    }
    while (items_.size() >= kMaxItems && !lru_.empty()) {
      items_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(abs);
    items_.emplace(abs, Item{stamp, std::move(hash), lru_.begin()});
  }

 private:
  struct Item {
    Stamp stamp;
    std::string hash;
    std::list<std::string>::iterator at;
  };
  std::mutex mu_;  // guards items_ and lru_
  std::unordered_map<std::string, Item> items_;
  std::list<std::string> lru_;  // most recently used first
};

HashCache& Hashes() {
  static HashCache* c = new HashCache();
  return *c;
}

std::atomic<size_t> g_hash_reads{0};

HashCache::Stamp StampOf(const fs::FileInfo& fi) { return {fi.size, fi.mtime_ns, fi.ctime_ns}; }

}  // namespace

bool isSafeAdminProjectSlug(std::string_view slug) { return slug == TrimView(slug) && isSafeProjectSlug(slug); }

bool projectDocbaseDirExists(std::string_view slug) {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return false;
  auto abs = ResolveUnderRoot(cfg->document.root, slug);
  return abs.ok() && fs::IsDir(abs.value);
}

std::string cleanDocbaseRel(std::string_view raw) {
  std::string p = ReplaceAll(Trim(raw), "\\", "/");
  if (StartsWith(p, "/")) p.erase(0, 1);
  p = path::Clean("/" + p);
  return p == "/" ? std::string() : p.substr(1);
}

bool parseDocbaseOverwrite(std::string_view text) {
  std::string v = ToLowerASCII(Trim(text));
  return v == "1" || v == "true" || v == "yes";
}

std::string docbaseExt(std::string_view rel) {
  std::string_view last = rel;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLowerASCII(last.substr(dot));
}

bool isDocbaseTextExt(std::string_view ext) { return OneOf(ext, {".md", ".txt", ".json", ".yaml", ".yml"}); }
bool isDocbaseImageExt(std::string_view ext) { return OneOf(ext, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}); }
bool isDocbaseWriteExt(std::string_view ext) { return isDocbaseTextExt(ext) || isDocbaseImageExt(ext); }
int64_t docbaseLimitFor(std::string_view ext) { return isDocbaseImageExt(ext) ? kDocbaseImageLimit : kDocbaseFileLimit; }

bool docbasePathStaysInRoot(const std::string& abs) {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return false;
  std::string real_root = RealPathOf(path::Abs(cfg->document.root));
  // Without a root on disk nothing below it exists, so no link can lead out.
  if (real_root.empty()) return true;
  bool found = false;
  std::string real = RealDeepestPart(abs, &found);
  return found && PathInsideRoot(real_root, real);
}

bool docbasePathStaysInProject(std::string_view project, const std::string& abs) {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return false;
  std::string abs_root = path::Abs(cfg->document.root);
  std::string real_root = RealPathOf(abs_root);
  if (real_root.empty()) return true;
  // A project folder that is a link would lend its name to whatever it
  // leads to (another project, a folder outside): the indexer never
  // enters one, and neither does the file manager.
  std::string dir = path::Join(abs_root, project);
  fs::FileInfo pi = fs::Lstat(dir);
  if (!pi.exists) return true;  // nothing below a missing folder exists
  if (pi.is_symlink) return false;
  std::string real_project = RealPathOf(dir);
  if (real_project != path::Join(real_root, project)) return false;
  bool found = false;
  std::string real = RealDeepestPart(abs, &found);
  return found && PathInsideRoot(real_project, real);
}

int64_t docbaseMaxDepth() {
  ConfigPtr cfg = GetConfig();
  return cfg && cfg->document.max_depth > 0 ? cfg->document.max_depth : kDefaultIndexMaxDepth;
}

Refusal docbaseDepthAllowed(std::string_view rel, bool is_dir) {
  int64_t levels = static_cast<int64_t>(std::count(rel.begin(), rel.end(), '/')) + (is_dir && !rel.empty() ? 1 : 0);
  int64_t max = docbaseMaxDepth();
  if (levels > max) return Refusal::Rule(422, fmt::format("path too deep (at most {} folder levels)", max));
  return {};
}

Refusal resolveDocbaseTarget(std::string_view project_raw, std::string_view path_raw, bool path_required,
                                  DocbaseTarget* out) {
  std::string project = Trim(project_raw);
  if (!isSafeAdminProjectSlug(project)) return Refusal::Rule(422, "invalid project");
  std::string p = ReplaceAll(Trim(path_raw), "\\", "/");
  if (Contains(p, "..") || HasUnsafePathChars(p)) return Refusal::Rule(422, kPathEscapes);
  std::string rel = cleanDocbaseRel(p);
  if (path_required && rel.empty()) return Refusal::Rule(422, "path required");
  if (Refusal e = CheckNameLengths(rel)) return e;
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Refusal::Rule(503, "not configured");
  auto abs = ResolveUnderRoot(cfg->document.root, rel.empty() ? project : project + "/" + rel);
  if (!abs.ok() || !docbasePathStaysInProject(project, abs.value)) return Refusal::Rule(422, kPathEscapes);
  if (fs::IsTempName(rel)) return Refusal::Rule(404, "path not found");
  *out = DocbaseTarget{std::move(project), std::move(rel), std::move(abs.value)};
  return {};
}

bool docbaseProjectBound(const http::Request& r) { return !HasScopeAll(currentAdminID(r)); }

Refusal docbaseLinksAllowed(bool bound, int64_t links) {
  if (bound && links > 1) return Refusal::Rule(422, "file has other hard links");
  return {};
}

Refusal docbaseNewNameAllowed(const DocbaseTarget& t) {
  if (utf8::HasFormatChar(t.rel)) return Refusal::Rule(422, "name holds an invisible or format character");
  // Only the first level missing on disk is new; the ones below it have
  // no neighbours yet.
  if (t.rel.empty() || !EndsWith(t.abs, "/" + t.rel)) return {};
  std::string at = t.abs.substr(0, t.abs.size() - t.rel.size());  // the project folder and "/"
  for (const std::string& name : Split(t.rel, "/")) {
    std::string here = at + name;
    if (fs::Lstat(here).exists) {
      at = here + "/";
      continue;
    }
    const std::string composed = utf8::NFC(name);
    auto neighbours = fs::ListDir(at);
    if (neighbours.ok())
      for (const fs::DirEntry& e : neighbours.value)
        if (e.name != name && utf8::NFC(e.name) == composed)
          return Refusal::Rule(409, "\"" + e.name + "\" already exists (the same name in another Unicode form)");
    break;
  }
  return {};
}

Json DocbaseStat::ToJson() const {
  Json o = Json::object();
  o["exists"] = exists;
  o["size"] = size;
  o["mtime"] = mtime;
  if (!hash.empty()) o["hash"] = hash;
  if (!type.empty()) o["type"] = type;
  if (!path.empty()) o["path"] = path;
  return o;
}

std::string docbaseFileHash(const std::string& abs, int64_t size) {
  if (size < 1 || size > kDocbaseFileLimit) return "";
  fs::FileInfo before = fs::Stat(abs);
  if (!before.is_regular || before.size < 1 || before.size > kDocbaseFileLimit) return "";
  HashCache::Stamp stamp = StampOf(before);
  if (auto hit = Hashes().Find(abs, stamp)) return *hit;
  g_hash_reads.fetch_add(1, std::memory_order_relaxed);
  auto data = fs::ReadFilePrefix(abs, static_cast<size_t>(kDocbaseFileLimit));
  if (!data.ok()) return "";
  std::string hash = crypto::SHA256Hex(data.value);
  // Kept only when the file did not change while it was read.
  fs::FileInfo after = fs::Stat(abs);
  if (after.is_regular && StampOf(after) == stamp && static_cast<int64_t>(data.value.size()) == stamp.size)
    Hashes().Put(abs, stamp, hash);
  return hash;
}

#ifdef LUMERET_TEST_HOOKS
size_t DocbaseHashReadsForTest() { return g_hash_reads.load(); }
#endif

Refusal docbaseStatPath(std::string_view project, std::string_view path, DocbaseStat* out) {
  DocbaseTarget t;
  if (Refusal e = resolveDocbaseTarget(project, path, false, &t)) return e;
  DocbaseStat s;
  s.path = t.rel;
  auto info = fs::StatChecked(t.abs);
  if (!info.ok()) return Refusal::System(info.err);
  if (info.value.exists) {
    s.exists = true;
    s.mtime = info.value.mtime;
    if (info.value.is_dir) {
      s.type = "dir";
    } else {
      s.type = "file";
      s.links = info.value.links;
      s.size = info.value.size;
      s.hash = docbaseFileHash(t.abs, s.size);
    }
  }
  *out = std::move(s);
  return {};
}

Refusal writeDocbaseFileBytes(std::string_view project, std::string_view path, std::string_view bytes,
                                   bool overwrite) {
  DocbaseTarget t;
  if (Refusal e = resolveDocbaseTarget(project, path, true, &t)) return e;
  if (Refusal e = docbaseDepthAllowed(t.rel, false)) return e;
  std::string ext = docbaseExt(t.rel);
  if (!isDocbaseWriteExt(ext)) return Refusal::Rule(422, "extension not allowed");
  if (static_cast<int64_t>(bytes.size()) > docbaseLimitFor(ext)) return Refusal::Rule(413, "file too large");
  if (Refusal e = docbaseNewNameAllowed(t)) return e;
  auto info = fs::StatChecked(t.abs);
  if (!info.ok()) return Refusal::System(info.err);
  if (info.value.is_dir) return Refusal::Rule(409, "path is a directory");
  if (info.value.exists && !overwrite) return Refusal::Rule(409, "file exists");
  if (Error err = fs::MkdirAll(path::Dir(t.abs), 0755)) return Refusal::System(err);
  if (Error err = fs::WriteFileAtomic(t.abs, bytes, 0644)) return Refusal::System(err);
  return {};
}

std::string docbaseFailureText(std::string_view message) {
  std::string out(message);
  ConfigPtr cfg = GetConfig();
  if (!cfg) return out;
  // Paths below the root read as "project/path", the root as configured.
  std::string abs_root = path::Abs(cfg->document.root);
  const std::pair<std::string, std::string> bases[] = {
      {RealPathOf(abs_root), cfg->document.root}, {abs_root, cfg->document.root}, {path::WorkingDir(), "."}};
  for (const auto& [base, shown] : bases) {
    if (base.empty() || base == "/") continue;
    out = ReplaceAll(out, base + "/", "");
    out = ReplaceAll(out, base, shown);
  }
  return out;
}

void writeDocbaseFailure(http::Response& w, int status, const Error& err) {
  writeErr(w, status, docbaseFailureText(err.message()));
}

void writeDocbasePathErr(http::Response& w, const Refusal& e) {
  writeErr(w, e.status > 0 ? e.status : 422, docbaseFailureText(e.message));
}
void writeDocbaseWriteErr(http::Response& w, const http::Request& r, const Refusal& e) {
  if (e.status > 0) return writeErr(w, e.status, docbaseFailureText(e.message));
  int status = e.cause.Is(Error::kNotDirectory) ? 409 : 500;
  writeSaveFailure(w, r, "[docbase] write", e.cause, status, docbaseFailureText(e.message));
}

bool requireDocbaseProject(http::Response& w, const http::Request& r, std::string_view code,
                           std::string_view project_raw) {
  std::string project = Trim(project_raw);
  int64_t id = ResolveProjectIDBySlug(project);
  if (id > 0) return requireProjectPerm(w, r, code, id, project);
  // A folder the indexer has not seen belongs to no one yet: only an
  // administrator over every project may reach it.
  if (!requirePerm(w, r, code)) return false;
  if (HasScopeAll(currentAdminID(r))) return true;
  writeErr(w, 403, "forbidden");
  return false;
}

}  // namespace lm
