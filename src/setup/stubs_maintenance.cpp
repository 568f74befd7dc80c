// Update-service, IP-geolocation, upgrade-package and schema-migration handlers not built yet.
#include "http/envelope.h"
#include "setup/handlers.h"

namespace lm {

void renderAdminSoftwareUpgrade(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminOtaDownload(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminOtaDownloadCancel(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminOtaDownloadDismiss(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminOtaDownloadStatus(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminOtaList(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminOtaVerify(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminOtaDelete(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminSchemaStatus(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminSchemaMigrate(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminNoticesProxy(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminVersionCheck(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminVersionDismiss(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }

}  // namespace lm
