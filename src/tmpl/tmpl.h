// HTML templates with contextual auto-escaping.
//
// A Set is parsed once from a list of files and is then immutable: any
// number of threads may execute it at once, each with its own data and its
// own per-render function overrides. See src/tmpl/README.md for the syntax,
// the functions and the escaping rules.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lm::tmpl {

using Json = nlohmann::ordered_json;

// An empty Error means success; `if (err)` reads "if it failed".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)), failed_(true) {
    if (msg_.empty()) msg_ = "template error";
  }
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return msg_; }

 private:
  std::string msg_;
  bool failed_ = false;
};

// A template function: any number of arguments, one result or an error.
// Trusted values arrive as they are stored (see IsTrusted / TrustedText).
using Func = std::function<Error(const std::vector<Json>& args, Json& result)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// Trusted values: text the engine inserts without its usual escaping in the
// matching context. They are JSON binary values with a subtype per kind,
// which parsing JSON text never produces, so data from outside cannot
// imitate them. They may be stored anywhere inside the data.
enum class Trust { kNone, kHTML, kJS, kCSS, kURL };
Json TrustedHTML(std::string_view text);
Json TrustedJS(std::string_view text);
Json TrustedCSS(std::string_view text);
Json TrustedURL(std::string_view text);
Trust TrustOf(const Json& v);  // kNone for every ordinary value
bool IsTrusted(const Json& v);
// The text of a trusted value; for a string its text; otherwise "".
std::string TrustedText(const Json& v);

// A value that stands for `v` as a member of an object or an element of
// an array: executions read `v` itself, without a copy. `v` must not
// change and must outlive every execution that sees it. Like the trusted
// values it is a binary value that JSON text never yields.
Json Borrowed(const Json& v);
// What a value made by Borrowed stands for; any other value itself.
const Json& Lent(const Json& v);

// Receives the output of an execution, in pieces.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

class StringSink : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// One template file: `name` is the template name (normally the base file
// name), `file` names it in error messages (the path; `name` when empty).
struct Source {
  std::string name;
  std::string text;
  std::string file;
};

struct SetImpl;

class Set {
 public:
  // Parses the sources in order; a later template or define of a name
  // replaces an earlier one. Function names used by the templates must be
  // built-ins or in `funcs`. Errors read "file:line:col: message".
  static Error Parse(const std::vector<Source>& sources, const FuncMap& funcs,
                     std::shared_ptr<const Set>* out);
  // Reads each path and names its template by the base file name.
  static Error ParseFiles(const std::vector<std::string>& paths, const FuncMap& funcs,
                          std::shared_ptr<const Set>* out);

  // Executes the named template with `data` as "." and "$". Functions in
  // `overrides` replace base functions of the same name for this execution
  // only (names the set does not know are ignored). Output goes to `out` as
  // it is produced; on an error it stops where the error happened.
  Error Execute(std::string_view name, const Json& data, const FuncMap* overrides, Sink& out) const;
  Error Execute(std::string_view name, const Json& data, const FuncMap* overrides,
                std::string& out) const;

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;  // ascending

  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

 private:
  Set();
  std::unique_ptr<SetImpl> impl_;
};

}  // namespace lm::tmpl
