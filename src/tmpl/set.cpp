// Set: parse, analyse, execute.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "tmpl/internal.h"

namespace lm::tmpl {

// Turns template sources into an executable set and runs its templates by name. Parse fills a
// fresh SetImpl in a fixed order: built-in functions, the caller's functions, each source in turn,
// then one analysis over the whole. ParseFiles loads files into memory and hands them to Parse.
// Both Execute overloads resolve the name to an instance number and pass it to Run, differing only
// in where the output goes.
Set::Set() : impl_(std::make_unique<SetImpl>()) {}
Set::~Set() = default;

Error Set::Parse(const std::vector<Source>& sources, const FuncMap& funcs, std::shared_ptr<const Set>* out) {
  std::shared_ptr<Set> set(new Set());
  SetImpl& s = *set->impl_;
  RegisterBuiltins(s.funcs);
  // Filled before the caller's functions are merged, because the merge looks here to decide
  // between replacing and appending.
  for (size_t i = 0; i < s.funcs.size(); i++) s.funcIndex[s.funcs[i].name] = static_cast<int>(i);
  for (const auto& [name, fn] : funcs) {
    if (!fn) return Error("function \"" + name + "\" has no body");
    auto it = s.funcIndex.find(name);
    FuncEntry e;
    e.name = name;
    e.user = fn;
    if (it != s.funcIndex.end()) {
      // Reusing the slot keeps the positions held in funcIndex valid; appending would leave two
      // entries with one name.
      s.funcs[it->second] = std::move(e);  // a base function may replace a built-in
    } else {
      // The size is read before push_back, so it is the position the new entry is about to take.
      s.funcIndex[name] = static_cast<int>(s.funcs.size());
      s.funcs.push_back(std::move(e));
    }
  }
  for (const Source& src : sources) {
    auto f = std::make_unique<SourceFile>();
    f->name = src.file.empty() ? src.name : src.file;
    f->text = src.text;
    // The file must already be in s.files, since ParseSource is told which one to read by its
    // index.
    s.files.push_back(std::move(f));
    if (Error err = ParseSource(s, static_cast<int>(s.files.size()) - 1, src.name)) return err;
  }
  // Runs once all sources are in, as a later one may replace a template of an earlier one. *out is
  // assigned only after this succeeds, so a failed Parse leaves the caller's pointer as it was.
  if (Error err = Analyse(s)) return err;
  *out = std::move(set);
  return Error();
}

Error Set::ParseFiles(const std::vector<std::string>& paths, const FuncMap& funcs, std::shared_ptr<const Set>* out) {
  std::vector<Source> sources;
  sources.reserve(paths.size());
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("read template " + path + ": cannot open");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Error("read template " + path + ": read failed");
    // "web/admin/list.html" is named "list.html"; a path without a slash is its own name. The full
    // path is kept for messages.
    size_t slash = path.find_last_of('/');
    Source src;
    src.name = slash == std::string::npos ? path : path.substr(slash + 1);
    src.text = ss.str();
    src.file = path;
    sources.push_back(std::move(src));
  }
  return Parse(sources, funcs, out);
}

namespace {

// The instance a name executes, or why there is none.
Error EntryOf(const SetImpl& s, std::string_view name, int* instance) {
  std::string key(name);
  auto it = s.entry.find(key);
  if (it == s.entry.end()) {
    // A name may have a recorded reason for having no instance; that reason is reported before the
    // generic message.
    auto bad = s.entryErr.find(key);
    if (bad != s.entryErr.end()) return Error(bad->second);
    return Error("no template named \"" + key + "\"");
  }
  *instance = it->second;
  return Error();
}

}  // namespace

Error Set::Execute(std::string_view name, const Json& data, const FuncMap* overrides, Sink& out) const {
  int instance = -1;
  if (Error err = EntryOf(*impl_, name, &instance)) return err;
  return Run(*impl_, instance, data, overrides, out);
}

Error Set::Execute(std::string_view name, const Json& data, const FuncMap* overrides, std::string& out) const {
  int instance = -1;
  if (Error err = EntryOf(*impl_, name, &instance)) return err;
  return Run(*impl_, instance, data, overrides, out);
}

// Looks in byName, while Execute goes through entry, so true does not by itself promise that
// Execute finds an instance.
bool Set::Has(std::string_view name) const { return impl_->byName.count(std::string(name)) > 0; }

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, idx] : impl_->byName) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lm::tmpl
