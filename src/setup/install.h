// The install wizard's operations behind its handlers (setup/handlers.h):
// language bundles and product agreement, the page and its restart, the
// database choice and the install itself.
//
// Every path here is relative to the working directory: "./language",
// "./install", "./cache".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "http/message.h"

namespace lm {

struct Config;

// ---- Language bundles ("./language/<folder>/install.json") ----

constexpr const char* kInstallLangCookie = "lm_install_lang";

// Lower-cased, trimmed; "en-gb", "en-us", "en_us" -> "en"; "zh", "zh-cn",
// "zh_cn", "zh-hans" -> "zh-cn"; other plain codes unchanged. A code that is
// not a plain language code (IsPlainLangCode) gives "", so outside text never
// names a folder.
std::string InstallLangFolder(std::string_view code);
// The mapped folder is non-empty and holds "install.json".
bool installLangPackExists(std::string_view code);
// The install languages on disk, ascending byte order.
std::vector<std::string> ListInstallLanguages();
// Query "lang", cookie "lm_install_lang", the brand's default language, the
// first install language, "zh-cn": the first whose bundle exists.
std::string ResolveInstallLang(const http::Request& r);
// Sets "lm_install_lang" when a bundle of the code exists.
void SetInstallLangCookie(http::Response& w, std::string_view code);

using InstallBundle = std::map<std::string, std::string>;
using InstallBundlePtr = std::shared_ptr<const InstallBundle>;
// The bundle of the code, else of the first install language (kNotFound
// when there is none). Cached per folder for the life of the process.
Result<InstallBundlePtr> LoadInstallBundle(std::string_view code);
// The trimmed text of the key, or the fallback when it is blank or missing.
std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback);
// [{"code", "label"}] of the install languages.
Json installLanguageList();

// ---- Product agreement ("./install/product_agreement*.md") ----

std::string InstallAgreementPath(std::string_view lang);
struct AgreementHTML {
  std::string html;
  std::string path;
  Error err;
};
AgreementHTML LoadProductAgreementHTML(std::string_view lang);
// Headings as h1-h3; without any HTML block the escaped text in a "pre".
std::string FormatProductAgreementHTML(std::string_view text);
std::string convertAgreementMarkdownHeadings(std::string_view text);

// ---- Page, status and restart ----

// product_name, product_code, version, release_time, brand_name, brand_team,
// brand_url, brand_host, default_locale, generator, copyright_meta.
Json installVersionPayload();
// Random, fixed for the life of this program image (a self-restart gives
// a new one); the status API reports it as "start_id".
const std::string& installStartID();
// The install page with its four markers filled (first occurrence each).
std::string FillInstallPageMarkers(std::string page, const std::string& lang);
std::string resolveRestartPromptLang(const http::Request& r);
// The path of the running executable ("" when it cannot be determined).
std::string installExecutablePath();
bool CanInstallSelfRestart();
// Schedules, once per process, the re-execution 0.6 s later (after the
// install reply); later calls return the first call's answer.
bool ScheduleInstallSelfRestart();
// Replaces the process image with exe run with argv (program name first) in
// dir: same process id, only the standard streams kept open, no signal
// blocked. Returns only when that failed ("chdir %s: %s", "exec %s: %s").
Error execInPlace(const std::string& exe, const std::vector<std::string>& argv, const std::string& dir);

// ---- Database choice ----

Error applyInstallDatabaseChoice(Config* cfg, const http::Request& r);
Error applyInstallDatabaseChoiceJSON(Config* cfg, std::string_view kind, std::string_view host,
                                     std::string_view port, std::string_view user, std::string_view password,
                                     std::string_view database);
// Creates the SQLite folder, opens the database as the live handle and runs
// "SELECT 1".
Error probeInstallDatabase(Config* cfg);
Error ensureInstallDataDir(Config* cfg);
// ("MySQL", database name) or ("SQLite", file path).
std::pair<std::string, std::string> installDatabaseLabel(const Config& cfg);
// The choice named no database ("invalid argument").
bool IsInvalidDatabaseChoice(const Error& err);
// Serialises the install with the database-choice endpoints, which replace
// the live handle and config.json.
std::mutex& InstallMutex();
// Answers 200 {"success": false, "message": "already installed"} and
// returns true when the site is installed.
bool rejectInstallMutationIfInstalled(http::Response& w);

// ---- The install ----

struct InstallAdminFields {
  std::string username;  // trimmed
  std::string password;  // as sent
  std::string email;     // trimmed
  std::string site_name;
  std::string site_url;
};
InstallAdminFields readInstallAdminFields(const http::Request& r);
// "scheme://host/path/" of an http or https address, else "".
std::string NormalizeInstallSiteURL(std::string_view text);
// The given address, else the request's own scheme and host (never Origin or Referer).
std::string ResolveInstallSiteURL(const http::Request& r, std::string_view text);
// "<product name> (<product code>) installed!\n"
std::string installLockBody();

#ifdef LUMERET_TEST_HOOKS
// Forgets the cached bundles. Tests only.
void ResetInstallBundlesForTest();
// Replaces what ScheduleInstallSelfRestart does (nullptr: the real
// relaunch), so an install inside a test process does not end it. Tests only.
void SetInstallRestartHookForTest(bool (*hook)());
#endif

}  // namespace lm
