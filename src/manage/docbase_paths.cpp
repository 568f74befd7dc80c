// Document-base paths and file rules (see docbase.h).
#include <sys/stat.h>

#include "admin/access.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/permissions.h"
#include "core/project_settings.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "http/envelope.h"
#include "http/guards.h"
#include "index/doc_files.h"
#include "manage/docbase.h"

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
  for (std::string p = abs;; p = path::Dir(p)) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      // A dangling link has no real path: where it would lead is unknown.
      std::string real = RealPathOf(p);
      return !real.empty() && PathInsideRoot(real_root, real);
    }
    if (p == "/" || p == ".") return false;
  }
}

Refusal resolveDocbaseTarget(std::string_view project_raw, std::string_view path_raw, bool path_required,
                                  DocbaseTarget* out) {
  std::string project = Trim(project_raw);
  if (!isSafeAdminProjectSlug(project)) return Refusal::Rule(422, "invalid project");
  std::string p = ReplaceAll(Trim(path_raw), "\\", "/");
  if (Contains(p, "..") || HasUnsafePathChars(p)) return Refusal::Rule(422, kPathEscapes);
  std::string rel = cleanDocbaseRel(p);
  if (path_required && rel.empty()) return Refusal::Rule(422, "path required");
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Refusal::Rule(503, "not configured");
  auto abs = ResolveUnderRoot(cfg->document.root, rel.empty() ? project : project + "/" + rel);
  if (!abs.ok() || !docbasePathStaysInRoot(abs.value)) return Refusal::Rule(422, kPathEscapes);
  *out = DocbaseTarget{std::move(project), std::move(rel), std::move(abs.value)};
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
  auto data = fs::ReadFilePrefix(abs, static_cast<size_t>(kDocbaseFileLimit));
  if (!data.ok()) return "";
  return crypto::SHA256Hex(data.value);
}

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
  std::string ext = docbaseExt(t.rel);
  if (!isDocbaseWriteExt(ext)) return Refusal::Rule(422, "extension not allowed");
  if (static_cast<int64_t>(bytes.size()) > docbaseLimitFor(ext)) return Refusal::Rule(413, "file too large");
  auto info = fs::StatChecked(t.abs);
  if (!info.ok()) return Refusal::System(info.err);
  if (info.value.is_dir) return Refusal::Rule(409, "path is a directory");
  if (info.value.exists && !overwrite) return Refusal::Rule(409, "file exists");
  if (Error err = fs::MkdirAll(path::Dir(t.abs), 0755)) return Refusal::System(err);
  if (Error err = fs::WriteFileAtomic(t.abs, bytes, 0644)) return Refusal::System(err);
  return {};
}

void writeDocbasePathErr(http::Response& w, const Refusal& e) { writeRefusal(w, e, 422); }
void writeDocbaseWriteErr(http::Response& w, const Refusal& e) { writeRefusal(w, e, 500); }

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
