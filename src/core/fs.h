// File-system helpers. Directories are created 0755, ordinary files 0644,
// files holding credentials 0600 (callers pass the mode).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lm::fs {

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // set by Lstat only
  int64_t size = 0;
  int64_t mtime = 0;     // Unix seconds
  int64_t mtime_ns = 0;  // Unix nanoseconds
  int64_t ctime_ns = 0;  // last status change, Unix nanoseconds
  int64_t links = 0;     // hard links to the file
  mode_t mode = 0;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

FileInfo Stat(const std::string& path);   // follows links
FileInfo Lstat(const std::string& path);  // does not
// Stat that tells a missing path (exists false, no error; a missing folder
// on the way counts as missing) from a failure to examine it.
Result<FileInfo> StatChecked(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsFile(const std::string& path);

Result<std::string> ReadFile(const std::string& path);
// Reads at most `limit` bytes (the caller tells "too large" from limit+1).
Result<std::string> ReadFilePrefix(const std::string& path, size_t limit);
// Writes in place: truncates an existing file, creates a new one with mode.
// A kill or a full disk mid-write leaves a cut file where the name already
// shows: whatever the program later reads or looks for (markers included)
// goes through WriteFileAtomic.
// When `force_mode` is set an existing file is also chmod-ed to mode.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644, bool force_mode = false);
// Writes a temporary file beside the target (TempPathFor), syncs it, renames
// it into place and syncs the folder: a reader, a crash or a full disk
// leaves the old content or the new one, never a cut file. The file gets
// `mode` whatever the file-creation mask says.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// The temporary name of a write of `path` by this process:
// "<path>.tmp-<pid>-<n>", unique within the process.
std::string TempPathFor(const std::string& path);
// The name (last element) is one that TempPathFor gives: such a file is a
// write in progress or the leftover of a process that died, never content.
bool IsTempName(std::string_view name);
// Removes the leftover temporary files (IsTempName) in `dir` (and, with
// `recursive`, below it, never through a link) whose writing process is
// gone; a write of another running process is left alone. For start-up,
// before this process writes anything: a file under this process's own id
// counts as left over. Returns how many went.
size_t RemoveLeftoverTempFiles(const std::string& dir, bool recursive);
Error MkdirAll(const std::string& path, mode_t mode = 0755);
// One folder; its parent must exist.
Error Mkdir(const std::string& path, mode_t mode = 0755);
Error Remove(const std::string& path);     // a missing file is no error
Error RemoveAll(const std::string& path);  // recursive; missing is no error
Error Rename(const std::string& from, const std::string& to);
Error Chmod(const std::string& path, mode_t mode);
// Entries of a folder in ascending byte order of their names.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

}  // namespace lm::fs
