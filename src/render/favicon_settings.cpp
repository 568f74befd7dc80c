// The favicon's recorded settings and its link in the page head.
#include <fmt/printf.h>

#include "config/config.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/content_generation.h"
#include "core/timeutil.h"
#include "render/favicon.h"

namespace lm {

namespace {

// A missing configuration or a negative value counts as 0, which FaviconPublicHref takes as no
// revision.
int64_t RecordedRevision(const ConfigPtr& cfg) {
  if (!cfg) return 0;
  return cfg->app.favicon_revision < 0 ? 0 : cfg->app.favicon_revision;
}

// Fills a translated format; a text that does not take the values is shown
// as it is.
template <typename... A>
std::string Fill(const std::string& format, A... args) {
  try {
    // Translations are known only at run time, so a placeholder that does not fit the arguments
    // shows up here as an exception.
    return fmt::sprintf(format, args...);
  } catch (const std::exception&) {
    return format;
  }
}

}  // namespace

std::string EffectiveFaviconURL() {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return "";
  // The stored value is checked again on reading, so an unusable one counts as no favicon.
  std::string name = faviconWebName(cfg->app.favicon_url);
  return name.empty() ? "" : "/cache/favicon/" + name;
}

std::string FaviconPublicHref() {
  int64_t rev = RecordedRevision(GetConfig());
  // The path stays the same when the icon changes, so the query is what makes browsers fetch it
  // anew.
  return rev > 0 ? "/favicon.ico?v=" + std::to_string(rev) : "/favicon.ico";
}

FaviconHead FaviconHrefForHTML() {
  FaviconHead h{FaviconPublicHref(), "image/x-icon"};
  std::string url = EffectiveFaviconURL();
  // The type follows the stored file, even though the link itself ends in ".ico".
  if (!url.empty()) h.type = FaviconMIMEForPath(url);
  return h;
}

int64_t NextFaviconRevision() {
  int64_t now = timeutil::NowUnix();
  int64_t rev = RecordedRevision(GetConfig());
  // The result is greater than the recorded revision even if the clock went back: 100 recorded at
  // time 90 gives 101, at time 150 gives 150.
  return rev < now ? now : rev + 1;
}

Error SaveFaviconSettings(std::string_view ref, int64_t revision) {
  // Lives until the function returns, so its exit action follows the update, also when that fails.
  BumpContentGenerationOnExit bump;
  std::string name = faviconWebName(ref);
  std::string url = name.empty() ? "" : "/cache/favicon/" + name;
  return UpdateSiteSettings([&](Config& c) {
    c.app.favicon_url = url;
    c.app.favicon_revision = revision;
    return Error();
  });
}

// Codes must match those of ValidateFaviconImage; "decode" takes the last line. Size texts receive
// the limit twice, then width and height.
std::string FaviconErrorMessage(std::string_view lang, const std::optional<FaviconError>& err) {
  if (!err) return TLang(lang, "admin.favicon.err_format");
  const std::string& code = err->Code;
  if (code == "svg") return TLang(lang, "admin.favicon.err_svg");
  if (code == "empty") return TLang(lang, "admin.favicon.err_empty");
  if (code == "format") return TLang(lang, "admin.favicon.err_format");
  if (code == "too_large") return Fill(TLang(lang, "admin.favicon.err_too_large"), int(kFaviconMaxBytes / 1024));
  if (code == "too_small")
    return Fill(TLang(lang, "admin.favicon.err_too_small"), kFaviconMinSide, kFaviconMinSide, err->Width, err->Height);
  if (code == "too_large_dim")
    return Fill(TLang(lang, "admin.favicon.err_too_large_dim"), kFaviconMaxSide, kFaviconMaxSide, err->Width, err->Height);
  return TLang(lang, "admin.favicon.err_decode");
}

}  // namespace lm
