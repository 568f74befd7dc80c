/*
 * Turns JSON objects into configuration records and back by walking the field tables, so one table
 * serves both directions. Decoding writes into a record the caller has already filled: absent
 * members leave its values, and a type error is noted while the remaining members are still read.
 * Nested blocks get a sub-reader that shares the parent's error slot, and the thread-local t_path
 * tracks the enclosing members for messages. The returned error is the first one found; a caller
 * that wants each of them passes a list.
 */
#include "config/config_codec.h"

#include <nlohmann/json.hpp>

#include "config/config_fields.h"

namespace lm::codec {

namespace {

// The members entered on the way to the one being read ("database",
// "mysql"), so that an error names the member by its whole path. Decoding
// runs in one thread from start to end.
thread_local std::vector<std::string> t_path;

// Ties the path entry to a C++ scope, so the path is balanced again however the callback leaves. A
// leftover entry would prefix later errors on the same thread.
struct PathScope {
  explicit PathScope(const char* key) { t_path.emplace_back(key); }
  ~PathScope() { t_path.pop_back(); }
};

// When set, every type error of the decoding is added here too.
thread_local std::vector<std::string>* t_every_error = nullptr;

// Keeps the first error in *err and notes each.
void Failed(Error* err, std::string message) {
  // Has to stay ahead of the next line, which moves the message away.
  if (t_every_error) t_every_error->push_back(message);
  // Later errors do not replace the first.
  if (err && !*err) *err = Error(std::move(message));
}

// With t_path holding "database" and "mysql", the key "port" gives "database.mysql.port"; at the
// top level the key stands alone.
std::string MemberPath(const char* key) {
  std::string out;
  for (const std::string& k : t_path) out += k + ".";
  return out + key;
}

Error NotObject() { return Error("json: cannot unmarshal non-object into a settings record"); }

}  // namespace

// Records the error without stopping anything: each caller decides whether to return or go on to
// the next entry.
void Reader::Fail(const char* key, const char* want) {
  Failed(err_, "json: cannot unmarshal into field " + MemberPath(key) + " of type " + want);
}

// A member read by one of the json::Get* readers, failed as `want`.
template <typename T>
void Reader::Get(const char* key, T& out, bool (*get)(const Json&, std::string_view, T*, Error*),
                 const char* want) {
  // A fresh error, because err_ may already hold one from an earlier member and could not tell
  // whether this read failed. The reader's own message is dropped for one with the full path.
  Error wrong;
  get(obj_, key, &out, &wrong);
  if (wrong) Fail(key, want);
}

void Reader::Read(const char* key, std::string& out) { Get<std::string>(key, out, json::GetString, "string"); }
void Reader::Read(const char* key, int64_t& out) { Get<int64_t>(key, out, json::GetInt, "int64"); }
void Reader::Read(const char* key, double& out) { Get<double>(key, out, json::GetDouble, "float64"); }
void Reader::Read(const char* key, bool& out) { Get<bool>(key, out, json::GetBool, "bool"); }
void Reader::Read(const char* key, std::vector<std::string>& out) {
  Get<std::vector<std::string>>(key, out, json::GetStringList, "[]string");
}

// Keeps three cases apart: absent leaves the present value, null clears the flag to unset, and a
// boolean sets it. Anything else is an error and leaves the value as it was.
void Reader::Read(const char* key, std::optional<bool>& out) {
  const Json* v = json::Find(obj_, key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
  } else if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    Fail(key, "bool");
  }
}

// Merges into the map instead of replacing it: with "a" already present, a JSON object holding
// only "b" leaves both. Null entries are skipped. The first value that is no string ends the loop,
// and entries copied before it stay.
void Reader::Read(const char* key, std::map<std::string, std::string>& out) {
  const Json* v = Member(key, "map[string]string");
  if (!v) return;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) return Fail(key, "string");
    out[it.key()] = it.value().get<std::string>();
  }
}

void Reader::Read(const char* key, std::map<std::string, bool>& out) {
  const Json* v = Member(key, "map[string]bool");
  if (!v) return;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_boolean()) return Fail(key, "bool");
    out[it.key()] = it.value().get<bool>();
  }
}

// An absent or null block never calls f, so the whole block keeps its values.
void Reader::Obj(const char* key, const std::function<void(Reader&)>& f) {
  const Json* v = Member(key, "object");
  if (!v) return;
  // Entered only after the type check, so a bad block is reported as "database" and not as
  // "database.database".
  PathScope in(key);
  Reader sub(*v, err_);
  f(sub);
}

// Unlike Obj, tells null from absent: null calls unset so the caller can drop the block, while
// absent changes nothing.
void Reader::OptObj(const char* key, const std::function<void()>& unset, const std::function<void(Reader&)>& f) {
  const Json* v = json::Find(obj_, key);
  if (!v) return;
  if (v->is_null()) return unset();
  if (!v->is_object()) return Fail(key, "object");
  PathScope in(key);
  Reader sub(*v, err_);
  f(sub);
}

