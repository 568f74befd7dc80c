// The software-upgrade page and its endpoints, and the schema-migration
// endpoints beside them.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "admin/access.h"
#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "setup/handlers.h"
#include "setup/ota.h"
#include "store/migrations.h"

namespace lm {

namespace {

// Serves the upgrade page and answers its requests in JSON. Each handler passes requireMethodPerm
// before anything else, then leaves the work to the package functions of ota.h or to the schema
// migration functions. File names from a request are resolved by otaSafeJoin inside the working
// directory, the same folder that the listing scans. The download outlives the request that starts
// it, so the page follows it through the status endpoint, and successful start, cancel and dismiss
// answers carry a status snapshot too.
bool Debug() {
  ConfigPtr cfg = GetConfig();
  return cfg && cfg->app.debug;
}

// The snapshot is taken at the call, so handlers that change the download must call this after the
// change.
Json StatusData() { return Json{{"status", otaStatusJSON(otaStatusSnapshot())}}; }

// No versions give null rather than an empty array, while {7, 8} gives [7, 8]; readers of
// "applied" have to accept both.
Json AppliedJSON(const std::vector<int64_t>& applied) {
  if (applied.empty()) return Json(nullptr);
  Json a = Json::array();
  for (int64_t v : applied) a.push_back(v);
  return a;
}

}  // namespace

void renderAdminSoftwareUpgrade(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "GET", "settings.read")) return;
  std::string bin = GetReleaseBinaryName();
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin_ota_title");
  td.AdminActive = "software-upgrade";
  attachAdminPageShell(r, td);
  td.Extra["ProductCode"] = GetProductCode();
  td.Extra["BinaryName"] = bin;
  // The translated text carries a {bin} placeholder, filled here with the binary's name.
  td.Extra["GuideStep4"] = ReplaceAll(TLang(td.Lang, "admin_ota_guide_step4"), "{bin}", bin);
  RenderTemplateR(w, r, "admin_software_upgrade.html", td);
}

void adminOtaList(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "GET", "settings.read")) return;
  std::string root = path::WorkingDir();
  if (root.empty()) return jsonResponse(w, false, "无法读取程序目录");
  auto files = scanOTAFiles(root);
  if (!files.ok()) return jsonResponse(w, false, files.err.message());
  Json list = Json::array();
  for (const auto& f : files.value) list.push_back(otaFileEntryJSON(f));
  jsonResponse(w, true, "", Json{{"files", list}, {"root", root}});
}

void adminOtaVerify(http::Response& w, const http::Request& r) {
  // A POST that needs only the read permission, because it computes a checksum and changes
  // nothing.
  if (!requireMethodPerm(w, r, "POST", "settings.read")) return;
  // Comes before the form is read: a request that lost its sha256 would otherwise look like one
  // asking for the digest alone, and be answered with ok.
  if (r.body_too_large) return jsonResponse(w, false, "参数错误");
  std::string name = Trim(r.PostFormValue("filename"));
  std::string want = Trim(r.PostFormValue("sha256"));
  std::string root = path::WorkingDir();
  if (root.empty()) return jsonResponse(w, false, "无法读取程序目录");
  auto p = otaSafeJoin(root, name);
  if (!p.ok()) return jsonResponse(w, false, "文件名不允许");
  OTAVerify v = verifyOTAFileSHA256(p.value, want);
  // A missing file (or a link, which is never followed) has no checksum to
  // vouch for.
  if (v.digest.empty()) return jsonResponse(w, false, "文件不存在或无法读取", Json{{"sha256", ""}, {"ok", false}});
  // With no expected sum, ok says only that the file could be read; the caller has to compare the
  // digest itself.
  if (want.empty()) return jsonResponse(w, true, "", Json{{"sha256", v.digest}, {"ok", true}});
  jsonResponse(w, v.match, v.match ? "校验通过" : "校验失败", Json{{"sha256", v.digest}, {"ok", v.match}});
}

void adminOtaDelete(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "POST", "settings.write")) return;
  if (r.body_too_large) return jsonResponse(w, false, "参数错误");
  std::string name = Trim(r.PostFormValue("filename"));
  std::string root = path::WorkingDir();
  if (root.empty()) return jsonResponse(w, false, "无法读取程序目录");
  auto p = otaSafeJoin(root, name);
  if (!p.ok()) return jsonResponse(w, false, "文件名不允许");
  std::string last;
  // Up to six tries with waits of 60, 120, 180, 240 and 300 ms between them, 900 ms in total,
  // during which the request is held. Every error is retried, so deleting a file that is not there
  // also takes that long before it fails.
  for (int k = 1; k <= 6; ++k) {
    if (k > 1) std::this_thread::sleep_for(std::chrono::milliseconds((k - 1) * 60));
    // unlink removes a symbolic link itself, not the file it points to.
    if (::unlink(p.value.c_str()) == 0) return jsonResponse(w, true, "已删除");
    // Read at once, before another call can change errno; the answer names only the last try's
    // error.
    last = std::strerror(errno);
  }
  jsonResponse(w, false, "删除失败: " + last);
}

void adminOtaDownload(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "POST", "settings.write")) return;
  std::string ow = ToLowerASCII(Trim(r.FormValue("overwrite")));
  // Only "1" and "true", in any case and with outer spaces, allow overwriting; "yes" or an absent
  // value does not.
  bool overwrite = ow == "1" || ow == "true";
  OTAStartResult res = StartOTADownload(Debug(), overwrite);
  // Tested before err so that the client gets need_overwrite with the file and version found, and
  // can ask the user and repeat the request with overwrite=1.
  if (res.exists)
    return jsonResponse(w, false, res.existing.Message(),
                        Json{{"need_overwrite", true}, {"filename", res.existing.Filename}, {"version", res.existing.Version}});
  if (res.err) return jsonResponse(w, false, res.err.message());
  jsonResponse(w, true, "已开始下载", StatusData());
}

void adminOtaDownloadCancel(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "POST", "settings.write")) return;
  // Returns nothing, so the answer reports success even if no download was running.
  CancelOTADownload();
  jsonResponse(w, true, "已取消", StatusData());
}

void adminOtaDownloadStatus(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "GET", "settings.read")) return;
  jsonResponse(w, true, "", StatusData());
}

void adminOtaDownloadDismiss(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "POST", "settings.write")) return;
  DismissOTADownloadStatus();
  jsonResponse(w, true, "", StatusData());
}

void adminSchemaStatus(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "GET", "settings.read")) return;
  auto st = GetSchemaMigrateStatus();
  if (!st.ok()) return jsonResponse(w, false, st.err.message());
  jsonResponse(w, true, "", Json{{"schema", st.value.ToJson()}});
}

void adminSchemaMigrate(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "POST", "settings.write")) return;
  auto applied = ApplyPendingSchemaMigrations();
  // The error answer still lists the versions in the result, so the page can show what was applied
  // before the failure.
  if (!applied.ok()) return jsonResponse(w, false, applied.err.message(), Json{{"applied", AppliedJSON(applied.value)}});
  auto st = GetSchemaMigrateStatus();
  Json data = Json::object();
  data["applied"] = AppliedJSON(applied.value);
  // The migrations have already run by now, so a failed status read yields a null schema instead
  // of turning the answer into an error.
  data["schema"] = st.ok() ? st.value.ToJson() : Json(nullptr);
  jsonResponse(w, true, applied.value.empty() ? "数据库已是最新" : "数据库升级完成", data);
}

}  // namespace lm
