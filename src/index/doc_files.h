// Reading files below the document root without leaving their project: a
// symbolic link is followed only when its target lies inside the bound the
// caller gives (the project's own folder), folders that are links are
// never entered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace lm {

// The real (resolved) path of a folder, "" when it cannot be resolved.
std::string RealPathOf(const std::string& path);
// RealPathOf(real_base + "/" + rel) for a real base and a clean relative
// path: one lstat per name of rel, the whole resolution only when one of
// them is a link. `last` gets the status of the last name when no link was
// on the way (that lstat is then the path's stat); else none.
std::string RealPathBelow(const std::string& real_base, std::string_view rel, fs::FileInfo* last = nullptr);
// Whether real_path equals real_root or lies below it.
bool PathInsideRoot(const std::string& real_root, const std::string& real_path);

struct DocFileInfo {
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
};

// Reads a regular file of at most `limit` bytes. A link is followed only
// into real_root, the real path of the bound (else an error of kind
// kPathEscape); a larger file is an
// error of kind kBodyTooLarge; `info` gets the opened file's size and time.
Result<std::string> ReadDocFile(const std::string& path, const std::string& real_root, int64_t limit,
                                DocFileInfo* info = nullptr);

}  // namespace lm
