// The IP-geolocation page of the back office and its JSON endpoints:
// installed files, the update service's offer, start, poll and dismiss of
// the download job.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "ipgeo/service.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "setup/handlers.h"
#include "setup/hub_client.h"
#include "setup/ipgeo.h"

namespace lm {

namespace {

// A relative path is resolved against the working directory: "data/a.xdb" under "/srv/site" is
// looked up below that folder, while a path starting with "/" is used as it stands. All five
// members are set up front, so an empty path or a missing file still gives a complete object, with
// false and zeros.
Json ipgeoFileInfo(const std::string& wd, const std::string& configured) {
  std::string p = Trim(configured);
  std::string abs = p.empty() || StartsWith(p, "/") ? p : path::Join(wd, p);
  Json o = Json::object();
  o["path"] = p;
  o["abs_path"] = abs;
  o["exists"] = false;
  o["size_bytes"] = 0;
  o["modified_at"] = 0;
  if (!abs.empty()) {
    fs::FileInfo fi = fs::Stat(abs);
    // A database is a regular file; the offer check asks the same.
    if (fi.is_regular) {
      o["exists"] = true;
      o["size_bytes"] = fi.size;
      o["modified_at"] = fi.mtime;
    }
  }
  return o;
}

// The start, poll and dismiss replies share this one shape, so the page can read the job's state
// the same way after each of them.
Json DownloadData() { return Json{{"download", ipgeoStatusJson(ipgeoStatusSnapshot())}}; }

std::string orDefault(const std::string& v, const char* def) {
  std::string t = Trim(v);
  return t.empty() ? def : t;
}

}  // namespace

// A false permission check ends the handler with nothing more done, so the check has to stay ahead
// of the call that may store defaults. The other handlers here follow the same order.
void renderAdminIpgeoUpgrade(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "GET", "settings.read")) return;
  PersistIPGeoDefaultsIfNeeded();
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin_ipgeo_upgrade_title");
  td.AdminActive = "ipgeo-upgrade";
  attachAdminPageShell(r, td);
  RenderTemplateR(w, r, "admin_ipgeo_upgrade.html", td);
}

void adminIpgeoStatus(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "GET", "settings.read")) return;
  std::string wd = path::WorkingDir();
  ConfigPtr cfg = GetConfig();
  // With no configuration loaded, or with a blank path in it, the default file is the one
  // reported.
  std::string v4 = orDefault(cfg ? cfg->ipgeo.v4_xdb_path : "", ipgeo::kDefaultV4Path);
  std::string v6 = orDefault(cfg ? cfg->ipgeo.v6_xdb_path : "", ipgeo::kDefaultV6Path);
  Json v4_info = ipgeoFileInfo(wd, v4);
  Json v6_info = ipgeoFileInfo(wd, v6);
  ipgeoMetaFile meta = loadIpgeoMeta();
  // The two "meta_" members are added only for a kind with an install record, so a reader of the
  // reply must expect them to be absent.
  if (meta.v4) {
    v4_info["meta_published_at"] = meta.v4->PublishedAt;
    v4_info["meta_sha256"] = meta.v4->SHA256;
  }
  if (meta.v6) {
    v6_info["meta_published_at"] = meta.v6->PublishedAt;
    v6_info["meta_sha256"] = meta.v6->SHA256;
  }
  Json data = Json::object();
  data["v4"] = v4_info;
  data["v6"] = v6_info;
  data["meta"] = ipgeoMetaJson(meta);
  data["download"] = ipgeoStatusJson(ipgeoStatusSnapshot());
  jsonResponse(w, true, "", data);
}

// Asks the update service about each kind in turn, inside the request. A failed lookup fills that
// kind's "error" and leaves the other kind's result intact, which is why the reply as a whole
// still reports success.
void adminIpgeoCheck(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "GET", "settings.read")) return;
  std::string wd = path::WorkingDir();
  ipgeoMetaFile meta = loadIpgeoMeta();
  Json data = Json::object();
  for (const std::string kind : {"v4", "v6"}) {
    Json o = Json::object();
    o["kind"] = kind;
    // These values stand when the service has no package for the kind: nothing available and no
    // error. "status" and "local_published_at" are added only once a package is found.
    o["hub"] = nullptr;
    o["available"] = false;
    o["updatable"] = false;
    o["error"] = "";
    auto found = fetchHubIpgeoPackage(kind);
    if (!found.ok()) {
      o["error"] = found.err.message();
    } else if (found.value) {
      const hubIpgeoPackage& p = *found.value;
      o["available"] = true;
      Json hub = Json::object();
      hub["release_date"] = p.ReleaseDate;
      hub["published_at"] = p.PublishedAt;
      hub["filename"] = p.Filename;
      hub["size_bytes"] = p.SizeBytes;
      hub["sha256"] = p.SHA256;
      hub["title"] = p.Title;
      o["hub"] = hub;
      const auto& entry = kind == "v6" ? meta.v6 : meta.v4;
      // No record counts as 0, so a file that exists without one shows as "outdated" against any
      // offer with a positive publication time.
      int64_t local = entry ? entry->PublishedAt : 0;
      o["local_published_at"] = local;
      // The default path is tested, not the configured one, because the download job installs to
      // the default path.
      std::string installed = path::Join(wd, kind == "v6" ? ipgeo::kDefaultV6Path : ipgeo::kDefaultV4Path);
      // The file is tested before the times, since a record can outlive its file. With 1700
      // recorded, an offer of 1700 is "latest" and one of 1800 "outdated", but either is "missing"
      // once the file is gone.
      if (!fs::IsFile(installed)) {
        o["status"] = "missing";
        o["updatable"] = true;
      } else if (local < p.PublishedAt) {
        o["status"] = "outdated";
        o["updatable"] = true;
      } else {
        o["status"] = "latest";
      }
    }
    data[kind] = o;
  }
  jsonResponse(w, true, "", data);
}

// A bad kind, a job already running or a failed package lookup is answered here. Errors of the
// transfer and the install come later, in the background, and are seen through the status poll.
void adminIpgeoDownload(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "POST", "settings.write")) return;
  // The start trims and lower-cases the kind itself.
  if (Error err = StartIpgeoDownload(r.FormValue("kind"))) return jsonResponse(w, false, err.message());
  jsonResponse(w, true, TLang(http::Context(r).lang, "admin_ipgeo_download_started"), DownloadData());
}

void adminIpgeoDownloadStatus(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "GET", "settings.read")) return;
  jsonResponse(w, true, "", DownloadData());
}

void adminIpgeoDownloadDismiss(http::Response& w, const http::Request& r) {
  if (!requireMethodPerm(w, r, "POST", "settings.write")) return;
  DismissIpgeoDownloadStatus();
  jsonResponse(w, true, "", DownloadData());
}

}  // namespace lm
