/*
 * Answers a visitor's search in two forms, as JSON and as a rendered page. Both handlers trim the
 * query, let CheckSearch clean and rate-limit it, and give SearchEntries only the cleaned text and
 * a clamped page number. A refusal ends the API call with an error status, while the page still
 * renders and shows the message. An empty query skips both the checks and the search.
 */
#include "site/search_page.h"

#include <nlohmann/json.hpp>

#include <climits>

#include "config/i18n.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "http/search_guard.h"
#include "index/search.h"
#include "render/templates.h"
#include "render/unavailable.h"
#include "site/handlers.h"
#include "site/seo.h"
#include "store/projects.h"

namespace lm {

namespace {

// A default-built value means "go ahead"; otherwise status is the HTTP code to answer with and
// message is already in the request's language.
struct Refusal {
  std::string message;
  int status = 0;           // 0: the search may run
  int64_t retry_after = 0;  // seconds, for 429
};

// The cleaner first, then the rate limit: a refused query is never counted
// and a refused search never reaches the database.
Refusal CheckSearch(const http::Request& r, std::string_view q, std::string* clean) {
  auto [cleaned, ok] = SanitizeSearchQuery(q);
  if (!ok) return {TLang(http::Context(r).lang, "search.query_invalid"), 400, 0};
  auto [allowed, wait] = AllowSearch(ClientLimitKey(http::Context(r).client_ip));
  // A wait of 0 is raised to 1, so a 429 never tells the client to retry after 0 seconds. *clean
  // is written only once both checks pass, so callers test status before using it.
  if (!allowed) return {TLang(http::Context(r).lang, "search.rate_limited"), 429, std::max<int64_t>(1, wait.count())};
  *clean = cleaned;
  return {};
}

int PageParam(const http::Request& r) { return ClampSearchPage(atoiDefault(r.QueryValue("page"), 1)); }

}  // namespace

int atoiDefault(std::string_view text, int fallback) {
  auto v = ParseInt64(Trim(text));
  // The range test comes before the cast: 3000000000 fits an int64_t but not an int, and casting
  // it would yield a different number instead of the fallback.
  if (!v || *v < INT_MIN || *v > INT_MAX) return fallback;
  return static_cast<int>(*v);
}

void HandleSearchAPI(http::Response& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return writeErr(w, 405, "GET only");
  std::string q = utf8::TrimSpace(r.QueryValue("q"));
  // Answers with the same keys as a real search, so clients can read both alike, and returns
  // before CheckSearch so that it uses up none of the client's rate limit.
  if (q.empty()) {
    Json data = Json::object();
    data["query"] = "";
    data["project"] = "";
    data["page"] = 1;
    data["total"] = 0;
    data["total_capped"] = false;
    data["results"] = Json::array();
    return writeOK(w, data, "ok");
  }
  std::string clean;
  Refusal refused = CheckSearch(r, q, &clean);
  if (refused.status == 429) w.header.Set("Retry-After", std::to_string(refused.retry_after));
  if (refused.status) return writeErr(w, refused.status, refused.message);

  std::string project = NormalizeSearchProjectSlug(r.QueryValue("project"));
  int page = PageParam(r);
  int limit = ClampSearchLimit(atoiDefault(r.QueryValue("limit"), kSearchDefaultPageSize));
  SearchResults found = SearchEntries(clean, page, limit, project);
  if (found.err) return WriteDatabaseUnavailable(w, r, "search", found.err);
  Json data = Json::object();
  data["query"] = clean;
  data["project"] = project;
  data["page"] = page;
  data["total"] = found.total;
  data["total_capped"] = found.total_capped;  // total: the results the pages reach; more match
  // A search without matches gives null here, whereas the empty query above gives an empty array;
  // clients have to accept both.
  data["results"] = found.rows.empty() ? Json() : RowsToJson(found.rows);
  writeOK(w, data, "ok");
}

void HandleSearchPage(http::Response& w, const http::Request& r) {
  std::string q = utf8::TrimSpace(r.QueryValue("q"));
  std::string project = NormalizeSearchProjectSlug(r.QueryValue("project"));
  // "project" narrows the search, while "ctx" only chooses the project the page is shown under.
  // With ctx=a and project=b, b is searched and a is displayed.
  std::string ctx = NormalizeSearchProjectSlug(r.QueryValue("ctx"));
  int page = PageParam(r);

  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "search.title");
  int64_t total = 0;
  bool capped = false;
  bool searched = false;
  td.Query = q;
  if (!q.empty()) {
    std::string clean;
    Refusal refused = CheckSearch(r, q, &clean);
    if (refused.status == 429) w.header.Set("Retry-After", std::to_string(refused.retry_after));
    if (refused.status) {
      td.Extra["search_blocked"] = true;
      td.Extra["search_block_msg"] = refused.message;
    } else {
      SearchResults found = SearchEntries(clean, page, kSearchPageSize, project);
      if (found.err) return WriteDatabaseUnavailable(w, r, "search", found.err);
      searched = true;
      total = found.total;
      capped = found.total_capped;
      // The cleaned text replaces the typed one only after a search has run; a refused query is
      // shown as typed.
      td.Query = clean;
      td.Results = RowsToJson(found.rows);
    }
  }

  std::string context = ctx.empty() ? project : ctx;
  if (!context.empty()) {
    td.CurrentProject = context;
    td.Project = Json{{"slug", context}, {"alias", context}};
    if (DatabasePtr db = GetDB()) {
      auto found = FindProjectBySlug(*db, db->Prefix(), context);
      if (found.ok() && found.value && found.value->visible) td.Project = RowToJson(ProjectRow(*found.value));
    }
  }
  td.Extra["total"] = total;
  td.Extra["total_capped"] = capped;
  td.Extra["page"] = page;
  td.Extra["has_prev"] = page > 1 && total > 0;
  // Widened before multiplying so that a large page cannot overflow int. With a total of 45, page
  // 2 has a next page (40 < 45) and page 3 has none (60).
  td.Extra["has_next"] = static_cast<int64_t>(page) * kSearchPageSize < total;
  td.Extra["prev_page"] = page - 1;
  td.Extra["next_page"] = page + 1;
  td.Extra["search_project"] = project;
  td.Extra["search_ctx"] = context;
  // searched is passed as noindex: a page that ran a search gets the noindex robots value, the
  // bare form keeps the full one.
  applySimplePageSEO(td, r, "/search", "website", TLang(td.Lang, "search.page_lead"), searched);
  RenderTemplateR(w, r, "search.html", std::move(td));
}

}  // namespace lm
