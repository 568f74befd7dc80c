// Content and site-management handlers whose part of the system is not built yet.
#include "http/envelope.h"
#include "manage/handlers.h"

namespace lm {

// Each handler from here down passes the request straight to writeNotImplemented. No permission is
// checked here, no method told apart and no body read, so a GET and a POST take the same path. A
// real body put in place of one has to bring its own checks, as HandleAdminThemesAPI in
// themes_admin.cpp does by calling requirePerm before anything else.
void HandleAdminSettingsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminSitePagesAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// themes_admin.cpp defines this function and renderAdminThemes as well. Neither is inline, so a
// linked program can hold just one definition of each; linking two ends in a duplicate symbol
// error.
void HandleAdminThemesAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminNavAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminShareAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminStatsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// The uploaded bytes are not looked at and no file is written here, so the current logo stays as
// it was.
void HandleAdminLogoUploadAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void AdminFaviconUploadHandler(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void AdminFaviconClearHandler(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminProjectCoverUploadAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminCommentsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminCommentsSettingsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminProjectsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// Returns without creating a project, so a caller cannot expect a new project's data in the reply.
void HandleAdminProjectsCreateAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseRootsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseTreeAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseFileAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseStatAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseMkdirAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseBatchAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminEntriesAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// The page functions answer through the same helper as the API handlers. They build no
// TemplateData and call no template, so nothing set up for a page shell takes effect here.
void renderAdminNav(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminProjects(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminEntries(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminSettings(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminComments(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminShare(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminSitePages(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminStats(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminThemes(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void handleAdminAnnouncements(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }

}  // namespace lm
