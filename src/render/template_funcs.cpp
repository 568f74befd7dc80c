/*
 * Builds the function maps that templates call for translation, masking, JSON output and marking
 * text as trusted. Common holds what both maps share; the base map adds dict and default-language
 * lookups, and the render map adds lookups bound to one language. Every function has the same
 * form: it checks its argument count, writes its result into r and returns an empty error on
 * success. Arguments arrive as JSON values, and Text or privacyString turns them into strings
 * first.
 */
#include "render/template_funcs.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>

#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "core/strings.h"
#include "render/assets.h"
#include "render/palette.h"
#include "render/privacy.h"

namespace lm {

namespace {

using Args = std::vector<Json>;

// An empty error means the count is right, so callers return early only when it tests true. T with
// two arguments reports "T: wrong number of arguments: want 1, got 2".
tmpl::Error WantArgs(const Args& a, size_t n, const char* name) {
  if (a.size() == n) return tmpl::Error();
  return tmpl::Error(std::string(name) + ": wrong number of arguments: want " + std::to_string(n) + ", got " +
                     std::to_string(a.size()));
}

std::string Text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return privacyString(v);
}

// Keys in ascending order at every level; trusted values as their text.
Json Canonical(const Json& in) {
  const Json& v = tmpl::Lent(in);
  // Tested before the type branches, so a trusted value becomes plain text whatever its JSON type
  // is.
  if (tmpl::IsTrusted(v)) return tmpl::TrustedText(v);
  if (v.is_object()) {
    // Holds pointers to avoid copying the items; they stay valid because the input outlives this
    // call.
    std::map<std::string, const Json*> sorted;
    for (const auto& [k, item] : v.items()) sorted[k] = &item;
    Json out = Json::object();
    for (const auto& [k, item] : sorted) out[k] = Canonical(*item);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Canonical(item));
    return out;
  }
  // Binary values have no JSON text form, so null takes their place.
  if (v.is_binary()) return nullptr;
  return v;
}

tmpl::Func TFunc(std::string lang) {
  return [lang = std::move(lang)](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 1, "T")) return e;
    std::string key = Text(a[0]);
    // The site name comes from the brand settings, not from a language pack, in both versions of
    // T.
    if (key == "site_name") {
      r = AppSiteName();
    } else {
      // An empty lang is resolved on each call, so a changed default language takes effect without
      // parsing the templates again.
      r = TLang(lang.empty() ? GetI18n().DefaultLang() : lang, key);
    }
    return tmpl::Error();
  };
}

// T of one render: the language's packs are taken once, not per call.
tmpl::Func TFuncFor(std::shared_ptr<const Translator> t) {
  return [t = std::move(t)](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 1, "T")) return e;
    // Owns the converted text when the argument is not a string, since key is only a view. It must
    // be declared before key and live as long; string arguments are read in place without a copy.
    std::string other;
    std::string_view key = a[0].is_string() ? std::string_view(a[0].get_ref<const std::string&>())
                                            : std::string_view(other = Text(a[0]));
    r = key == "site_name" ? AppSiteName() : (*t)(key);
    return tmpl::Error();
  };
}

// A count phrase: key + "_one" when the count is exactly 1 and the pack has
// that form, else key. `tr` translates one key (the key itself when missing).
template <class Translate>
tmpl::Error CountText(const Args& a, Json& r, const Translate& tr) {
  if (auto e = WantArgs(a, 2, "Tn")) return e;
  std::string key = Text(a[0]);
  // Stays empty when the count is text that is not a number; the plain key is then used.
  std::optional<int64_t> n;
  if (a[1].is_number_integer()) n = a[1].get<int64_t>();
  else if (a[1].is_number()) n = static_cast<int64_t>(a[1].get<double>());
  else n = ParseInt64(Text(a[1]));
  if (n && *n == 1) {
    std::string one = key + "_one";
    std::string text = tr(one);
    // Getting the key back means that the pack lacks the singular form. For "likes" and 1,
    // "likes_one" is tried first and "likes" is the fallback.
    if (text != one) {
      r = std::move(text);
      return tmpl::Error();
    }
  }
  r = tr(key);
  return tmpl::Error();
}

// The pointer is stored, not the text, so on_failure must outlive the function; both callers pass
// string literals.
tmpl::Func JSONFunc(const char* on_failure) {
  return [on_failure](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 1, "json")) return e;
    try {
      r = tmpl::TrustedJS(json::Compact(Canonical(a[0])));
    } catch (const std::exception&) {
      r = tmpl::TrustedJS(on_failure);
    }
    return tmpl::Error();
  };
}

