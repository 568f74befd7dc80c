/*
 * Decides which URL and file paths may be served, by comparing text only, and maps relative paths
 * to places on disk. The URL tests share NormalizeURLPath, so they judge one rooted, cleaned form
 * rather than the raw spelling. GuardedFileServer puts the tests in front of http::ServeFile:
 * extension list first, then prefix and dot names. ResolveUnderRoot works apart from these and
 * returns an error instead of a reply.
 */
#include "http/guards.h"

#include "core/path.h"
#include "core/strings.h"
#include "http/fileserver.h"

namespace lm {

std::string NormalizeURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string c = path::Clean(p);
  if (c == ".") return "/";
  if (StartsWith(c, "/")) return c;
  return "/" + c;
}

// Backslashes count as separators here, so "a\.git" becomes "/a/.git" and is caught. A leading
// ".." that survives cleaning is caught as well.
bool HasDotSegment(std::string_view p) {
  std::string c = NormalizeURLPath(ReplaceAll(p, "\\", "/"));
  return Contains(c, "/.");
}

bool IsLanguagePackFlagSVGPath(std::string_view raw) {
  // Tested on the raw text, because cleaning would fold an inner ".." away before it could be
  // seen.
  if (Contains(raw, "..")) return false;
  std::string p = NormalizeURLPath(raw);
  if (!StartsWith(p, "/language/")) return false;
  std::string rest = p.substr(10);
  if (rest.empty()) return false;
  auto parts = Split(rest, "/");
  // Exactly a folder and a file: "/language/en/flag.svg" passes, while "/language/en/x/flag.svg"
  // has three parts and fails.
  if (parts.size() != 2) return false;
  std::string folder = Trim(parts[0]), file = Trim(parts[1]);
  if (folder.empty() || file.empty() || Contains(folder, "\\")) return false;
  return EqualFoldASCII(path::Ext(file), ".svg");
}

bool IsBlockedSensitivePath(std::string_view raw) {
  std::string p = NormalizeURLPath(raw);
  // These folders lie under "/cache/", so they must be tested before the blocked prefixes. The
  // added "/" keeps the match to whole names: "/cache/logos" stays blocked.
  for (const char* open : {"/cache/logo", "/cache/covers", "/cache/thumbs"}) {
    if (p == open || StartsWith(p, std::string(open) + "/")) return false;
  }
  if (IsLanguagePackFlagSVGPath(p)) return false;
  if (p == "/data" || p == "/cache" || p == "/language") return true;
  for (const char* prefix : {"/data/", "/cache/", "/language/"})
    if (StartsWith(p, prefix)) return true;
  return false;
}

bool IsSafeStaticRelativePath(std::string_view rel) {
  if (rel.empty() || rel == "." || Contains(rel, "..")) return false;
  if (StartsWith(rel, "/")) rel.remove_prefix(1);
  std::string cleaned = path::Clean("/" + std::string(rel));
  if (Contains(cleaned, "..")) return false;
  std::string last = cleaned.substr(cleaned.rfind('/') + 1);
  // Only the last extension counts: "app.min.js" gives ".js". A name without a dot gives an empty
  // extension, which is not in the list.
  size_t dot = last.rfind('.');
  std::string ext = dot == std::string::npos ? "" : ToLowerASCII(last.substr(dot));
  static const char* kExts[] = {".css", ".js",  ".map", ".png",  ".jpg",  ".jpeg", ".gif",
                                ".svg", ".webp", ".ico", ".woff", ".woff2", ".ttf", ".eot"};
  for (const char* e : kExts)
    if (ext == e) return true;
  return false;
}

void DenySensitiveHandler(http::Response& w, const http::Request&) { http::WriteText(w, 403, "Forbidden"); }

http::Handler GuardedFileServer(std::string folder, std::string prefix) {
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return [folder = std::move(folder), prefix = std::move(prefix)](http::Response& w, const http::Request& r) {
    std::string rest = r.CleanPath();
    if (StartsWith(rest, prefix)) rest = rest.substr(prefix.size());
    if (StartsWith(rest, "/")) rest = rest.substr(1);
    // A bare ".css" passes this test, as its whole name is the extension; HasDotSegment below then
    // answers it with 404.
    if (!IsSafeStaticRelativePath(rest)) {
      http::WriteText(w, 403, "Forbidden");
      return;
    }
    if (!StartsWith(r.CleanPath(), prefix) || HasDotSegment(rest)) {
      http::WriteText(w, 404, "404 page not found");
      return;
    }
    // A rest of the clean path, and without "..".
    http::ServeFile(w, r, folder + "/" + rest);
  };
}

Result<std::string> ResolveUnderRoot(std::string_view root, std::string_view rel, std::string* clean_rel) {
  std::string abs_root = path::Abs(root);
  std::string p = path::Clean(ReplaceAll(rel, "\\", "/"));
  // A leading "/" means the root folder, not the disk's: "/a/b" maps to "a/b" below root. An empty
  // rest is the root itself.
  if (StartsWith(p, "/")) p = p.substr(1);
  if (p == "." ) p.clear();
  // A first name that begins with ".." is refused too ("..notes").
  if (StartsWith(p, "..") || Contains(p, "/../")) return Error(kPathEscapes, Error::kPathEscape);
  std::string joined = path::Abs(path::Join(abs_root, p));
  // With no ".." left, the join stays below the root; checked all the same.
  if (!path::Inside(abs_root, joined)) return Error(kPathEscapes, Error::kPathEscape);
  // Written on success only; after an error the caller's string is unchanged.
  if (clean_rel) *clean_rel = std::move(p);
  return joined;
}

}  // namespace lm
