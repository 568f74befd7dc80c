// The favicon upload and clear APIs. The favicon store does the file work;
// these handlers order the steps so that a failure keeps the favicon in use.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/i18n.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "manage/handlers.h"
#include "render/favicon.h"

namespace lm {

namespace {

// Read at most one byte over the store's limit, to tell "too large" apart.
constexpr size_t kFaviconReadLimit = kFaviconMaxBytes + 1;

const http::UploadedFile* formFaviconFile(const http::Request& r) {
  if (const http::UploadedFile* f = r.File("favicon_file")) return f;
  return r.File("favicon");
}

void writeFaviconReply(http::Response& w, const std::string& url, bool custom, int64_t revision,
                       const std::string& message) {
  FaviconHead head = FaviconHrefForHTML();
  Json data = Json::object();
  data["href"] = head.href;
  data["type"] = head.type;
  data["url"] = url;
  data["custom"] = custom;
  data["revision"] = revision;
  writeOK(w, data, message);
}

}  // namespace

void AdminFaviconUploadHandler(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "settings.write")) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  std::string lang = http::Context(r).lang;
  // The page sends whole multipart forms; anything else is a broken upload, answered as too large.
  if (r.body_too_large || !r.multipart)
    return writeErr(w, 400, FaviconErrorMessage(lang, FaviconError{"too_large"}));
  const http::UploadedFile* file = formFaviconFile(r);
  if (!file) return writeErr(w, 400, TLang(lang, "admin.favicon.select_file"));
  std::string_view data = file->data;
  if (data.size() > kFaviconReadLimit) data = data.substr(0, kFaviconReadLimit);
  if (auto refused = ValidateFaviconImage(data)) return writeErr(w, 400, FaviconErrorMessage(lang, refused));

  const std::string previous = EffectiveFaviconURL();
  auto saved = SaveFaviconFile(data);
  if (!saved.ok()) return writeSaveFailure(w, r, "[favicon]", saved.err, 500, TLang(lang, "admin.favicon.err_save"));
  const std::string& url = saved.value;
  int64_t revision = NextFaviconRevision();
  if (Error err = SaveFaviconSettings(url, revision)) {
    RemoveFaviconFile(url);
    return writeSaveFailure(w, r, "[favicon] settings", err, 500, TLang(lang, "admin.favicon.err_save"));
  }
  // The settings name the new file now; the old one may go.
  if (!previous.empty() && previous != url) RemoveFaviconFile(previous);
  writeAdminLog(r, "favicon-upload");
  writeFaviconReply(w, url, true, revision, TLang(lang, "admin.favicon.uploaded"));
}

void AdminFaviconClearHandler(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "settings.write")) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  std::string lang = http::Context(r).lang;
  const std::string previous = EffectiveFaviconURL();
  int64_t revision = NextFaviconRevision();
  if (Error err = SaveFaviconSettings("", revision))
    return writeSaveFailure(w, r, "[favicon] settings", err, 500, TLang(lang, "admin.favicon.err_save"));
  if (!previous.empty()) RemoveFaviconFile(previous);
  writeAdminLog(r, "favicon-clear");
  writeFaviconReply(w, "", false, revision, TLang(lang, "admin.favicon.cleared"));
}

}  // namespace lm
