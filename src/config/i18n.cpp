/*
 * Loads folders of JSON texts into packs held in memory and looks keys up in them along a chain of
 * fallback languages. InitI18n builds one shared object, and the free functions reach it through
 * GetI18n. A language has to go through LoadLanguage before Translate or TranslatorFor can find
 * its texts, since lookups never read the disk. One reader/writer lock guards the packs, the
 * default language and the switch flag, and changes to the last two bump the content generation.
 * The functions at the end look at the pack folders themselves, whether or not a pack is loaded.
 */
#include "config/i18n.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "config/brand.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/password.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/url.h"

namespace lm {

namespace {

bool AlnumASCII(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Loading and listing both resolve the folder here, so a blank setting sends them to the same
// place.
std::string PackFolder(std::string_view dir) {
  std::string d = Trim(dir);
  return d.empty() ? "./language" : d;
}

// This file marks a folder as a pack for the listing and existence checks. LoadLocked does not ask
// for it: there a folder with at least one text is enough.
bool HoldsCommonJSON(const std::string& dir, const std::string& code) {
  return fs::IsFile(path::Join(dir, code, "common.json"));
}

// One pack file: an object whose members are all texts.
Error ReadPackFile(const std::string& file, std::vector<std::pair<std::string, std::string>>* out) {
  auto bytes = fs::ReadFile(file);
  if (!bytes.ok()) return bytes.err;
  auto parsed = json::Parse(bytes.value);
  if (!parsed.ok()) return Error::Wrap("parse " + file, parsed.err);
  if (!parsed.value.is_object())
    return Error("parse " + file + ": json: cannot unmarshal " + parsed.value.type_name() + " into an object of texts");
  // One member that is not a text fails the file, and LoadLocked then gives up the whole pack.
  // Members read before it are already in out, so a caller must drop out on an error.
  for (auto it = parsed.value.begin(); it != parsed.value.end(); ++it) {
    if (!it.value().is_string())
      return Error("parse " + file + ": json: cannot unmarshal " + it.value().type_name() + " into a text (key " +
                   Quote(it.key()) + ")");
    out->emplace_back(it.key(), it.value().get<std::string>());
  }
  return Error();
}

// Files in lexical order of names within each folder, depth first.
Error WalkPack(const std::string& root, const std::string& rel, std::vector<std::string>* files) {
  std::string dir = rel.empty() ? root : path::Join(root, rel);
  auto entries = fs::ListDir(dir);
  if (!entries.ok()) return entries.err;
  for (const auto& e : entries.value) {
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    // Linked folders are not entered, so a link that points back up the tree cannot make the walk
    // endless.
    if (e.is_dir && !e.is_symlink) {
      if (Error err = WalkPack(root, child, files)) return err;
    } else if (EndsWith(ToLowerASCII(e.name), ".json")) {
      files->push_back(child);
    }
  }
  return Error();
}

std::mutex g_create_mu;             // serialises creation of the object
std::atomic<I18n*> g_i18n{nullptr};  // the process-wide object, never freed

}  // namespace

// Changes the spelling but checks nothing: " PT_br " becomes "pt-br", while "../x" comes back as
// it is. Test the result with IsPlainLangCode before it becomes part of a path.
std::string normalizeLang(std::string_view code) {
  std::string c = ReplaceAll(ToLowerASCII(Trim(code)), "_", "-");
  if (c.empty() || c == "cn" || c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-cn";
  if (c == "en" || c == "en-gb" || c == "en-us") return "en";
  return c;
}

// Judges the trimmed text, so a caller that builds a path must trim too. "pt-BR" passes; "-en",
// "en-" and "a--b" fail.
bool IsPlainLangCode(std::string_view raw) {
  std::string_view c = TrimView(raw);
  if (c.empty() || c.size() > 32) return false;
  bool prev_sep = true;  // no separator first
  for (char ch : c) {
    if (AlnumASCII(ch)) {
      prev_sep = false;
    } else if (ch == '-' || ch == '_') {
      if (prev_sep) return false;
      prev_sep = true;
    } else {
      return false;
    }
  }
  // Still true here when the code ends in a separator.
  return !prev_sep;
}

std::string HTMLLangAttr(std::string_view code) {
  std::string n = normalizeLang(code);
  if (n == "en") return "en";
  if (n == "zh-cn") return "zh-CN";
  // Only a code of exactly two parts gets an upper-case end: "pt_br" becomes "pt-br", then
  // "pt-BR". With one part or three, the lower-case form is returned.
  std::vector<std::string> parts = Split(n, "-");
  if (parts.size() == 2) return parts[0] + "-" + ToUpperASCII(parts[1]);
  return n;
}

// ---- I18n ----

I18n::I18n(std::string lang_dir, std::string default_lang)
    : lang_dir_(std::move(lang_dir)), default_lang_(std::move(default_lang)) {}

Error I18n::LoadLanguage(std::string_view code) {
  std::string c = normalizeLang(code);
  {
    // Every request asks for its pack: a loaded one needs no write lock.
    std::shared_lock read(mu_);
    if (packs_.count(c)) return Error();
  }
  // Another thread may have loaded the pack between the two locks, so LoadLocked looks it up
  // again.
  std::unique_lock lock(mu_);
  return LoadLocked(c);
}

// Needs the write lock. Success may mean that the default was loaded instead of code. The fallback
// goes one level deep at most, because the inner call has code equal to default_lang_ and so ends
// in an error instead of another call.
Error I18n::LoadLocked(const std::string& code) {
  if (packs_.count(code)) return Error();
  std::string dir = path::Join(PackFolder(lang_dir_), code);
  // The plain-code test comes first, so a code that fails it never reaches the file system.
  if (!IsPlainLangCode(code) || !fs::IsDir(dir)) {
    if (code != default_lang_ && !default_lang_.empty()) return LoadLocked(default_lang_);
    if (!IsPlainLangCode(code)) return Error("invalid language code " + Quote(code));
    return Error("language dir missing: " + dir);
  }
  std::vector<std::string> files;
  // The pack enters packs_ only after every file has been read, so an error on the way leaves the
  // loaded packs as they were.
  if (Error err = WalkPack(dir, "", &files)) return err;
  auto pack = std::make_shared<Pack>();
  std::map<std::string, std::string> origin;  // key -> file it came from
  for (const auto& rel : files) {
    std::vector<std::pair<std::string, std::string>> items;
    if (Error err = ReadPackFile(path::Join(dir, rel), &items)) return err;
    for (auto& [k, v] : items) {
      // origin serves only to name both files in the log. When a.json and b.json hold the same
      // key, b.json is walked later and its text stays.
      auto it = origin.find(k);
      if (it != origin.end() && it->second != rel)
        Logf("[i18n] duplicate key {} in {} (also {}); later file wins", Quote(k), rel, it->second);
      origin[k] = rel;
      (*pack)[k] = std::move(v);
    }
  }
  if (pack->empty()) return Error("empty language pack: " + code);
  Logf("[i18n] loaded {} ({} keys)", code, pack->size());
  packs_[code] = std::move(pack);
  return Error();
}

std::string I18n::DefaultLang() const {
  std::shared_lock lock(mu_);
  return default_lang_;
}

void I18n::SetDefaultLang(std::string_view code) {
  // Declared before the lock and therefore destroyed after it, so the bump happens once the new
  // default is in place and the lock is free. It also runs when the code is refused below.
  BumpContentGenerationOnExit bump;
  std::string c = normalizeLang(code);
  if (!IsPlainLangCode(c)) return;
  std::unique_lock lock(mu_);
  // Set before loading, so that LoadLocked sees c as the default and does not fall back to the
  // previous one. The new default stays even if its pack fails to load; lookups then move on to
  // "zh-cn".
  default_lang_ = c;
  (void)LoadLocked(c);
}

namespace {

// The pack's text for key; empty texts count as missing.
template <class Pack>
const std::string* FindText(const Pack& pack, std::string_view key) {
  // The result points into the pack and is valid only while the pack is alive.
  auto it = pack.find(key);
  return it == pack.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

template <class F>
void I18n::EachFallbackPackLocked(const std::string& l, F&& f) const {
  // A code whose pack is not loaded is passed over and the chain goes on. With l "fr" and default
  // "en" the order is fr, en, zh-cn; with l "zh-cn" it is zh-cn, en.
  auto visit = [&](const std::string& code) {
    auto p = packs_.find(code);
    return p != packs_.end() && f(p->second);
  };
  static const std::string kZhCN = "zh-cn";
  if (visit(l)) return;
  if (l != default_lang_ && visit(default_lang_)) return;
  if (l != kZhCN && default_lang_ != kZhCN) visit(kZhCN);
}

std::string I18n::Translate(std::string_view lang, std::string_view key) const {
  std::string l = normalizeLang(lang);
  std::shared_lock lock(mu_);
  const std::string* text = nullptr;
  EachFallbackPackLocked(l, [&](const std::shared_ptr<const Pack>& pack) {
    text = FindText(*pack, key);
    return text != nullptr;
  });
  // The text is copied before the lock is released, so the caller holds nothing that belongs to
  // the pack.
  return text ? *text : std::string(key);
}

Translator I18n::TranslatorFor(std::string_view lang) const {
  std::string l = normalizeLang(lang);
  Translator t;
  std::shared_lock lock(mu_);
  // Answering false each time keeps the walk going, which collects the whole chain. The translator
  // shares ownership of these packs; a later change of default or a newly loaded pack does not
  // show in it.
  EachFallbackPackLocked(l, [&](const std::shared_ptr<const Pack>& pack) {
    t.packs_.push_back(pack);
    return false;
  });
  return t;
}

std::string Translator::operator()(std::string_view key) const {
  // Fallback works per key: an empty text in the first pack is looked up in the next one.
  for (const auto& pack : packs_) {
    if (const std::string* text = FindText(*pack, key)) return *text;
  }
  return std::string(key);
}

bool I18n::AllowSwitch() const {
  std::shared_lock lock(mu_);
  return allow_switch_;
}

void I18n::SetAllowSwitch(bool allow) {
  // AllowSwitch takes and releases its own read lock. It must not be called under the write lock
  // below, since std::shared_mutex cannot be locked twice by one thread.
  if (AllowSwitch() == allow) return;  // called per page: no write lock for no change
  {
    std::unique_lock lock(mu_);
    allow_switch_ = allow;
  }
  BumpContentGeneration();
}

// ---- The process-wide object ----

I18n& InitI18n(std::string_view lang_dir, std::string_view default_lang) {
  if (I18n* p = g_i18n.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_create_mu);
  // A thread that waited for the mutex finds the object made by the one before it.
  if (I18n* p = g_i18n.load(std::memory_order_acquire)) return *p;
  std::string dir = PackFolder(lang_dir);
  std::string lang = Trim(default_lang);
  // The blank test must come before normalizing, because normalizeLang turns an empty code into
  // "zh-cn" and GetDefaultLocale() would never be asked.
  lang = normalizeLang(lang.empty() ? GetDefaultLocale() : lang);
  if (!IsPlainLangCode(lang)) lang = normalizeLang(GetDefaultLocale());
  auto* obj = new I18n(dir, lang);  // lives as long as the process
  // A failed load is only logged and the object is still published; keys without a text then come
  // back as themselves.
  if (Error err = obj->LoadLanguage(lang)) Logf("[i18n] load default {}: {}", lang, err.message());
  // "zh-cn" ends each fallback chain and lookups load nothing, so it has to be loaded up front.
  if (lang != "zh-cn") (void)obj->LoadLanguage("zh-cn");
  // Published last, with release order: a thread that reads the pointer with acquire also sees the
  // packs loaded above.
  g_i18n.store(obj, std::memory_order_release);
  return *obj;
}

I18n& GetI18n() {
  if (I18n* p = g_i18n.load(std::memory_order_acquire)) return *p;
  return InitI18n("./language", GetDefaultLocale());
}

std::string I18nRoot() {
  I18n* p = g_i18n.load(std::memory_order_acquire);
  return p ? PackFolder(p->LangDir()) : "./language";
}

std::string TLang(std::string_view lang, std::string_view key) { return GetI18n().Translate(lang, key); }

void SetLanguageSwitchAllowed(bool allow) { GetI18n().SetAllowSwitch(allow); }

bool IsLanguageSwitchAllowed() { return GetI18n().AllowSwitch(); }

// An error other than these four keeps its own text.
std::string PasswordValidationMessage(std::string_view lang, const Error& err) {
  if (!err) return "";
  if (SameError(err, ErrPasswordTooShort)) return TLang(lang, "admin.password_too_short");
  if (SameError(err, ErrPasswordTooLong)) return TLang(lang, "admin.password_too_long");
  if (SameError(err, ErrPasswordWeak)) return TLang(lang, "admin.password_weak");
  if (SameError(err, ErrPasswordNul)) return TLang(lang, "admin.password_nul");
  return err.message();
}

#ifdef LUMERET_TEST_HOOKS
void ResetI18nForTest() {
  BumpContentGenerationOnExit bump;
  std::lock_guard lock(g_create_mu);
  g_i18n.store(nullptr, std::memory_order_release);
}
#endif

// ---- Packs on disk ----

bool LanguagePackExists(std::string_view lang_dir, std::string_view code) {
  std::string t = Trim(code);
  if (t.empty()) return false;
  std::string dir = PackFolder(lang_dir);
  // The code is tried as written first, then in canonical form: "EN_us" looks for a folder "EN_us"
  // and after that for "en".
  if (IsPlainLangCode(t) && HoldsCommonJSON(dir, t)) return true;
  std::string n = normalizeLang(t);
  return n != t && IsPlainLangCode(n) && HoldsCommonJSON(dir, n);
}

std::vector<std::string> ListLanguagePacks(std::string_view lang_dir) {
  std::string dir = PackFolder(lang_dir);
  auto entries = fs::ListDir(dir);
  if (!entries.ok()) return {};
  std::set<std::string> taken;
  for (const auto& e : entries.value) {
    if (!e.is_dir) continue;
    std::string name = Trim(e.name);
    if (name.empty() || name[0] == '.' || !IsPlainLangCode(name)) continue;
    if (!HoldsCommonJSON(dir, name)) continue;
    std::string n = normalizeLang(name);
    if (taken.count(n)) continue;
    // Alias folders merge into the canonical one when it is a pack too: "zh" beside "zh-cn" lists
    // only "zh-cn". Alone, "zh" is listed under its own name, so each listed code names a real
    // folder.
    if (HoldsCommonJSON(dir, n))
      taken.insert(n);
    else
      taken.insert(name);
  }
  return {taken.begin(), taken.end()};  // ascending byte order
}

// Reads the label from disk at each call, so it also works for packs that are not loaded. Any
// failure on the way falls through to the built-in names and at last to the code.
std::string LanguagePackNativeName(std::string_view code) {
  std::string n = normalizeLang(code);
  if (IsPlainLangCode(n)) {
    auto bytes = fs::ReadFile(path::Join(I18nRoot(), n, "common.json"));
    if (bytes.ok()) {
      auto parsed = json::Parse(bytes.value);
      if (parsed.ok() && parsed.value.is_object()) {
        auto it = parsed.value.find("lang.pack.label");
        if (it != parsed.value.end() && it->is_string()) {
          std::string label = Trim(it->get<std::string>());
          if (!label.empty()) return label;
        }
      }
    }
  }
  if (n == "en") return "English";
  if (n == "zh-cn") return "Chinese (Simplified)";
  return n;
}

std::string LangPackFlagIconURL(std::string_view code) {
  std::string n = normalizeLang(code);
  if (!IsPlainLangCode(n)) return "";
  std::string dir = path::Join(I18nRoot(), n);
  std::string base = "/language/" + n + "/";
  std::vector<std::string> parts = Split(n, "-");
  // For "pt-br" the order is br.svg, pt-br.svg, then the first .svg the folder lists. Only that
  // last name needs escaping, as the others consist of letters, digits and "-".
  if (parts.size() >= 2) {
    std::string stem = ToLowerASCII(parts.back());
    if (fs::IsFile(path::Join(dir, stem + ".svg"))) return base + stem + ".svg";
  }
  if (fs::IsFile(path::Join(dir, n + ".svg"))) return base + n + ".svg";
  auto entries = fs::ListDir(dir);
  if (!entries.ok()) return "";
  for (const auto& e : entries.value)
    if (!e.is_dir && ToLowerASCII(path::Ext(e.name)) == ".svg") return base + url::PathEscape(e.name);
  return "";
}

Json LanguagePackInfo::ToJson() const {
  Json o = Json::object();
  o["code"] = code;
  o["native_name"] = native_name;
  o["flag_icon_url"] = flag_icon_url;
  o["active"] = active;
  return o;
}

std::vector<LanguagePackInfo> ListLanguagePackInfos(std::string_view lang_dir, std::string_view current) {
  std::string cur = normalizeLang(current);
  std::vector<LanguagePackInfo> out;
  for (const auto& code : ListLanguagePacks(lang_dir)) {
    LanguagePackInfo info;
    info.code = code;
    info.native_name = LanguagePackNativeName(code);
    info.flag_icon_url = LangPackFlagIconURL(code);
    // Both sides are normalized, so a folder "zh" is active when the current language is "zh-cn".
    info.active = normalizeLang(code) == cur;
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::string> ApplySiteLanguage(std::string_view lang_dir, std::string_view code) {
  BumpContentGenerationOnExit bump;
  I18n& i18n = GetI18n();
  std::string t = Trim(code);
  if (t.empty()) return i18n.DefaultLang();
  // A blank folder means the one the object loads from, so the existence check and the later load
  // look in the same place.
  std::string dir = Trim(lang_dir).empty() ? PackFolder(i18n.LangDir()) : std::string(lang_dir);
  if (!LanguagePackExists(dir, t)) return Error("language pack not found: " + t);
  i18n.SetDefaultLang(normalizeLang(t));
  return i18n.DefaultLang();
}

}  // namespace lm
