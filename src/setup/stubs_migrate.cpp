// Database migration handlers not built yet.
#include "http/envelope.h"
#include "setup/handlers.h"

namespace lm {

void HandleAdminDatabaseMigrateAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleAdminDatabaseMigrateProgressAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderAdminMigration(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
// The reply is already written when this returns false, so a caller using it as a gate must stop
// there and write nothing more.
bool requireDatabaseMigrate(http::Response& w, const http::Request& r) {
  writeNotImplemented(w, r);
  return false;
}

}  // namespace lm
