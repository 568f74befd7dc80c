// The member tables of config.json and the settings files: one row per
// member (its key, its field, its built-in default, when a save writes it),
// and the one reader, writer and filler that walk them. Adding a setting is
// its field in the block's struct and its row in config_fields.cpp. Shared
// by the configuration's own files; not for other subsystems.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/project_settings.h"
#include "config/site_settings.h"
#include "core/error.h"
#include "core/json.h"

namespace lm::codec {

inline constexpr const char* kDefaultDescription = "Multi-project developer changelog portal";
inline constexpr const char* kIPGeoV4 = "data/ip2region/ip2region_v4.xdb";
inline constexpr const char* kIPGeoV6 = "data/ip2region/ip2region_v6.xdb";

// Reads members of one object into fields: names match ignoring letter
// case, absent and null members leave the field alone, maps are merged key
// by key. A member of the wrong type keeps its field, is noted with its
// whole path ("database.mysql.port"), and the reading goes on.
class Reader {
 public:
  Reader(const Json& obj, Error* err) : obj_(obj), err_(err) {}

  void Read(const char* key, std::string& out);
  void Read(const char* key, int64_t& out);
  void Read(const char* key, double& out);
  void Read(const char* key, bool& out);
  void Read(const char* key, std::vector<std::string>& out);
  void Read(const char* key, std::optional<bool>& out);  // null unsets it
  void Read(const char* key, std::map<std::string, std::string>& out);
  void Read(const char* key, std::map<std::string, bool>& out);

  // An object member handed to `f` as a reader of its own; absent and null
  // members are skipped.
  void Obj(const char* key, const std::function<void(Reader&)>& f);
  // An object member that may be absent: null calls `unset`, an object
  // calls `f`.
  void OptObj(const char* key, const std::function<void()>& unset, const std::function<void(Reader&)>& f);
  // Each object of an array member.
  void ObjList(const char* key, const std::function<void(Reader&)>& f);
  // Each object value of an object member, with its key.
  void ObjMap(const char* key, const std::function<void(const std::string&, Reader&)>& f);

  const Json& object() const { return obj_; }
  void Fail(const char* key, const char* want);

 private:
  const Json* Member(const char* key, const char* want);
  template <typename T>
  void Get(const char* key, T& out, bool (*get)(const Json&, std::string_view, T*, Error*), const char* want);

