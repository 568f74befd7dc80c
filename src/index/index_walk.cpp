/*
 * Collects the Markdown files of one project folder for an indexing pass and turns the
 * configuration into the limits the walk obeys. SettingsFrom comes first; its caller then fills in
 * real_project, which linked files are checked against. WalkDir calls itself for subfolders and
 * appends to one shared WalkOutcome, so a folder or file that fails adds to the error count and
 * the rest is still collected.
 */
#include "index/index_pass.h"

#include <algorithm>

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "index/entry_rules.h"
#include "index/doc_files.h"

namespace lm::index_pass {

namespace {

// The last dot decides, in any letter case: "Notes.MD" can pass, "notes.md.bak" and "README"
// cannot.
bool IsCandidateName(const std::string& name, const PassSettings& s) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = ToLowerASCII(std::string_view(name).substr(dot));
  return (ext == ".md" || ext == ".markdown") && !blockedDocExtIn(s.blocked, ext);
}

}  // namespace

PassSettings SettingsFrom(const Config& cfg) {
  PassSettings s;
  s.root = cfg.document.root;
  s.real_root = RealPathOf(path::Abs(s.root));
  s.max_depth = cfg.document.max_depth < 1 ? kDefaultIndexMaxDepth : cfg.document.max_depth;
  s.max_size = cfg.document.max_file_size < 1 ? kDefaultIndexMaxFileSize : cfg.document.max_file_size;
  s.blocked = cfg.document.blocked_extensions;
  s.debug = cfg.app.debug;
  return s;
}

// Depth-first in name order; folders that are links are never entered.
void WalkDir(const std::string& dir, const std::string& rel_dir, const PassSettings& s, WalkOutcome* out) {
  auto entries = fs::ListDir(dir);
  if (!entries.ok()) {
    ++out->errors;
    return;
  }
  for (const fs::DirEntry& e : entries.value) {
    if (StartsWith(e.name, ".")) continue;
    const std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
    const std::string full = dir + "/" + e.name;
    if (e.is_dir && !e.is_symlink) {
      // A folder right below the project has no slash in rel, so with max_depth 4 "a/b/c/d" (3
      // slashes) is entered and "a/b/c/d/e" (4) is not.
      int64_t depth = static_cast<int64_t>(std::count(rel.begin(), rel.end(), '/'));
      if (depth < s.max_depth) WalkDir(full, rel, s, out);
      continue;
    }
    if (!IsCandidateName(e.name, s)) continue;
    fs::FileInfo fi = fs::Lstat(full);
    if (!fi.exists) {
      ++out->errors;
      continue;
    }
    if (fi.is_symlink) {
      std::string target = RealPathOf(full);
      if (!PathInsideRoot(s.real_project, target)) {
        if (s.debug) Logf("[indexer] skip {}: link leads out of the project folder", rel);
        continue;
      }
      // The type and size checks below must see the target, since Lstat described the link itself.
      fi = fs::Stat(target);
    }
    if (!fi.is_regular) continue;
    if (fi.size > s.max_size) {
      ++out->errors;
      if (s.debug) Logf("[indexer] skip {}: {} bytes exceed the size limit", rel, fi.size);
      continue;
    }
    out->files.push_back({rel, full, fi.size});
  }
}

}  // namespace lm::index_pass
