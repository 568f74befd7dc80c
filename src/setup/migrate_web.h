// What the migration wizard page and the migration API share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/access.h"
#include "core/json.h"
#include "http/message.h"
#include "setup/migrate.h"

namespace lm {

struct TemplateData;

// The fields of a posted request: the members of a JSON object body
// ("Content-Type: application/json"), else the form values.
class MigrateForm {
 public:
  explicit MigrateForm(const http::Request& r);
  // Untrimmed; "" when absent.
  std::string Get(std::string_view key) const;

 private:
  const http::Request& r_;
  std::optional<Json> body_;
};

// Between a completed "prepare" and a completed "finalize" of the session:
// valid cookies whose administrator the source database confirms, with
// "database.migrate" there. Any failure on the way refuses.
std::optional<AdminRow> authorizeDatabaseMigrateFromSource(const http::Request& r);

// The step shown for an id: the id when it is a step, else "connect".
std::string migrateShownStep(std::string_view id);
// One entry per step: {"id", "index", "label", "tables", "active", "done"}.
Json migrateStepList(std::string_view lang, std::string_view active, const DBMigrateSession* s, bool all_done);

Json migrationPreflight(std::string_view lang);
// After a step has run: the step to show next, the position and the list.
Json buildMigrateStepPayload(const http::Request& r, std::string_view step_run, const DBMigrateSession* s);

// The page's values (the caller sets Extra "url_direction" first).
void fillMigrationWizardExtra(TemplateData& td, std::string_view step, bool auto_run, std::string_view error);
// The page for the step with the text shown as its error (status 200, or
// 409 for a connect refused while a step runs).
void renderMigrationError(http::Response& w, const http::Request& r, std::string_view step, std::string_view text,
                          int status = 200);
void handleAdminMigrationPOST(http::Response& w, const http::Request& r);

}  // namespace lm
