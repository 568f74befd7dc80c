// The document-base rules every file-manager API applies before it touches
// the disk: acceptable project names, the mapping of a browser's relative
// path into a project folder under the document root, the writable file
// types and their sizes, file fingerprints, and how a refusal is answered.
//
// A path never leads outside its project folder: ".." is refused outright,
// the project folder itself must be a folder and not a link, and the real
// path of the deepest existing part of the target (the target itself when
// it exists) must lie inside the project folder's real path, so a symbolic
// link below one project folder cannot carry a read, write, folder
// creation or deletion into another project or out of the root. A hard
// link cannot tell where its other names lie: an administrator bound to
// some projects reaches no file with more than one.
//
// A write's temporary file is no file of a project: it is never listed,
// read or stated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "http/message.h"
#include "manage/refusal.h"

namespace lm {

constexpr int64_t kDocbaseImageLimit = 5242880;  // 5 MiB
constexpr int64_t kDocbaseFileLimit = 2097152;   // 2 MiB, also the largest hashed file
constexpr int64_t kDocbaseJSONBodyLimit = 2162688;       // 2 MiB + 64 KiB
constexpr int64_t kDocbaseMultipartBodyLimit = 5505024;  // 5 MiB + 256 KiB
constexpr size_t kDocbaseBatchMaxPaths = 500;
// What the file system and the indexer take: one name of at most 255
// bytes, a path below the project of at most 512 characters.
constexpr size_t kDocbaseMaxNameBytes = 255;
constexpr size_t kDocbaseMaxPathChars = 512;

// 1 to 64 bytes of ASCII letters, digits, "-", "_", "."; the first neither
// "-", "_" nor "."; tested as given (callers trim).
bool isSafeAdminProjectSlug(std::string_view slug);
// The slug names a folder directly under the document root.
bool projectDocbaseDirExists(std::string_view slug);
// Trimmed, "\" as "/", cleaned without climbing, no leading "/"; "" is
// the project folder itself.
std::string cleanDocbaseRel(std::string_view path);
// "1", "true", "yes" (any case, blanks ignored).
bool parseDocbaseOverwrite(std::string_view text);
// Lower-cased extension of the last element, from its last "." ("" when none).
std::string docbaseExt(std::string_view rel);
bool isDocbaseWriteExt(std::string_view ext);
bool isDocbaseTextExt(std::string_view ext);
bool isDocbaseImageExt(std::string_view ext);
// The write limit of an extension.
int64_t docbaseLimitFor(std::string_view ext);

// The real path of the deepest existing part of abs lies inside the
// document root's real path (true while the root itself is missing).
bool docbasePathStaysInRoot(const std::string& abs);
// The same against the project's folder under the document root, which
// must not be a link itself (true while the folder is missing).
bool docbasePathStaysInProject(std::string_view project, const std::string& abs);
// Folder levels below a project that the indexer reads (document.max_depth).
int64_t docbaseMaxDepth();
// 422 "path too deep (at most N folder levels)" when a file (or, with
// `is_dir`, a folder) at rel would lie below the levels the indexer reads.
Refusal docbaseDepthAllowed(std::string_view rel, bool is_dir);

struct DocbaseTarget {
  std::string project;  // trimmed
  std::string rel;      // cleaned, "" for the project folder
  std::string abs;      // absolute path on disk
};
// The one mapping from a request's project and path to a place on disk.
// A path naming a write's temporary file is 404 "path not found".
Refusal resolveDocbaseTarget(std::string_view project, std::string_view path, bool path_required,
                                  DocbaseTarget* out);

// The request's administrator is bound to some projects (neither
// super-administrator nor of scope "all").
bool docbaseProjectBound(const http::Request& r);
// 422 "file has other hard links" for a bound administrator and a file
// with more than one link.
Refusal docbaseLinksAllowed(bool bound, int64_t links);
// A name that a write or a folder creation may give: 422 "name holds an
// invisible or format character" for a format character (Unicode Cf:
// U+200B, U+202E... make a name pass for another); 409 when the first
// level that does not exist yet equals a name already in its folder once
// both are composed (NFC), as "é.md" typed decomposed beside the composed one.
Refusal docbaseNewNameAllowed(const DocbaseTarget& t);

struct DocbaseStat {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash;
  std::string type;  // "file", "dir" or ""
  std::string path;
  int64_t links = 0;  // hard links of a file (not sent)
  // {"exists", "size", "mtime", "hash"?, "type"?, "path"?}
  Json ToJson() const;
};
Refusal docbaseStatPath(std::string_view project, std::string_view path, DocbaseStat* out);

// SHA-256 hex of a file of 1 to kDocbaseFileLimit bytes; "" otherwise and
// on any read failure. A file is read again only when its size,
// modification or status-change time moved since it was last hashed.
std::string docbaseFileHash(const std::string& abs, int64_t size);
#ifdef LUMERET_TEST_HOOKS
// Files read for a fingerprint since the start. Tests only.
size_t DocbaseHashReadsForTest();
#endif

// Writes one file through a temporary file renamed into place, so a reader
// sees the old or the new content and a failed write leaves the old one.
Refusal writeDocbaseFileBytes(std::string_view project, std::string_view path, std::string_view bytes,
                                   bool overwrite);

// The JSON error of a refusal; a file-system failure answers 422 (readers)
// with its text. Writers: a full disk answers 507 (writeSaveFailure: the
// text, which names the machine's files, stays in the log), a file where
// the path needs a folder 409, any other failure 500, with its text.
void writeDocbasePathErr(http::Response& w, const Refusal& e);
void writeDocbaseWriteErr(http::Response& w, const http::Request& r, const Refusal& e);
// A file-system failure's text as a reply may carry it: paths relative to
// the document root, never the machine's folders above it.
std::string docbaseFailureText(std::string_view message);
void writeDocbaseFailure(http::Response& w, int status, const Error& err);

// Project permission of every document-base API but the roots list: on the
// project when it has a row, else the permission plus scope over every
// project. Answers the refusal itself.
bool requireDocbaseProject(http::Response& w, const http::Request& r, std::string_view code,
                           std::string_view project);

}  // namespace lm
