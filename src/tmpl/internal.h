// Shared internals of the template engine: parse trees, escaping contexts,
// runtime values. Not part of the public interface.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tmpl/tmpl.h"

namespace lm::tmpl {

const Json& NullJson();
// What a value made by Borrowed stands for; null for any other value.
const Json* BorrowedTarget(const Json& v);

// ---- Parse trees -----------------------------------------------------------

struct Pipe;

enum class ArgKind : uint8_t {
  kDot,    // "." or ".A.b" (fields from dot)
  kVar,    // "$x" or "$x.A"
  kLit,    // string, number, boolean
  kNil,
  kFunc,   // a function name
  kPipe,   // "(pipeline)" optionally followed by fields
};

// A field name of an operand. The data of one template is mostly built by
// one piece of code, so a name is usually at the same place in its object
// as the last time: `hint` (read and written relaxed, as every render
// shares the tree) is tried before the object's members are searched.
struct Field {
  std::string name;
  mutable uint32_t hint = 0;
};

struct Arg {
  ArgKind kind = ArgKind::kDot;
  int slot = -1;  // kVar
  int func = -1;  // kFunc: index into SetImpl::funcs
  std::vector<Field> fields;
  Json lit;
  std::unique_ptr<Pipe> pipe;
  uint32_t pos = 0;
};

struct Cmd {
  std::vector<Arg> args;
  // A call of a function whose arguments are all literals: the argument
  // list the caller's function receives, made once by the parse.
  bool litArgs = false;
  std::vector<Json> lits;
  uint32_t pos = 0;
};

struct Pipe {
  std::vector<int> decl;  // variable slots being declared or assigned
  bool assign = false;    // "=" rather than ":="
  bool plain = false;     // only names a value: ".A.b", "$x.c"
  std::vector<Cmd> cmds;
  uint32_t pos = 0;
};

enum class NodeKind : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

struct Node;
using List = std::vector<std::unique_ptr<Node>>;

struct Node {
  NodeKind kind = NodeKind::kText;
  uint32_t pos = 0;
  int id = -1;             // kAction, kTemplate: index of its escaping annotation
  std::string_view text;   // kText
  std::unique_ptr<Pipe> pipe;
  List list, elseList;
  std::string name;        // kTemplate: the callee
};

struct Template {
  std::string name;
  int file = 0;      // index into SetImpl::files
  bool fileLevel = false;
  List root;
  int nslots = 1;    // slot 0 is "$"
  int nannot = 0;
  uint32_t pos = 0;     // where its {{define}} or {{block}} is
  uint32_t endPos = 0;  // where it ends
  std::vector<std::unique_ptr<std::string>> texts;  // text joined across comments
};

// ---- Escaping contexts -----------------------------------------------------

enum class St : uint8_t {
  kText, kRCDATA, kRawText, kTagOpen, kTagName, kTag, kAttrName, kAfterName, kBeforeValue,
  kAttr, kURL, kSrcset, kJS, kJSDqStr, kJSSqStr, kJSBqStr, kJSRegexp, kJSBlockCmt,
  kJSLineCmt, kCSS, kHTMLCmt, kUnreachable,
};
enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpace };
enum class AttrKind : uint8_t { kNone, kNormal, kURL, kSrcset, kJS, kCSS, kScriptType, kSrcdoc };
enum class Elem : uint8_t { kNone, kScript, kScriptData, kStyle, kTitle, kTextarea, kXmp, kIframe, kNoembed, kNoframes };
// How much of a URL attribute is settled: nothing yet, literal text that
// may still become a scheme, a value that may, or past the scheme.
enum class UrlPart : uint8_t { kNone, kOpenLit, kOpenVal, kSettled };
enum class JsCtx : uint8_t { kRegexp, kDivOp, kUnknown };

struct Ctx {
  St st = St::kText;
  Delim delim = Delim::kNone;
  AttrKind attr = AttrKind::kNone;
  Elem elem = Elem::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  bool reClass = false;    // inside [...] of a regular expression literal
  uint8_t jsDepth = 0;     // open braces inside template-literal substitutions
  uint32_t jsStack = 0;    // bit per open brace: 1 = "${" of a template literal
  auto operator<=>(const Ctx&) const = default;
};

std::string Describe(const Ctx& c);

// Moves a context before an attribute value into an unquoted value.
void StartUnquotedValue(Ctx& c);

// Runs literal template text through the HTML/JS/CSS state machine. On a
// failure returns false with *err set and *errOff the offset into `text`.
bool Advance(Ctx& c, std::string_view text, std::string* err, size_t* errOff);
// States an action, a call or a template end must not interrupt.
bool Unsplittable(const Ctx& c);

