// "/api/admin/docbase/file": read one file (JSON or raw), save one (JSON
// text or an upload) and delete a file or a folder.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "http/disposition.h"
#include "http/envelope.h"
#include "index/doc_files.h"
#include "manage/docbase.h"
#include "manage/handlers.h"
#include "site/project_path.h"

namespace lm {

namespace {

// Takes "1" or "true" in any case, untrimmed; an absent key or "yes" is false, unlike in
// parseDocbaseOverwrite.
bool QueryFlag(const http::Request& r, std::string_view key) {
  std::string v = r.QueryValue(key);
  return v == "1" || EqualFoldASCII(v, "true");
}

// Expects the lower-case extension with its dot, as docbaseExt gives it. ".jpg" has its own line
// because its subtype is "jpeg"; ".png" simply loses the dot and becomes "image/png".
std::string RawContentType(const std::string& ext) {
  if (ext == ".md") return "text/markdown; charset=utf-8";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".txt" || ext == ".yaml" || ext == ".yml") return "text/plain; charset=utf-8";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png" || ext == ".jpeg" || ext == ".gif" || ext == ".webp") return "image/" + ext.substr(1);
  return "application/octet-stream";
}

// The saved file's state, or null when it cannot be read back.
Json SavedStat(std::string_view project, std::string_view path) {
  DocbaseStat s;
  if (docbaseStatPath(project, path, &s)) return nullptr;
  return s.ToJson();
}

// Both forms, JSON and raw, share the checks at the top: permission, path, existence, file type
// and hard links. A new check that must hold for both belongs before the split on as_json.
void FileGet(http::Response& w, const http::Request& r) {
  std::string project = r.QueryValue("project");
  if (!requireDocbaseProject(w, r, "docbase.read", project)) return;
  DocbaseTarget t;
  if (Refusal e = resolveDocbaseTarget(project, r.QueryValue("path"), true, &t)) return writeDocbasePathErr(w, e);
  auto info = fs::StatChecked(t.abs);
  if (!info.ok()) return writeDocbaseFailure(w, 500, info.err);
  if (!info.value.exists) return writeErr(w, 404, "file not found");
  if (info.value.is_dir) return writeErr(w, 422, "path is a directory");
  if (Refusal e = docbaseLinksAllowed(docbaseProjectBound(r), info.value.links)) return writeDocbasePathErr(w, e);
  const int64_t size = info.value.size, mtime = info.value.mtime;
  const std::string ext = docbaseExt(t.rel);
  // Either sign is enough: a request that accepts application/json gets JSON whatever "format"
  // says.
  bool as_json = EqualFoldASCII(r.QueryValue("format"), "json") ||
                 Contains(ToLowerASCII(r.header.Get("Accept")), "application/json");

  if (as_json) {
    // The JSON form holds the file and its Base64 text in memory: files
    // beyond what the manager may write are only read raw.
    const int64_t limit = docbaseLimitFor(ext);
    if (size > limit) return writeErr(w, 413, "file too large");
    // Asks for one byte more than the limit to notice a file that grew after the stat: with a
    // limit of 2097152, a result of 2097153 bytes is refused below.
    auto content = fs::ReadFilePrefix(t.abs, static_cast<size_t>(limit) + 1);
    if (!content.ok()) return writeDocbaseFailure(w, 500, content.err);
    if (static_cast<int64_t>(content.value.size()) > limit) return writeErr(w, 413, "file too large");
    Json data = Json::object();
    data["path"] = t.rel;
    // A JSON string must be valid UTF-8, so a ".md" file with broken bytes goes out as Base64. So
    // does ".svg", which counts as an image here.
    if (isDocbaseTextExt(ext) && utf8::Valid(content.value)) {
      data["content"] = content.value;
      data["encoding"] = "utf-8";
    } else {
      data["content"] = crypto::Base64Encode(content.value);
      data["encoding"] = "base64";
    }
    data["size"] = size;
    data["mtime"] = mtime;
    // Images may be read up to 5 MiB but are hashed only up to 2 MiB, the bound docbaseFileHash
    // uses too: a 3 MiB picture has an empty hash.
    data["hash"] = static_cast<int64_t>(content.value.size()) <= kDocbaseFileLimit ? crypto::SHA256Hex(content.value)
                                                                                   : std::string();
    return writeOK(w, data, "ok");
  }

  // Raw: streamed from the file's real path (inside the root, as checked).
  std::string real = RealPathOf(t.abs);
  if (real.empty()) return writeErr(w, 500, "open " + t.project + "/" + t.rel + ": cannot resolve path");
  // Only a file within the hash limit is read into memory here; a larger one is sent without the
  // hash header.
  if (size <= kDocbaseFileLimit) {
    auto content = fs::ReadFilePrefix(real, static_cast<size_t>(kDocbaseFileLimit));
    if (!content.ok()) return writeDocbaseFailure(w, 500, content.err);
    w.header.Set("X-Docbase-Hash", crypto::SHA256Hex(content.value));
  }
  w.header.Set("Content-Type", RawContentType(ext));
  w.header.Set("X-Docbase-Mtime", std::to_string(mtime));
  // Whatever the file holds never runs as a page of the site.
  w.header.Set("Content-Security-Policy", kSVGContentSecurityPolicy);
  // Text types may open in the browser. The others, SVG included, are offered as a download named
  // after the last part of the path.
  if (!isDocbaseTextExt(ext)) w.header.Set("Content-Disposition", http::AttachmentDisposition(path::Base(t.rel)));
  w.WriteHeader(200);
  w.file = http::Response::FileBody{real, 0, size};
}

// Logs the cleaned path, so the entry names the place written to: "/a\b.md" is logged as "a/b.md".
void LogWrite(const http::Request& r, std::string_view project, std::string_view path) {
  writeAdminLog(r, "docbase_write:" + Trim(project) + "/" + cleanDocbaseRel(path));
}

void FilePostJSON(http::Response& w, const http::Request& r) {
  // The limit is on the encoded body. Escapes count in full, a newline taking two bytes, so text
  // just under 2 MiB can still be refused here.
  if (r.body_too_large || static_cast<int64_t>(r.body.size()) > kDocbaseJSONBodyLimit)
    return writeErr(w, 413, fmt::format("request too large (at most {} bytes)", kDocbaseJSONBodyLimit));
  auto parsed = json::Parse(r.body);
  if (!parsed.ok() || !parsed.value.is_object()) return writeErr(w, 400, "invalid json");
  std::string project, path, content;
  bool overwrite = false;
  Error type_err;
  json::GetString(parsed.value, "project", &project, &type_err);
  json::GetString(parsed.value, "path", &path, &type_err);
  json::GetString(parsed.value, "content", &content, &type_err);
  json::GetBool(parsed.value, "overwrite", &overwrite, &type_err);
  if (type_err) return writeErr(w, 400, "invalid json");
  // Must come before the write: writeDocbaseFileBytes checks the path, extension and size, but not
  // who is asking.
  if (!requireDocbaseProject(w, r, "docbase.write", project)) return;
  if (Refusal e = writeDocbaseFileBytes(project, path, content, overwrite)) return writeDocbaseWriteErr(w, r, e);
  LogWrite(r, project, path);
  // The file is already saved at this point, so a failed read-back gives null data with a success
  // answer, not an error.
  writeOK(w, SavedStat(project, path), "saved");
}

void FilePostMultipart(http::Response& w, const http::Request& r) {
  if (r.body_too_large || !r.multipart) return writeErr(w, 413, "upload too large");
  std::string project = Trim(r.PostFormValue("project"));
  std::string path = Trim(r.PostFormValue("path"));
  bool overwrite = parseDocbaseOverwrite(r.PostFormValue("overwrite"));
  if (!requireDocbaseProject(w, r, "docbase.write", project)) return;
  const http::UploadedFile* file = r.File("file");
  if (!file) return writeErr(w, 400, "file required");
  // The path decides where the file goes; the upload's own name only picks
  // the read limit when the path has no extension.
  std::string ext = docbaseExt(path);
  // This choice does not make the name acceptable: path "img/logo" with upload "logo.png" passes
  // the 5 MiB test, then writeDocbaseFileBytes refuses it because the path itself has no
  // extension.
  if (ext.empty()) ext = docbaseExt(file->filename);
  if (static_cast<int64_t>(file->data.size()) > docbaseLimitFor(ext)) return writeErr(w, 413, "file too large");
  if (Refusal e = writeDocbaseFileBytes(project, path, file->data, overwrite)) return writeDocbaseWriteErr(w, r, e);
  LogWrite(r, project, path);
  writeOK(w, SavedStat(project, path), "saved");
}

// Deleting needs confirm for every target and recursive as well for a folder, so a client that
// took a folder for a file gets 422 and loses nothing.
void FileDelete(http::Response& w, const http::Request& r) {
  std::string project = r.QueryValue("project");
  bool recursive = QueryFlag(r, "recursive"), confirm = QueryFlag(r, "confirm");
  if (!requireDocbaseProject(w, r, "docbase.delete", project)) return;
  if (!confirm) return writeErr(w, 422, "confirm=1 required");
  DocbaseTarget t;
  // The path is required, so the project folder itself cannot be deleted here: "", "/" and "." all
  // clean to an empty path and are refused.
  if (Refusal e = resolveDocbaseTarget(project, r.QueryValue("path"), true, &t)) return writeDocbasePathErr(w, e);
  auto info = fs::StatChecked(t.abs);
  if (!info.ok()) return writeDocbaseFailure(w, 500, info.err);
  if (!info.value.exists) return writeErr(w, 404, "path not found");
  if (info.value.is_dir) {
    if (!recursive) return writeErr(w, 422, "recursive=1&confirm=1 required for directory delete");
    // RemoveAll never follows a link: a linked folder loses the link only.
    if (Error err = fs::RemoveAll(t.abs)) return writeDocbaseFailure(w, 500, err);
    // Logged only once the removal has succeeded, and under another action name than a single
    // file.
    writeAdminLog(r, "docbase_rmdir:" + t.project + "/" + t.rel);
  } else {
    if (Error err = fs::Remove(t.abs)) return writeDocbaseFailure(w, 500, err);
    writeAdminLog(r, "docbase_delete:" + t.project + "/" + t.rel);
  }
  Json data = Json::object();
  data["project"] = t.project;
  data["path"] = t.rel;
  data["deleted"] = true;
  writeOK(w, data, "deleted");
}

}  // namespace

// Only the administrator check is common to the methods. Each handler checks its own project
// permission, since reading, writing and deleting need different ones and a JSON save names its
// project in the body.
void HandleAdminDocbaseFileAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method == "GET") return FileGet(w, r);
  // A POST with another content type, or with none, is read as JSON and gets 400 when it does not
  // parse.
  if (r.method == "POST")
    return Contains(r.header.Get("Content-Type"), "multipart/form-data") ? FilePostMultipart(w, r) : FilePostJSON(w, r);
  if (r.method == "DELETE") return FileDelete(w, r);
  writeErr(w, 405, "GET, POST or DELETE only");
}

}  // namespace lm
