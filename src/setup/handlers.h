// Setup and maintenance: install state, install page and APIs, and the
// back-office pages and endpoints of migration, IP geolocation and upgrades.
#pragma once

#include <string>

#include "core/error.h"
#include "http/message.h"
#include "ipgeo/service.h"

namespace lm {

// The install marker "./cache/install.lock" can be stat-ed.
bool IsInstalled();
// Installed, but this process has never opened a database.
bool NeedsPostInstallRestart();

// These functions take the reply and the request and return nothing, which is the form Route::fn
// in routes.h holds. Changing a signature here means changing that pointer type too.
void HandleInstallPage(http::Response& w, const http::Request& r);
// Accepts POST alone and answers 400 "already installed" both on an installed site and while
// another install request is running. A refusal before the install marker is written leaves the
// site uninstalled, so the request can be sent again.
void HandleInstallAPI(http::Response& w, const http::Request& r);
void HandleInstallVersionAPI(http::Response& w, const http::Request& r);
void HandleInstallTermsAPI(http::Response& w, const http::Request& r);
void HandleInstallStatusAPI(http::Response& w, const http::Request& r);
void HandleInstallDatabaseOptions(http::Response& w, const http::Request& r);
void HandleInstallCheckConfig(http::Response& w, const http::Request& r);
void HandleInstallImportDatabase(http::Response& w, const http::Request& r);
void HandleInstallI18n(http::Response& w, const http::Request& r);
void HandleInstallLanguages(http::Response& w, const http::Request& r);
void HandleCheckInstall(http::Response& w, const http::Request& r);
// Needs an admin first and GET second; another method gets 405. The reply joins product and brand
// facts with the site name and, under "me", the current admin's own record, or null when there is
// none.
void HandleAdminProductAPI(http::Response& w, const http::Request& r);
void HandleAdminDatabaseMigrateAPI(http::Response& w, const http::Request& r);
void HandleAdminDatabaseMigrateProgressAPI(http::Response& w, const http::Request& r);
void ServeInstallRestartRequired(http::Response& w, const http::Request& r);

// Back-office pages and endpoints under "/admin".
// Gate of "/admin/database-migrate"; true when the request may go on.
bool requireDatabaseMigrate(http::Response& w, const http::Request& r);
void renderAdminIpgeoUpgrade(http::Response& w, const http::Request& r);
void adminIpgeoStatus(http::Response& w, const http::Request& r);
void adminIpgeoCheck(http::Response& w, const http::Request& r);
void adminIpgeoDownload(http::Response& w, const http::Request& r);
void adminIpgeoDownloadStatus(http::Response& w, const http::Request& r);
void adminIpgeoDownloadDismiss(http::Response& w, const http::Request& r);
void renderAdminMigration(http::Response& w, const http::Request& r);
void renderAdminSoftwareUpgrade(http::Response& w, const http::Request& r);
void adminOtaDownload(http::Response& w, const http::Request& r);
void adminOtaDownloadCancel(http::Response& w, const http::Request& r);
void adminOtaDownloadDismiss(http::Response& w, const http::Request& r);
void adminOtaDownloadStatus(http::Response& w, const http::Request& r);
void adminOtaList(http::Response& w, const http::Request& r);
void adminOtaVerify(http::Response& w, const http::Request& r);
void adminOtaDelete(http::Response& w, const http::Request& r);
void adminSchemaStatus(http::Response& w, const http::Request& r);
void adminSchemaMigrate(http::Response& w, const http::Request& r);
// Needs the "settings.read" permission. An agreement that cannot be read does not fail the
// request: the page is rendered with an empty document and an error message.
void renderAdminProductAgreement(http::Response& w, const http::Request& r);
void adminNoticesProxy(http::Response& w, const http::Request& r);
void adminVersionCheck(http::Response& w, const http::Request& r);
void adminVersionDismiss(http::Response& w, const http::Request& r);

}  // namespace lm
