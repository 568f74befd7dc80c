#include "render/templates.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/message.h"
#include "http/request_context.h"
#include "http/request_lang.h"
#include "render/template_funcs.h"
#include "render/themes.h"
#include "tmpl/tmpl.h"

namespace lm {

namespace {

// The loaded set. Renders take the reference under the read lock and run
// on it outside; a reload builds the new set first and swaps it in.
struct TemplateStore {
  std::shared_mutex mu;  // guards set and base_folder
  std::shared_ptr<const tmpl::Set> set;
  std::string base_folder;
};
TemplateStore g_templates;

std::shared_ptr<const tmpl::Set> CurrentSet() {
  std::shared_lock lock(g_templates.mu);
  return g_templates.set;
}

void Render(http::Response& w, std::string_view name, const Json& data, const std::string& lang, int status) {
  auto set = CurrentSet();
  if (!set) {
    http::WriteText(w, 500, "templates not loaded");
    return;
  }
  tmpl::FuncMap funcs = RenderTemplateFuncs(lang);
  w.header.Set("Content-Type", "text/html; charset=utf-8");
  if (status > 0) w.WriteHeader(status);
  // Pages of one template come out at about one size: the body is
  // reserved at the last one's (per thread), so it is not copied as it
  // grows. The names are the code's own.
  w.Flatten();
  thread_local std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> last_size;
  auto last = last_size.find(name);
  if (last != last_size.end()) w.body.reserve(w.body.size() + last->second + last->second / 8);
  const size_t before = w.body.size();
  // Straight into the body. An execution error leaves the page as far as
  // it got, under the status already chosen.
  set->Execute(name, data, &funcs, w.body);
  const size_t made = w.body.size() >= before ? w.body.size() - before : 0;
  if (last != last_size.end()) {
    last->second = made;
  } else {
    last_size.emplace(std::string(name), made);
  }
  w.WriteHeader(200);
}

void PrepareForRequest(http::Response& w, const http::Request& r, TemplateData& td) {
  if (td.Lang.empty()) td.Lang = http::Context(r).lang;
  ensureHTMLLangTag(td);
  ApplyLangQueryCookie(w, r);
  if (!td.LangSwitcherShow) AttachLangSwitcher(&r, td);
}

}  // namespace

std::vector<std::string> collectHTMLFiles(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) {
    std::string folder = Trim(f);
    if (folder.empty()) continue;
    auto entries = fs::ListDir(folder);
    if (entries.err) continue;
    for (const auto& e : entries.value) {
      if (!EndsWith(e.name, ".html")) continue;
      std::string p = path::Join(folder, e.name);
      if (fs::IsDir(p)) continue;
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

namespace {

// The admin templates with those of one theme package; none when no file
// is found at all.
Result<std::shared_ptr<const tmpl::Set>> BuildSet(const std::string& theme) {
  std::string base;
  {
    std::shared_lock lock(g_templates.mu);
    base = g_templates.base_folder;
  }
  std::vector<std::string> files = collectHTMLFiles({AdminTemplateDir(), ThemeDiskPath(theme)});
  if (files.empty() && !base.empty()) files = collectHTMLFiles({base, path::Join(base, "admin")});
  std::shared_ptr<const tmpl::Set> set;
  if (!files.empty()) {
    if (tmpl::Error e = tmpl::Set::ParseFiles(files, BaseTemplateFuncs(), &set)) return Error(e.message());
  }
  return set;
}

// Makes the set the one every render uses; the theme it was built for is
// loaded from now on.
void InstallSet(std::shared_ptr<const tmpl::Set> set) {
  {
    std::unique_lock lock(g_templates.mu);
    g_templates.set = std::move(set);
  }
  SetUnloadedFrontendTheme(std::nullopt);
  BumpContentGeneration();
}

}  // namespace

Error ReloadTemplates() {
  auto built = BuildSet(ResolveFrontendThemeID(ConfiguredFrontendThemeID()));
  if (!built.ok()) return built.err;
  InstallSet(std::move(built.value));
  return Error();
}

Error InitTemplates(std::string_view base_folder) {
  {
    std::unique_lock lock(g_templates.mu);
    g_templates.base_folder = Trim(base_folder);
  }
  Error err = ReloadTemplates();
  const std::string theme = ResolveFrontendThemeID(ConfiguredFrontendThemeID());
  if (!err || theme == "default") return err;
  // A configured theme that does not load must not take every page down:
  // the site shows "default" until the theme is mended or changed.
  auto fallback = BuildSet("default");
  if (!fallback.ok()) return err;
  InstallSet(std::move(fallback.value));
  SetUnloadedFrontendTheme(UnloadedTheme{theme, err.message()});
  Logf("[templates] theme \"{}\" does not load, the site shows \"default\" instead: {}", theme, err.message());
  return Error();
}

void InitTemplatesOrLog(std::string_view base_folder) {
  if (Error e = InitTemplates(base_folder)) Logf("init templates: {}", e.message());
}

bool TemplatesLoaded() { return CurrentSet() != nullptr; }

bool HasTemplate(std::string_view name) {
  auto set = CurrentSet();
  return set && set->Has(name);
}

std::string langFromData(const TemplateData* data) {
  if (data && !data->Lang.empty()) return data->Lang;
  return GetI18n().DefaultLang();
}

void RenderTemplate(http::Response& w, std::string_view name, const TemplateData& data) {
  Render(w, name, data.ToJson(), langFromData(&data), 0);
}

void RenderTemplate(http::Response& w, std::string_view name, const Json& data) {
  Render(w, name, data, langFromData(nullptr), 0);
}

void RenderTemplateWithStatus(http::Response& w, std::string_view name, const TemplateData& data, int status) {
  Render(w, name, data.ToJson(), langFromData(&data), status);
}

void RenderTemplateR(http::Response& w, const http::Request& r, std::string_view name, TemplateData data) {
  PrepareForRequest(w, r, data);
  std::string lang = langFromData(&data);
  Render(w, name, std::move(data).ToJson(), lang, 0);
}

void RenderTemplateRWithStatus(http::Response& w, const http::Request& r, std::string_view name, int status,
                               TemplateData data) {
  PrepareForRequest(w, r, data);
  std::string lang = langFromData(&data);
  Render(w, name, std::move(data).ToJson(), lang, status);
}

AppliedAppearance ApplyFrontendAppearance(std::string_view theme_in, std::string_view color_in,
                                          std::string_view cover_in) {
  AppliedAppearance out;
  std::string theme = ResolveFrontendThemeID(theme_in);
  std::string color = ResolveThemeColorID(theme, color_in);
  std::string cover = ResolveCoverStyleID(theme, cover_in);
  // Loaded before it is saved: a theme that does not load is never the
  // saved choice, which would fail every page at the next start.
  auto built = BuildSet(theme);
  if (!built.ok()) {
    out.theme_not_loaded = theme;
    out.err = built.err;
    return out;
  }
  if (Error e = UpdateFrontendAppearance(theme, color, cover)) {
    out.err = e;
    return out;
  }
  InstallSet(std::move(built.value));
  out.theme = theme;
  out.color = color;
  out.cover_style = cover;
  return out;
}

}  // namespace lm