  const Json& obj_;
  Error* err_;
};

// When a save writes a member.
enum class Written {
  kAlways,        // an unset optional flag is written as null
  kIfSet,         // left out when empty, 0, false or absent
  kIfNotDefault,  // left out while it holds the row's default
  kNever,         // read only: older files hold it, a save leaves it out
};

// A row's built-in default: a value, or a function for one that depends on
// the brand or the machine.
template <typename T>
struct Default {
  std::function<T()> make = [] { return T{}; };
  Default() = default;
  template <typename V>
    requires std::convertible_to<V, T>
  Default(V v) : make([value = T(std::move(v))] { return value; }) {}
  Default(T (*f)()) : make(f) {}
};

template <typename B>
struct Field {
  const char* key;
  std::function<void(Reader&, B&)> read;
  std::function<void(Json&, const B&)> write;  // adds the member unless its rule leaves it out
  std::function<void(B&)> fill;                // sets the default
};
template <typename B>
using Table = std::vector<Field<B>>;

template <typename B>
void ReadFields(const Table<B>& table, Reader& r, B& b) {
  for (const Field<B>& f : table) f.read(r, b);
}
template <typename B>
Json WriteFields(const Table<B>& table, const B& b) {
  Json o = Json::object();
  for (const Field<B>& f : table) f.write(o, b);
  return o;
}
template <typename B>
void FillFields(const Table<B>& table, B& b) {
  for (const Field<B>& f : table) f.fill(b);
}

// A block holding every built-in default of its table.
template <typename B>
B Defaults(const Table<B>& table) {
  B b{};
  FillFields(table, b);
  return b;
}

template <typename T>
Json ToJson(const T& v) {
  if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return v ? Json(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  } else {
    return Json(v);  // maps: an object in ascending key order
  }
}

// One member of a block.
template <typename B, typename T>
Field<B> Member(const char* key, T B::*m, std::type_identity_t<Default<T>> def = {},
                Written when = Written::kAlways) {
  return {key, [key, m](Reader& r, B& b) { r.Read(key, b.*m); },
          [key, m, def, when](Json& o, const B& b) {
            const T& v = b.*m;
            if (when == Written::kNever) return;
            if (when == Written::kIfSet && v == T{}) return;
            if (when == Written::kIfNotDefault && v == def.make()) return;
            o[key] = ToJson(v);
          },
          [m, def](B& b) { b.*m = def.make(); }};
}
template <typename B, typename T>
Field<B> Member(const char* key, T B::*m, Written when) {
  return Member(key, m, Default<T>{}, when);
}

// A block inside a block, read, filled and written by its own table (or
// written by `written`, a table of some of its rows).
template <typename B, typename S>
Field<B> Block(const char* key, S B::*m, const Table<S>& table, const Table<S>& written) {
  return {key, [key, m, &table](Reader& r, B& b) { r.Obj(key, [&](Reader& in) { ReadFields(table, in, b.*m); }); },
          [key, m, &written](Json& o, const B& b) { o[key] = WriteFields(written, b.*m); },
          [m, &table](B& b) { FillFields(table, b.*m); }};
}
template <typename B, typename S>
Field<B> Block(const char* key, S B::*m, const Table<S>& table, Written when = Written::kAlways) {
  Field<B> f = Block(key, m, table, table);
  if (when == Written::kNever) f.write = [](Json&, const B&) {};
  return f;
}

// A block that may be absent (absent by default, left out while absent):
// null removes it, an object creates it when needed and is read over it.
template <typename B, typename S>
Field<B> OptionalBlock(const char* key, std::optional<S> B::*m, const Table<S>& table) {
  return {key,
          [key, m, &table](Reader& r, B& b) {
            r.OptObj(
                key, [&] { (b.*m).reset(); },
                [&](Reader& in) {
                  if (!(b.*m)) (b.*m).emplace();
                  ReadFields(table, in, *(b.*m));
                });
          },
          [key, m, &table](Json& o, const B& b) {
            if (b.*m) o[key] = WriteFields(table, *(b.*m));
          },
          [m](B& b) { (b.*m).reset(); }};
}

// The rows of `table` named in `keys`, in table order.
template <typename B>
Table<B> Only(const Table<B>& table, std::initializer_list<std::string_view> keys) {
  Table<B> out;
  for (const Field<B>& f : table)
    for (std::string_view k : keys)
      if (f.key == k) out.push_back(f);
  return out;
}

// ---- The tables (config_fields.cpp) ----

const Table<ServerConfig>& ServerFields();
const Table<DatabaseConfig>& DatabaseFields();
// The flat members of the database block that only older files hold (the
// last rows of DatabaseFields).
const Table<DatabaseConfig>& LegacyDatabaseFields();
const Table<TokenConfig>& TokenFields();
const Table<AppConfig>& AppFields();
const Table<AdminConfig>& AdminFields();
const Table<DocumentConfig>& DocumentFields();
const Table<TemplateConfig>& TemplateFields();
const Table<LanguageConfig>& LanguageFields();
const Table<RankWeights>& RankWeightFields();
const Table<EngageConfig>& EngageFields();
const Table<ShareConfig>& ShareFields();
const Table<ReindexScheduleConfig>& ReindexScheduleFields();
const Table<IPGeoConfig>& IPGeoFields();
const Table<OAuth2Config>& OAuth2Fields();
const Table<ClientLimitsConfig>& ClientLimitsFields();
const Table<TopNavLink>& TopNavLinkFields();
const Table<ProjectOverride>& ProjectFields();
// config.json: every block is read (older files hold the site-level ones);
// a save writes the deployment blocks, of the document block its root.
const Table<Config>& ConfigFields();
const Table<SiteSettings>& SiteSettingsFields();

}  // namespace lm::codec