// Calls f once per element in array order. A null list counts as absent, but a null element is an
// error, as is any other non-object. That error ends the loop, with the earlier elements already
// handed to f. Paths carry no index, so an error inside an element names the list and the member
// only.
void Reader::ObjList(const char* key, const std::function<void(Reader&)>& f) {
  const Json* v = json::Find(obj_, key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return Fail(key, "array");
  for (const auto& item : *v) {
    if (!item.is_object()) return Fail(key, "object");
    PathScope in(key);
    Reader sub(item, err_);
    f(sub);
  }
}

// More lenient than ObjList: a null entry is skipped, and a wrong one is reported under the map's
// own name while the loop goes on to the others.
void Reader::ObjMap(const char* key, const std::function<void(const std::string&, Reader&)>& f) {
  const Json* v = Member(key, "object");
  if (!v) return;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_object()) {
      Fail(key, "object");
      continue;
    }
    PathScope in(key);
    Reader sub(it.value(), err_);
    f(it.key(), sub);
  }
}

// Returns nullptr for absent, null and wrong type alike; only the wrong type is recorded, so
// callers simply return.
const Json* Reader::Member(const char* key, const char* want) {
  const Json* v = json::Find(obj_, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    Fail(key, want);
    return nullptr;
  }
  return v;
}

namespace {

// A whole record read by its table; "not an object" before any member.
template <typename B>
Error DecodeRecord(const Json& obj, const Table<B>& table, B& b) {
  // This error goes only into the return value, not into the list of every error, since no member
  // has been read.
  if (!obj.is_object()) return NotObject();
  Error err;
  Reader r(obj, &err);
  ReadFields(table, r, b);
  // An error does not mean b is untouched: members that decoded, before or after the failing one,
  // have already been written. A caller that needs all or nothing must decode into a copy.
  return err;
}

}  // namespace

Error DecodeConfig(const Json& obj, Config& cfg) { return DecodeRecord(obj, ConfigFields(), cfg); }

Error DecodeConfig(const Json& obj, Config& cfg, std::vector<std::string>* every_error) {
  // The previous list is put back afterwards, so a nested call does not cut off an outer one's
  // collection.
  std::vector<std::string>* outer = t_every_error;
  t_every_error = every_error;
  Error err = DecodeConfig(obj, cfg);
  t_every_error = outer;
  return err;
}

Error DecodeSiteSettings(const Json& obj, SiteSettings& s) { return DecodeRecord(obj, SiteSettingsFields(), s); }

Error DecodeProjectOverride(const Json& obj, ProjectOverride& p) { return DecodeRecord(obj, ProjectFields(), p); }

// Takes the whole configuration object but reads only its "ipgeo" block; errors elsewhere in it go
// unnoticed. Without that block g is unchanged and no error is returned.
Error DecodeIPGeo(const Json& obj, IPGeoConfig& g) {
  if (!obj.is_object()) return NotObject();
  Error err;
  Reader r(obj, &err);
  r.Obj("ipgeo", [&](Reader& in) { ReadFields(IPGeoFields(), in, g); });
  return err;
}

// The encoders use the tables that decoding uses, so a member added to a table is read and written
// without a change here.
Json EncodeServer(const ServerConfig& s) { return WriteFields(ServerFields(), s); }
Json EncodeDatabase(const DatabaseConfig& d) { return WriteFields(DatabaseFields(), d); }
Json EncodeToken(const TokenConfig& t) { return WriteFields(TokenFields(), t); }
Json EncodeAdmin(const AdminConfig& a) { return WriteFields(AdminFields(), a); }
// Gives the bare block; DecodeIPGeo expects it under an "ipgeo" member, which the caller has to
// add.
Json EncodeIPGeo(const IPGeoConfig& g) { return WriteFields(IPGeoFields(), g); }
Json EncodeOAuth2(const OAuth2Config& o) { return WriteFields(OAuth2Fields(), o); }
Json EncodeApp(const AppConfig& a) { return WriteFields(AppFields(), a); }
Json EncodeDocument(const DocumentConfig& d) { return WriteFields(DocumentFields(), d); }
Json EncodeLanguage(const LanguageConfig& l) { return WriteFields(LanguageFields(), l); }
Json EncodeTemplate(const TemplateConfig& t) { return WriteFields(TemplateFields(), t); }
Json EncodeEngage(const EngageConfig& e) { return WriteFields(EngageFields(), e); }
Json EncodeShare(const ShareConfig& s) { return WriteFields(ShareFields(), s); }
Json EncodeTopNavLink(const TopNavLink& l) { return WriteFields(TopNavLinkFields(), l); }
Json EncodeReindexSchedule(const ReindexScheduleConfig& r) { return WriteFields(ReindexScheduleFields(), r); }
Json EncodeProject(const ProjectOverride& p) { return WriteFields(ProjectFields(), p); }
// Covers the whole Config through the same table as DecodeConfig, not just one block.
Json EncodeDeploymentSeed(const Config& cfg) { return WriteFields(ConfigFields(), cfg); }
Json EncodeSiteSettings(const SiteSettings& s) { return WriteFields(SiteSettingsFields(), s); }

}  // namespace lm::codec
