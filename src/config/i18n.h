// Language packs and translation.
//
// A pack is a folder "<pack folder>/<code>" holding "common.json"; every
// *.json file below it (any depth) is an object of key -> text. The one
// translation object loads packs on first use and keeps them.
//
// Language codes that come from outside (the "lang" query parameter, a
// cookie, a setting) are accepted only when they are plain codes: letters
// and digits, with single "-" or "_" between them, at most 32 characters.
// Anything else names no pack, so no outside text becomes a path.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lm {

// Canonical code: trimmed, lower case, "_" -> "-"; "cn", "zh", "zh-hans"
// -> "zh-cn"; "en-gb", "en-us" -> "en"; empty -> "zh-cn".
std::string normalizeLang(std::string_view code);
inline std::string NormalizeLangFolder(std::string_view code) { return normalizeLang(code); }
// The plain-code test above (on the trimmed text).
bool IsPlainLangCode(std::string_view code);
// "en", "zh-CN", "pt-BR"; other codes unchanged.
std::string HTMLLangAttr(std::string_view code);

// Hash for string keys looked up by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The packs one language translates from, in fallback order, taken under
// the lock once: lookups on it take no lock. A loaded pack never changes.
class Translator {
 public:
  // The same text I18n::Translate gives for the language it was made for.
  std::string operator()(std::string_view key) const;

 private:
  friend class I18n;
  using Pack = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
  std::vector<std::shared_ptr<const Pack>> packs_;
};

class I18n {
 public:
  I18n(std::string lang_dir, std::string default_lang);

  // Loads one pack (nothing when loaded); a missing pack other than the
  // default loads the default instead.
  Error LoadLanguage(std::string_view code);
  std::string DefaultLang() const;
  // Sets and loads the default language (a load error is ignored).
  void SetDefaultLang(std::string_view code);
  // The key's text in the language, else the default language, else
  // "zh-cn", else the key; empty texts count as missing. Loads nothing.
  std::string Translate(std::string_view lang, std::string_view key) const;
  std::string T(std::string_view key) const { return Translate(DefaultLang(), key); }
  // A lock-free translator for the language (for a page's many lookups).
  Translator TranslatorFor(std::string_view lang) const;
  const std::string& LangDir() const { return lang_dir_; }
  bool AllowSwitch() const;
  void SetAllowSwitch(bool allow);

 private:
  using Pack = Translator::Pack;
  Error LoadLocked(const std::string& code);
  // Calls f with each loaded pack of l's fallback chain (l, the default
  // language, "zh-cn"; no pack twice) until f returns true. Needs mu_.
  template <class F>
  void EachFallbackPackLocked(const std::string& l, F&& f) const;

  const std::string lang_dir_;  // fixed at creation, read without the lock
  mutable std::shared_mutex mu_;  // guards the members below
  std::string default_lang_;
  bool allow_switch_ = false;
  std::unordered_map<std::string, std::shared_ptr<const Pack>> packs_;
};

// The first call of either creates the one object (empty folder:
// "./language"; empty or invalid language: GetDefaultLocale()); later calls
// return it and ignore their arguments.
I18n& InitI18n(std::string_view lang_dir, std::string_view default_lang);
I18n& GetI18n();
// The object's pack folder, "./language" before it exists (never creates it).
std::string I18nRoot();
std::string TLang(std::string_view lang, std::string_view key);
void SetLanguageSwitchAllowed(bool allow);
bool IsLanguageSwitchAllowed();

// Packs on disk (an empty folder means "./language").
bool LanguagePackExists(std::string_view lang_dir, std::string_view code);
std::vector<std::string> ListLanguagePacks(std::string_view lang_dir);
std::string LanguagePackNativeName(std::string_view code);
std::string LangPackFlagIconURL(std::string_view code);

struct LanguagePackInfo {
  std::string code;
  std::string native_name;
  std::string flag_icon_url;
  bool active = false;
  Json ToJson() const;  // {"code", "native_name", "flag_icon_url", "active"}
};
std::vector<LanguagePackInfo> ListLanguagePackInfos(std::string_view lang_dir, std::string_view current);

// Names of the language cookies.

constexpr const char* kLangCookie = "lm_lang";
constexpr const char* kAdminLangCookie = "lm_admin_lang";

// Makes an existing pack the default language (in memory); an empty code
// answers the current default; "language pack not found: %s" otherwise.
Result<std::string> ApplySiteLanguage(std::string_view lang_dir, std::string_view code);

// The translated message of a password policy error (core/password.h),
// or the error's own text.
std::string PasswordValidationMessage(std::string_view lang, const Error& err);

#ifdef LUMERET_TEST_HOOKS
// Drops the process-wide object so the next call creates a new one (the old
// one stays allocated for references still held). Tests only.
void ResetI18nForTest();
#endif

}  // namespace lm
