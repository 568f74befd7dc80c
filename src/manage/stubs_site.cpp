// Site-wide settings, moderation, editor and statistics handlers not built yet.
#include "http/envelope.h"
#include "manage/handlers.h"

namespace lm {

// Settings are neither read nor saved by this body, whatever the method. Permission checks are
// absent as well, so they have to arrive together with the first code that touches stored data.
void HandleAdminSettingsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminSitePagesAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// This one and renderAdminThemes below have full bodies in themes_admin.cpp. A program that links
// that file needs both lines gone from here, because the linker accepts one definition of each.
void HandleAdminThemesAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminNavAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminShareAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminStatsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminLogoUploadAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void AdminFaviconUploadHandler(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// Clearing removes no file and resets no setting here, so a favicon in use is unaffected.
void AdminFaviconClearHandler(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminCommentsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminCommentsSettingsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// From here on the functions serve pages, yet they reply through the API handlers' helper and do
// not reach RenderTemplateR.
void renderAdminNav(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminSettings(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminComments(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminShare(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminSitePages(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminStats(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminThemes(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void handleAdminAnnouncements(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }

}  // namespace lm
