// Document-tree, project and entry management handlers not built yet.
#include "http/envelope.h"
#include "manage/handlers.h"

namespace lm {

// stubs.cpp defines these same functions. They have external linkage and are not inline, so a
// program links one definition of each, and a handler that gains a real body elsewhere must lose
// its line here in the same change.
void HandleAdminProjectCoverUploadAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminProjectsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminProjectsCreateAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseRootsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseTreeAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseFileAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseStatAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// No directory is made and no path is read from the request, so repeating the call changes nothing
// on disk.
void HandleAdminDocbaseMkdirAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDocbaseBatchAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminEntriesAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// Page requests end here too, without a template being rendered.
void renderAdminProjects(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminEntries(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }

}  // namespace lm