// What an action's value goes through.
enum class Inner : uint8_t {
  kNone,       // the action prints nothing
  kText,       // element text
  kRCDATA,     // title, textarea, raw-text elements
  kAttr,       // ordinary attribute value
  kSrcdoc,     // HTML inside an attribute
  kURLStart,   // URL attribute before its scheme is settled
  kURLRest,
  kSrcsetStart,
  kJSVal,
  kJSStr,
  kJSRegexp,
  kCSS,
};
// kUnquotedStart: the value begins an unquoted attribute, where empty
// output would let the browser take the following text as the value.
enum class Outer : uint8_t { kNone, kQuoted, kUnquoted, kUnquotedStart };
struct Esc {
  Inner inner = Inner::kNone;
  Outer outer = Outer::kNone;
};

// ---- Escapers (escape.cpp) ---------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i);
void AppendUtf8(std::string& out, uint32_t cp);

void HTMLEscapeTo(std::string& out, std::string_view s);
// Escapes " ' < > but keeps "&": for text that already is HTML.
void HTMLNormalizeTo(std::string& out, std::string_view s);
void AttrEscapeTo(std::string& out, std::string_view s, bool unquoted, bool keepAmp);
std::string StripTags(std::string_view html);
void JSStrEscapeTo(std::string& out, std::string_view s, bool regexp);
// JSON text of v for a script: "<", ">", "&", U+2028 and U+2029 escaped,
// object keys ascending, trusted values as strings, invalid UTF-8 as U+FFFD.
void JSValueTo(std::string& out, const Json& v);
void JSONStringTo(std::string& out, std::string_view s);
bool SafeURL(std::string_view url);
bool SafeSrcset(std::string_view srcset);
bool SafeCSS(std::string_view css);
void QueryEscapeTo(std::string& out, std::string_view s);
void GoJSEscapeTo(std::string& out, std::string_view s);
std::string DecodeEntities(std::string_view s);

// ---- Values ---------------------------------------------------------------

// A runtime value: a reference into the data (or the parse tree), or an
// owned result. Owned arrays and objects are shared so references into them
// stay valid while anything still points there.
struct Val {
  const Json* p = nullptr;
  std::shared_ptr<const Json> keep;
  std::optional<Json> own;  // most values are references: nothing to destroy then

  Val() = default;
  static Val Ref(const Json* j, const std::shared_ptr<const Json>& keep) {
    Val v;
    v.p = j;
    v.keep = keep;
    return v;
  }
  static Val Make(Json&& j) {
    Val v;
    if (j.is_structured()) {
      v.keep = std::make_shared<const Json>(std::move(j));
      v.p = v.keep.get();
    } else {
      v.own.emplace(std::move(j));
    }
    return v;
  }
  const Json& get() const { return p ? *p : own ? *own : NullJson(); }
};

bool Truth(const Json& v);
// The printed form of a value (Go's %v): strings as they are, null empty.
void PrintTo(std::string& out, const Json& v);
// Text of strings and trusted values; nullptr for anything else.
bool TextOf(const Json& v, std::string_view* out);
const char* TypeName(const Json& v);

// ---- Sets -------------------------------------------------------------------

// Thrown by built-in functions; the caller adds the position.
struct FuncError {
  std::string msg;
};
using Builtin = void (*)(std::vector<Val>& args, Val& out);

struct FuncEntry {
  std::string name;
  Builtin builtin = nullptr;  // when set, `user` is empty
  Func user;
  bool lazy = false;          // and, or: arguments evaluated one by one
};

struct Instance {
  int tmpl = -1;
  Ctx start, end;
  bool inProgress = false;
  bool assumed = false;  // a recursive call assumed end == start
  std::vector<Esc> esc;      // by node id
  std::vector<int> callee;   // by node id: instance index
};

struct SourceFile {
  std::string name;  // as shown in errors
  std::string text;
};

struct SetImpl {
  std::vector<std::unique_ptr<SourceFile>> files;
  std::vector<std::unique_ptr<Template>> templates;       // all parsed, replaced ones included
  std::unordered_map<std::string, int> byName;            // name -> latest template
  std::vector<FuncEntry> funcs;
  std::unordered_map<std::string, int> funcIndex;
  std::vector<Instance> instances;
  std::unordered_map<std::string, int> entry;             // name -> instance from text
  std::unordered_map<std::string, std::string> entryErr;  // name -> why it cannot be executed

  std::string Where(int file, uint32_t pos) const;
};

void RegisterBuiltins(std::vector<FuncEntry>& funcs);
// The text of printf: args[0] is the format (printf.cpp).
std::string Sprintf(std::string_view format, const std::vector<Val>& args);
bool IndexOf(const Json& v, int64_t* out);  // an integer from a JSON number

// Parses one source into templates appended to set.templates (parse.cpp).
Error ParseSource(SetImpl& set, int file, const std::string& name);
// Computes the contexts and escapers of every reachable template (analyse.cpp).
Error Analyse(SetImpl& set);
Error Run(const SetImpl& set, int instance, const Json& data, const FuncMap* overrides, Sink& out);
Error Run(const SetImpl& set, int instance, const Json& data, const FuncMap* overrides, std::string& out);

}  // namespace lm::tmpl
