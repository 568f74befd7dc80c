/*
 * Answers a request whose database query failed and records the failure. WriteDatabaseUnavailable
 * first goes through LogDatabaseFailure, which raises a process-wide counter and then hands the
 * cause to one shared, mutex-guarded throttle for the log. After that the path picks the reply:
 * JSON under "/api/", otherwise the themed page or plain text.
 */
#include "render/unavailable.h"

#include <atomic>
#include <mutex>

#include "config/config.h"
#include "config/i18n.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "http/message.h"
#include "http/request_context.h"
#include "render/page_model.h"
#include "render/templates.h"

namespace lm {

namespace {

// An outage fails every request that needs the database, with the same
// cause: one line a second tells it, with the number of the ones left out.
class OutageLog {
 public:
  void Note(std::string_view what, std::string_view path, const Error& cause) {
    std::string text = cause ? cause.message() : "database not open";
    int64_t now = timeutil::NowUnix();
    int64_t skipped = 0;
    {
      std::lock_guard lock(mu_);
      // Lines are dropped for kUnavailable only; other errors are always written and also carry
      // the pending count. With five outages in one second the first is logged, four are counted,
      // and the next line written says "4 more".
      if (cause.Is(Error::kUnavailable) && now == last_) {
        ++skipped_;
        return;
      }
      last_ = now;
      skipped = skipped_;
      skipped_ = 0;
    }
    // The lock is released by now, so slow log output does not hold up other failing requests.
    if (skipped > 0)
      Logf("[db] {} {}: {} ({} more since the last line)", what, path, text, skipped);
    else
      Logf("[db] {} {}: {}", what, path, text);
  }

 private:
  std::mutex mu_;  // guards last_ and skipped_
  int64_t last_ = 0;
  int64_t skipped_ = 0;
};

OutageLog& Outages() {
  static OutageLog log;
  return log;
}

}  // namespace

namespace {
std::atomic<uint64_t> g_database_failures{0};
}  // namespace

void LogDatabaseFailure(std::string_view what, std::string_view where, const Error& cause) {
  g_database_failures.fetch_add(1, std::memory_order_acq_rel);
  Outages().Note(what, where, cause);
}

uint64_t DatabaseFailureCount() { return g_database_failures.load(std::memory_order_acquire); }

void WriteDatabaseUnavailable(http::Response& w, const http::Request& r, std::string_view what, const Error& cause) {
  LogDatabaseFailure(what, r.path, cause);
  if (StartsWith(r.path, "/api/")) return writeErr(w, 503, TLang(http::Context(r).lang, "error.503_message"));
  markRetryLater(w);
  if (!HasTemplate("503.html")) return http::WriteText(w, 503, "503 service unavailable");
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "error.503_title");
  td.Description = TLang(td.Lang, "error.503_message");
  // A blank configured name leaves the SiteName of the base data in place.
  if (ConfigPtr cfg = GetConfig(); cfg && !Trim(cfg->app.name).empty()) td.SiteName = cfg->app.name;
  td.Robots = "noindex, follow";
  RenderTemplateRWithStatus(w, r, "503.html", 503, std::move(td));
}

}  // namespace lm
