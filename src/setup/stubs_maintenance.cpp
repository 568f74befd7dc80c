// IP-geolocation handlers not built yet.
#include "http/envelope.h"
#include "setup/handlers.h"

namespace lm {

// This handler and the five below pass the request straight to writeNotImplemented and touch no
// state. Their signatures must stay in step with the declarations in setup/handlers.h.
void renderAdminIpgeoUpgrade(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminIpgeoStatus(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminIpgeoCheck(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminIpgeoDownload(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminIpgeoDownloadStatus(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void adminIpgeoDownloadDismiss(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }

}  // namespace lm