// The mask is fixed at compile time; name serves only the error message.
template <std::string (*Mask)(std::string_view)>
tmpl::Func MaskFunc(const char* name) {
  return [name](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 1, name)) return e;
    r = Mask(privacyString(a[0]));
    return tmpl::Error();
  };
}

// Everything but T and json, which differ between the two maps.
tmpl::FuncMap Common() {
  tmpl::FuncMap m;
  m["safeHTML"] = [](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 1, "safeHTML")) return e;
    // Marking is not checking or escaping: the text passes through unchanged, so a template may
    // use this only on HTML that was prepared beforehand. The same holds for safeCSS.
    r = tmpl::TrustedHTML(Text(a[0]));
    return tmpl::Error();
  };
  m["safeCSS"] = [](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 1, "safeCSS")) return e;
    r = tmpl::TrustedCSS(Text(a[0]));
    return tmpl::Error();
  };
  m["isHexColor"] = [](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 1, "isHexColor")) return e;
    r = IsHexThemeColor(Text(a[0]));
    return tmpl::Error();
  };
  m["asset"] = [](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 1, "asset")) return e;
    r = AssetURL(Text(a[0]));
    return tmpl::Error();
  };
  m["privacy"] = [](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 2, "privacy")) return e;
    // The markup can be marked trusted because PrivacyHTML escapes both the kind and the value
    // itself.
    r = tmpl::TrustedHTML(PrivacyHTML(Text(a[0]), privacyString(a[1])));
    return tmpl::Error();
  };
  m["maskUsername"] = MaskFunc<MaskUsername>("maskUsername");
  m["maskEmail"] = MaskFunc<MaskEmail>("maskEmail");
  m["maskText"] = MaskFunc<MaskText>("maskText");
  m["maskURL"] = MaskFunc<MaskDisplayURL>("maskURL");
  m["maskIP"] = MaskFunc<MaskIP>("maskIP");
  m["imGuideURL"] = [](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 0, "imGuideURL")) return e;
    r = IMConfigGuideURL();
    return tmpl::Error();
  };
  m["imGuideLabel"] = [](const Args& a, Json& r) {
    if (auto e = WantArgs(a, 0, "imGuideLabel")) return e;
    r = IMConfigGuideLabel();
    return tmpl::Error();
  };
  return m;
}

}  // namespace

std::string privacyString(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (tmpl::IsTrusted(v)) return tmpl::TrustedText(v);
  // Numbers, booleans, lists and objects end here: 42 becomes "42".
  return Trim(json::Compact(v));
}

tmpl::FuncMap BaseTemplateFuncs() {
  tmpl::FuncMap m = Common();
  m["T"] = TFunc("");
  m["Tn"] = [](const Args& a, Json& r) {
    return CountText(a, r, [](const std::string& key) { return TLang(GetI18n().DefaultLang(), key); });
  };
  m["json"] = JSONFunc("null");
  m["dict"] = [](const Args& a, Json& r) {
    std::map<std::string, Json> pairs;
    // Arguments are taken in pairs. A last one without a partner is dropped, a pair whose key is
    // not a string is skipped, and a repeated key keeps its later value: "a" 1 "b" 2 "a" 3 gives a
    // = 3, b = 2.
    for (size_t i = 0; i + 1 < a.size(); i += 2)
      if (a[i].is_string()) pairs[a[i].get<std::string>()] = a[i + 1];
    r = Json::object();
    for (auto& [k, v] : pairs) r[k] = std::move(v);
    return tmpl::Error();
  };
  return m;
}

tmpl::FuncMap RenderTemplateFuncs(std::string_view lang) {
  tmpl::FuncMap m = Common();
  I18n& i18n = GetI18n();
  // Shared by T and Tn, whose functions keep it alive for as long as the map or a copy of them
  // exists.
  auto t = std::make_shared<const Translator>(i18n.TranslatorFor(lang.empty() ? i18n.DefaultLang() : lang));
  m["T"] = TFuncFor(t);
  m["Tn"] = [t](const Args& a, Json& r) { return CountText(a, r, [&](const std::string& key) { return (*t)(key); }); };
  m["json"] = JSONFunc("");
  return m;
}

}  // namespace lm
