// Template syntax: text and "{{ }}" actions into parse trees.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "tmpl/internal.h"

namespace lm::tmpl {

namespace {

// Parses one source file by recursive descent, without a separate token pass: a single cursor,
// pos_, moves over the text, and ParseList splits it at "{{" and hands actions to the methods for
// control blocks, template calls or pipelines. Names are resolved while parsing, variables to
// slots in the current template and functions to indexes in the set. Errors are thrown as Fail and
// caught in Run, which turns them into an Error with file, line and column. Finished templates
// wait in out_ and enter the shared set after the whole file has parsed, so a bad file registers
// nothing.
constexpr int kMaxDepth = 100;

// Unlike std::isspace this leaves out \v and \f, so those bytes neither trim nor separate
// operands.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The casts keep bytes above 0x7F from reaching std::isalpha as negative values, which would be
// undefined behavior. Such bytes count as letters, so a UTF-8 name is read whole without being
// decoded.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool IsIdentPart(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Thrown by value to unwind the recursive parse in one step. pos is a byte offset into the source.
struct Fail {
  uint32_t pos;
  std::string msg;
};

// Tells the caller of ParseList what ended the list, since the same loop reads files, branches and
// template bodies, which accept different endings.
enum class Term { kEOF, kEnd, kElse };

class Parser {
 public:
  Parser(SetImpl& set, int file, const std::string& name) : set_(set), file_(file), src_(set.files[file]->text), name_(name) {}

  // Parser state is not rolled back after a throw, so one Parser serves for one call.
  Error Run() {
    try {
      auto t = NewTemplate(name_, true);
      cur_ = t.get();
      out_.push_back(std::move(t));
      Term term = ParseList(cur_->root, false);
      if (term != Term::kEOF) throw Fail{static_cast<uint32_t>(pos_), "unexpected {{end}}"};
      out_.front()->endPos = static_cast<uint32_t>(src_.size());
    } catch (const Fail& f) {
      return Error(set_.Where(file_, f.pos) + ": " + f.msg);
    }
    for (auto& t : out_) {
      // The index is taken before push_back, and the name is read before the pointer moves. A name
      // seen again gets the newer index in byName, so the last definition wins, while the older
      // template keeps its place in templates.
      int idx = static_cast<int>(set_.templates.size());
      set_.byName[t->name] = idx;
      set_.templates.push_back(std::move(t));
    }
    return Error();
  }

 private:
  std::unique_ptr<Template> NewTemplate(const std::string& name, bool fileLevel) {
    auto t = std::make_unique<Template>();
    t->name = name;
    t->file = file_;
    t->fileLevel = fileLevel;
    return t;
  }

  [[noreturn]] void Throw(size_t pos, std::string msg) { throw Fail{static_cast<uint32_t>(pos), std::move(msg)}; }

  // Returns '\0' past the end, so callers can look ahead without a bounds check of their own.
  char Peek(size_t k = 0) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }
  // compare throws std::out_of_range if pos_ is past the end, and Run catches Fail alone, so pos_
  // must be at most src_.size() here.
  bool At(const char* s) const { return src_.compare(pos_, std::strlen(s), s) == 0; }
  void SkipSpace() {
    while (pos_ < src_.size() && IsSpace(src_[pos_])) pos_++;
  }

  // After spaces: "}}" or " -}}".
  bool AtRightDelim() {
    size_t save = pos_;
    SkipSpace();
    bool at = At("}}") || (At("-}}") && pos_ > 0 && IsSpace(src_[pos_ - 1]));
    // Restoring pos_ makes this a pure look-ahead; the consuming is left to ExpectRightDelim.
    pos_ = save;
    return at;
  }

  void ExpectRightDelim() {
    SkipSpace();
    if (At("}}")) {
      pos_ += 2;
      return;
    }
    // The minus is a trim marker if a space precedes it: "{{.x -}}" trims, while "{{.x-}}" is
    // rejected in ParseCommand. trimNext_ carries the request to the next text that ParseList
    // reads, which may belong to another list, such as the body after "{{if .x -}}".
    if (At("-}}") && pos_ > 0 && IsSpace(src_[pos_ - 1])) {
      pos_ += 3;
      trimNext_ = true;
      return;
    }
    if (pos_ >= src_.size()) Throw(pos_, "unclosed action");
    Throw(pos_, std::string("unexpected \"") + Peek() + "\" in action");
  }

  void AddText(List& list, std::string_view text, size_t pos) {
    if (text.empty()) return;
    if (!list.empty() && list.back()->kind == NodeKind::kText) {
      auto joined = std::make_unique<std::string>(list.back()->text);
      joined->append(text);
      list.back()->text = *joined;
      // The template has to own the joined string, because the node's text now refers to it
      // instead of the source.
      cur_->texts.push_back(std::move(joined));
      return;
    }
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kText;
    n->pos = static_cast<uint32_t>(pos);
    n->text = text;
    list.push_back(std::move(n));
  }

  std::string ReadWord() {
    size_t s = pos_;
    while (pos_ < src_.size() && IsIdentPart(src_[pos_])) pos_++;
    return std::string(src_.substr(s, pos_ - s));
  }

  // Parses items until EOF, {{end}} or {{else}} (left just after "else").
  Term ParseList(List& list, bool inControl) {
    for (;;) {
      size_t open = src_.find("{{", pos_);
      size_t textEnd = open == std::string_view::npos ? src_.size() : open;
      std::string_view text = src_.substr(pos_, textEnd - pos_);
      size_t textPos = pos_;
      // The flag is cleared even if the text turns out empty, or the trim would leak into text
      // after the next action.
      if (trimNext_) {
        trimNext_ = false;
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) k++;
        text.remove_prefix(k);
        textPos += k;
      }
      // A space must follow the minus, which keeps "{{-3}}" a negative number. That space is part
      // of the marker, hence the 4 bytes skipped below against 2 for a plain "{{".
      bool trimLeft = open != std::string_view::npos && src_.compare(open, 3, "{{-") == 0 && open + 3 < src_.size() &&
                      IsSpace(src_[open + 3]);
      if (trimLeft) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      AddText(list, text, textPos);
      if (open == std::string_view::npos) {
        pos_ = src_.size();
        return Term::kEOF;
      }
      size_t actionPos = open;
      pos_ = open + (trimLeft ? 4 : 2);
      if (At("/*")) {
        size_t e = src_.find("*/", pos_ + 2);
        if (e == std::string_view::npos) Throw(actionPos, "unclosed comment");
        pos_ = e + 2;
        if (At("}}")) {
          pos_ += 2;
        } else if (At(" -}}")) {
          pos_ += 4;
          trimNext_ = true;
        } else {
          Throw(e, "comment ends before closing delimiter");
        }
        continue;
      }
      SkipSpace();
      if (pos_ >= src_.size()) Throw(actionPos, "unclosed action");
      size_t kwPos = pos_;
      std::string word;
      // word stays empty for operands such as .x, $x or a quoted literal, which then fall through
      // to the pipeline case.
      if (IsIdentStart(Peek())) word = ReadWord();
      if (word == "end") {
        if (!inControl) Throw(kwPos, "unexpected {{end}}");
        ExpectRightDelim();
        return Term::kEnd;
      }
      if (word == "else") {
        if (!inControl) Throw(kwPos, "unexpected {{else}}");
        // The rest of the action stays unread because ParseControl has to see whether "if" or
        // "with" follows.
        return Term::kElse;
      }
      if (word == "if" || word == "with" || word == "range") {
        list.push_back(ParseControl(word, kwPos));
      } else if (word == "define") {
        // ParseBody runs its list with inControl true, so a define inside another define or a
        // block fails here as well.
        if (inControl || cur_ != out_.front().get()) Throw(kwPos, "{{define}} must be at the top level of a file");
        ParseDefine(kwPos);
      } else if (word == "block") {
        list.push_back(ParseBlock(kwPos));
      } else if (word == "template") {
        list.push_back(ParseTemplateCall(kwPos));
      } else if (word == "break" || word == "continue") {
        if (rangeDepth_ == 0) Throw(kwPos, "{{" + word + "}} outside {{range}}");
        ExpectRightDelim();
        auto n = std::make_unique<Node>();
        n->kind = word == "break" ? NodeKind::kBreak : NodeKind::kContinue;
        n->pos = static_cast<uint32_t>(kwPos);
        list.push_back(std::move(n));
      } else {
        // Rewind over the word: it may be a function name or a constant such as true, and
        // ParseOperand reads it again.
        pos_ = kwPos;
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::kAction;
        n->pos = static_cast<uint32_t>(kwPos);
        n->pipe = ParsePipe(true, false);
        // Numbered within the current template, from the counter that template calls and blocks
        // also use.
        n->id = cur_->nannot++;
        ExpectRightDelim();
        list.push_back(std::move(n));
      }
    }
  }

  // The count is shared by control actions, blocks and parentheses and bounds the recursion: level
  // 100 passes, level 101 throws. Callers lower depth_ on normal return; after a throw the parse
  // is over and the count no longer matters.
  void Enter(size_t pos) {
    if (++depth_ > kMaxDepth) Throw(pos, "template nested too deeply");
  }

  // Variables follow two scopes. Those declared in the head last from mark0 through both branches,
  // while those declared in the first branch end at mark1, before the else. In {{if $x := .a}}{{$y
  // := 1}}{{else}}{{end}}, the else branch sees $x but not $y.
  std::unique_ptr<Node> ParseControl(const std::string& word, size_t kwPos) {
    Enter(kwPos);
    auto n = std::make_unique<Node>();
    n->kind = word == "if" ? NodeKind::kIf : word == "with" ? NodeKind::kWith : NodeKind::kRange;
    n->pos = static_cast<uint32_t>(kwPos);
    size_t mark0 = vars_.size();
    n->pipe = ParsePipe(true, n->kind == NodeKind::kRange);
    ExpectRightDelim();
    size_t mark1 = vars_.size();
    if (n->kind == NodeKind::kRange) rangeDepth_++;
    Term term = ParseList(n->list, true);
    if (n->kind == NodeKind::kRange) rangeDepth_--;
    vars_.resize(mark1);
    if (term == Term::kEOF) Throw(kwPos, "unexpected EOF: {{" + word + "}} has no {{end}}");
    if (term == Term::kElse) {
      size_t elsePos = pos_;
      SkipSpace();
      size_t save = pos_;
      std::string next = IsIdentStart(Peek()) ? ReadWord() : "";
      // The nested call reads the shared {{end}}, so nothing is left for this level to close. It
      // runs before depth_ drops, so a chain uses one level per link: a top-level if with 100
      // "else if" links goes over kMaxDepth.
      if ((next == "if" || next == "with") && n->kind != NodeKind::kRange) {
        // "else if" and "else with" share the {{end}} of the outer action.
        n->elseList.push_back(ParseControl(next, save));
      } else {
        // Rewind so that ExpectRightDelim reports other words after else, including an "if" after
        // the else of a range.
        pos_ = save;
        ExpectRightDelim();
        int saveRange = rangeDepth_;
        if (n->kind == NodeKind::kRange) rangeDepth_ = 0;
        Term t2 = ParseList(n->elseList, true);
        rangeDepth_ = saveRange;
        if (t2 == Term::kElse) Throw(elsePos, "{{else}} after {{else}}");
        if (t2 == Term::kEOF) Throw(kwPos, "unexpected EOF: {{" + word + "}} has no {{end}}");
      }
    }
    vars_.resize(mark0);
    depth_--;
    return n;
  }

  // Reading the name with ParseString allows escapes in quoted names and also accepts the
  // backquoted form.
  std::string ParseName(const char* what) {
    SkipSpace();
    size_t p = pos_;
    if (Peek() != '"' && Peek() != '`') Throw(p, std::string("{{") + what + "}} needs a quoted template name");
    Json lit = ParseString();
    return lit.get<std::string>();
  }

  // Parses a separate template in the middle of another one: variables, range depth and current
  // template are set aside, then restored. The body therefore can't see variables of the
  // surrounding template, and a break in a block is rejected even if the block stands inside a
  // range.
  void ParseBody(Template* t, size_t kwPos, const char* what) {
    Template* saveCur = cur_;
    auto saveVars = std::move(vars_);
    int saveRange = rangeDepth_;
    vars_.clear();
    rangeDepth_ = 0;
    cur_ = t;
    t->pos = static_cast<uint32_t>(kwPos);
    Term term = ParseList(t->root, true);
    if (term != Term::kEnd) Throw(kwPos, std::string("unexpected EOF: {{") + what + "}} has no {{end}}");
    t->endPos = static_cast<uint32_t>(pos_);
    cur_ = saveCur;
    vars_ = std::move(saveVars);
    rangeDepth_ = saveRange;
  }

  void ParseDefine(size_t kwPos) {
    std::string name = ParseName("define");
    ExpectRightDelim();
    auto t = NewTemplate(name, false);
    // raw stays valid when out_ grows, because the vector moves the pointers and not the Template
    // itself.
    Template* raw = t.get();
    // Pushed before the body is parsed, so blocks nested in it come later in out_ and are
    // registered after it.
    out_.push_back(std::move(t));
    ParseBody(raw, kwPos, "define");
  }

  // A block is a definition and a call in one. The call node, with its pipe and id, belongs to the
  // enclosing template and is built before ParseBody switches cur_. Its argument is required,
  // since ParsePipe throws on an empty pipeline.
  std::unique_ptr<Node> ParseBlock(size_t kwPos) {
    Enter(kwPos);
    std::string name = ParseName("block");
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kTemplate;
    n->pos = static_cast<uint32_t>(kwPos);
    n->name = name;
    n->pipe = ParsePipe(false, false);
    n->id = cur_->nannot++;
    ExpectRightDelim();
    auto t = NewTemplate(name, false);
    Template* raw = t.get();
    out_.push_back(std::move(t));
    ParseBody(raw, kwPos, "block");
    depth_--;
    return n;
  }

  std::unique_ptr<Node> ParseTemplateCall(size_t kwPos) {
    std::string name = ParseName("template");
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kTemplate;
    n->pos = static_cast<uint32_t>(kwPos);
    n->name = name;
    // The argument is optional here, unlike in a block. Without this check, {{template "x"}} would
    // fail in ParsePipe with a missing value.
    if (!AtRightDelim()) n->pipe = ParsePipe(false, false);
    n->id = cur_->nannot++;
    ExpectRightDelim();
    return n;
  }

  // Searches from the newest declaration back, so an inner $x hides an outer one. "$" cannot be
  // declared, so it is never found in vars_ and falls through to slot 0.
  int LookupVar(const std::string& name, size_t pos) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    if (name == "$") return 0;
    Throw(pos, "undefined variable \"" + name + "\"");
  }

  // Slots are not reused when a scope ends: nslots keeps growing, and a name declared again gets a
  // fresh slot.
  int DeclareVar(const std::string& name) {
    int slot = cur_->nslots++;
    vars_.emplace_back(name, slot);
    return slot;
  }

  std::string ReadVarName() {
    size_t s = pos_;
    pos_++;  // '$'
    while (pos_ < src_.size() && IsIdentPart(src_[pos_])) pos_++;
    return std::string(src_.substr(s, pos_ - s));
  }

  // Tries "$x :=", "$x =", "$i, $v :=" at the current position.
  bool ParseDecl(Pipe& p, bool range) {
    // Without an operator pos_ returns to this point, and the variable is read again as an
    // ordinary operand, as in {{$x.name}}. Names are therefore not looked up until the operator
    // has been seen.
    size_t save = pos_;
    std::vector<std::pair<std::string, size_t>> names;
    names.emplace_back(ReadVarName(), save);
    SkipSpace();
    // After a comma there is no way back to the operand reading, so a missing second variable or
    // operator throws.
    if (range && Peek() == ',') {
      pos_++;
      SkipSpace();
      if (Peek() != '$') Throw(pos_, "expected a variable after \",\" in {{range}}");
      size_t p2 = pos_;
      names.emplace_back(ReadVarName(), p2);
      SkipSpace();
      if (!At(":=") && !(Peek() == '=' && Peek(1) != '=')) Throw(pos_, "expected \":=\" after the range variables");
    }
    if (At(":=")) {
      pos_ += 2;
      for (auto& [nm, at] : names) {
        if (nm == "$") Throw(at, "cannot declare \"$\"");
      }
      for (auto& [nm, at] : names) p.decl.push_back(DeclareVar(nm));
      return true;
    }
    if (Peek() == '=' && Peek(1) != '=') {
      pos_ += 1;
      p.assign = true;
      // Assignment uses the slots of variables already in scope, so an undeclared name throws
      // here.
      for (auto& [nm, at] : names) p.decl.push_back(LookupVar(nm, at));
      return true;
    }
    pos_ = save;
    return false;
  }

  std::unique_ptr<Pipe> ParsePipe(bool allowDecl, bool range) {
    auto p = std::make_unique<Pipe>();
    SkipSpace();
    p->pos = static_cast<uint32_t>(pos_);
    if (allowDecl && Peek() == '$') ParseDecl(*p, range);
    for (;;) {
      Cmd cmd = ParseCommand();
      // A piped value needs a function to receive it, so {{.x | .y}} throws. ParseCommand returns
      // at least one argument or throws, which makes front() valid.
      if (!p->cmds.empty() && cmd.args.front().kind != ArgKind::kFunc) {
        Throw(cmd.pos, "only a function can take a piped value");
      }
      p->cmds.push_back(std::move(cmd));
      SkipSpace();
      if (Peek() == '|') {
        pos_++;
        continue;
      }
      break;
    }
    // plain marks a pipeline that just reads dot or a variable, with or without fields, such as
    // .a.b or $x. A declaration, a second command or an argument rules it out.
    if (p->decl.empty() && p->cmds.size() == 1 && p->cmds[0].args.size() == 1) {
      ArgKind k = p->cmds[0].args[0].kind;
      p->plain = k == ArgKind::kDot || k == ArgKind::kVar;
    }
    return p;
  }

  Cmd ParseCommand() {
    Cmd cmd;
    SkipSpace();
    cmd.pos = static_cast<uint32_t>(pos_);
    // Stops at a closing delimiter, ")" or "|" without consuming it; the caller decides whether
    // that character fits.
    for (;;) {
      if (AtRightDelim()) break;
      SkipSpace();
      char c = Peek();
      if (c == ')' || c == '|' || c == '\0') break;
      size_t argPos = pos_;
      cmd.args.push_back(ParseOperand());
      char d = Peek();
      // Operands have to be set apart, so {{f "a""b"}} throws at the second string. A single "}"
      // passes here, but the next round fails on it in ParseOperand.
      if (!(IsSpace(d) || d == ')' || d == '|' || d == '}' || d == '\0' || (d == '-' && AtRightDelim()))) {
        Throw(pos_, std::string("unexpected \"") + d + "\" after operand; missing space?");
      }
      if (cmd.args.size() > 1 && cmd.args.front().kind != ArgKind::kFunc) {
        Throw(argPos, "can't give an argument to a non-function");
      }
    }
    if (cmd.args.empty()) Throw(pos_, pos_ >= src_.size() ? "unclosed action" : "missing value for command");
    if (cmd.args.front().kind == ArgKind::kFunc) {
      // all_of holds for an empty range, so a function called without arguments also counts, with
      // lits left empty. For {{f 1 "a"}}, lits holds 1 and "a" but not the function.
      cmd.litArgs = std::all_of(cmd.args.begin() + 1, cmd.args.end(),
                                [](const Arg& a) { return a.kind == ArgKind::kLit || a.kind == ArgKind::kNil; });
      if (cmd.litArgs) {
        for (size_t i = 1; i < cmd.args.size(); i++) cmd.lits.push_back(cmd.args[i].lit);
      }
    }
    return cmd;
  }

  // Fields are accepted after dot, a variable or a parenthesized pipeline; true.x throws. The
  // character after the dot is checked first, so a trailing dot as in "$x." stays unread and
  // ParseCommand rejects it.
  void ParseFields(Arg& a) {
    while (Peek() == '.' && IsIdentStart(Peek(1))) {
      if (a.kind == ArgKind::kLit || a.kind == ArgKind::kNil || a.kind == ArgKind::kFunc) {
        Throw(pos_, "can't evaluate a field of a literal or function name");
      }
      pos_++;
      a.fields.push_back(Field{ReadWord()});
    }
  }

  Arg ParseOperand() {
    Arg a;
    a.pos = static_cast<uint32_t>(pos_);
    char c = Peek();
    // A digit after the dot makes it a number such as .5, which a later case handles.
    if (c == '.' && !std::isdigit(static_cast<unsigned char>(Peek(1)))) {
      a.kind = ArgKind::kDot;
      if (IsIdentStart(Peek(1))) {
        ParseFields(a);
      } else {
        pos_++;
      }
      ParseFields(a);
    } else if (c == '$') {
      size_t p = pos_;
      std::string name = ReadVarName();
      a.kind = ArgKind::kVar;
      a.slot = LookupVar(name, p);
      ParseFields(a);
    } else if (c == '"' || c == '`') {
      a.kind = ArgKind::kLit;
      a.lit = ParseString();
    } else if (c == '\'') {
      a.kind = ArgKind::kLit;
      a.lit = ParseChar();
    } else if (c == '(') {
      Enter(pos_);
      pos_++;
      a.kind = ArgKind::kPipe;
      a.pipe = ParsePipe(false, false);
      SkipSpace();
      if (Peek() != ')') Throw(pos_, "unclosed \"(\"");
      pos_++;
      depth_--;
      ParseFields(a);
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
               ((c == '-' || c == '+') && (std::isdigit(static_cast<unsigned char>(Peek(1))) || Peek(1) == '.'))) {
      a.kind = ArgKind::kLit;
      a.lit = ParseNumber();
    } else if (IsIdentStart(c)) {
      size_t p = pos_;
      std::string w = ReadWord();
      if (w == "true" || w == "false") {
        a.kind = ArgKind::kLit;
        a.lit = (w == "true");
      } else if (w == "nil") {
        a.kind = ArgKind::kNil;
      } else if (w == "if" || w == "else" || w == "end" || w == "range" || w == "with" || w == "define" ||
                 w == "template" || w == "block" || w == "break" || w == "continue") {
        Throw(p, "unexpected keyword \"" + w + "\" in operand");
      } else {
        // Functions are bound to their index while parsing, so they must be in funcIndex before
        // the source is read.
        auto it = set_.funcIndex.find(w);
        if (it == set_.funcIndex.end()) Throw(p, "function \"" + w + "\" not defined");
        a.kind = ArgKind::kFunc;
        a.func = it->second;
      }
      ParseFields(a);
    } else {
      Throw(pos_, std::string("unexpected \"") + c + "\" in operand");
    }
    return a;
  }

  // Callers ask for at most 8 digits, which just fit 32 bits. "\x4f" gives 4 * 16 + 15 = 79. At
  // the end of input Peek's '\0' is no hex digit, so a cut-off escape throws.
  uint32_t ReadHex(size_t n, size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < n; k++) {
      char c = Peek();
      if (!std::isxdigit(static_cast<unsigned char>(c))) Throw(at, "bad escape in string");
      v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
      pos_++;
    }
    return v;
  }

  // One escape after a backslash, appended to out.
  void ParseEscape(std::string& out, char quote, size_t at) {
    char e = Peek();
    pos_++;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case 'x': out += static_cast<char>(ReadHex(2, at)); break;
      case 'u': {
        uint32_t cp = ReadHex(4, at);
        // Surrogates are halves of UTF-16 pairs and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) Throw(at, "bad escape in string");
        AppendUtf8(out, cp);
        break;
      }
      case 'U': {
        uint32_t cp = ReadHex(8, at);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Throw(at, "bad escape in string");
        AppendUtf8(out, cp);
        break;
      }
      default:
        // Octal takes exactly three digits: "\101" is 1 * 64 + 0 * 8 + 1 = 65, the letter A. Three
        // digits can reach 511, hence the check against 255.
        if (e >= '0' && e <= '7') {
          uint32_t v = e - '0';
          for (int k = 0; k < 2; k++) {
            char d = Peek();
            if (d < '0' || d > '7') Throw(at, "bad escape in string");
            v = v * 8 + (d - '0');
            pos_++;
          }
          if (v > 255) Throw(at, "bad escape in string");
          out += static_cast<char>(v);
        } else if (e == quote) {
          out += e;
        } else {
          Throw(at, "bad escape in string");
        }
    }
  }

  Json ParseString() {
    size_t start = pos_;
    char q = Peek();
    pos_++;
    std::string out;
    if (q == '`') {
      // Raw strings may span lines, and backslashes in them stand for themselves.
      size_t e = src_.find('`', pos_);
      if (e == std::string_view::npos) Throw(start, "unterminated raw string");
      out.assign(src_.substr(pos_, e - pos_));
      pos_ = e + 1;
      return out;
    }
    for (;;) {
      char c = Peek();
      // The size check tells a real NUL byte, which is kept as content, from the end of the
      // source.
      if (c == '\0' && pos_ >= src_.size()) Throw(start, "unterminated quoted string");
      if (c == '\n') Throw(start, "unterminated quoted string");
      pos_++;
      if (c == '"') break;
      if (c == '\\') {
        ParseEscape(out, '"', pos_ - 1);
      } else {
        out += c;
      }
    }
    return out;
  }

  // Yields a number, not a string: 'a' becomes 97. Both branches leave one character's bytes in
  // out for the decoding at the end.
  Json ParseChar() {
    size_t start = pos_;
    pos_++;
    std::string out;
    char c = Peek();
    if (c == '\\') {
      pos_++;
      ParseEscape(out, '\'', start);
    } else {
      // One UTF-8 character.
      size_t n = 1;
      unsigned char u = c;
      if (u >= 0xF0) n = 4; else if (u >= 0xE0) n = 3; else if (u >= 0xC0) n = 2;
      if (pos_ + n > src_.size() || c == '\'' || c == '\n') Throw(start, "malformed character constant");
      out.assign(src_.substr(pos_, n));
      pos_ += n;
    }
    if (Peek() != '\'') Throw(start, "malformed character constant");
    pos_++;
    // Decode the single character into its code point.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(out.data());
    // A single byte stands for itself, so '\xff' gives 255. For é, the bytes C3 A9 give (3 << 6) |
    // 0x29 = 233.
    uint32_t cp = b[0];
    if (out.size() == 2) cp = ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
    if (out.size() == 3) cp = ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
    if (out.size() == 4) cp = ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
    return static_cast<int64_t>(cp);
  }

  Json ParseNumber() {
    size_t start = pos_;
    bool neg = false;
    if (Peek() == '+' || Peek() == '-') {
      neg = Peek() == '-';
      pos_++;
    }
    // Sign and underscores are kept out of digits because std::from_chars accepts neither a
    // leading plus nor "_".
    std::string digits;
    int base = 10;
    bool isFloat = false;
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X' || Peek(1) == 'b' || Peek(1) == 'B' || Peek(1) == 'o' ||
                          Peek(1) == 'O')) {
      char b = static_cast<char>(std::tolower(Peek(1)));
      base = b == 'x' ? 16 : b == 'b' ? 2 : 8;
      pos_ += 2;
      // Hex digits are collected for the binary and octal prefixes too. In 0b12, from_chars stops
      // at the 2, and the check of r.ptr below rejects the number.
      while (std::isxdigit(static_cast<unsigned char>(Peek())) || Peek() == '_') {
        if (Peek() != '_') digits += Peek();
        pos_++;
      }
    } else {
      while (std::isdigit(static_cast<unsigned char>(Peek())) || Peek() == '_') {
        if (Peek() != '_') digits += Peek();
        pos_++;
      }
      if (Peek() == '.') {
        isFloat = true;
        digits += '.';
        pos_++;
        while (std::isdigit(static_cast<unsigned char>(Peek())) || Peek() == '_') {
          if (Peek() != '_') digits += Peek();
          pos_++;
        }
      }
      if (Peek() == 'e' || Peek() == 'E') {
        isFloat = true;
        digits += 'e';
        pos_++;
        if (Peek() == '+' || Peek() == '-') {
          digits += Peek();
          pos_++;
        }
        while (std::isdigit(static_cast<unsigned char>(Peek()))) digits += src_[pos_++];
      }
    }
    // Catches letters glued to the number (12abc), a second dot (1.2.3), a bare prefix (0x) and a
    // sign with a lone dot.
    if (IsIdentPart(Peek()) || Peek() == '.' || digits.empty() || digits == ".") Throw(start, "bad number syntax");
    if (isFloat) {
      double d = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) Throw(start, "bad number syntax");
      return neg ? -d : d;
    }
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) Throw(start, "bad number syntax");
    if (neg) {
      // The magnitude may be one more than INT64_MAX, so that -9223372036854775808 parses.
      // Subtracting in unsigned arithmetic avoids signed overflow.
      if (u > static_cast<uint64_t>(INT64_MAX) + 1) Throw(start, "number out of range");
      return static_cast<int64_t>(0 - u);
    }
    // Values above INT64_MAX stay unsigned, up to 2^64 - 1; from_chars fails on larger ones.
    if (u > static_cast<uint64_t>(INT64_MAX)) return u;
    return static_cast<int64_t>(u);
  }

  SetImpl& set_;
  int file_;
  std::string_view src_;
  std::string name_;
  size_t pos_ = 0;
  // The template that currently receives slots, ids and joined text; ParseBody switches it.
  Template* cur_ = nullptr;
  std::vector<std::unique_ptr<Template>> out_;  // the file's template first, then its defines
  // Names in scope with their slots, oldest first, so leaving a scope is a resize to an earlier
  // mark.
  std::vector<std::pair<std::string, int>> vars_;
  int depth_ = 0;
  // break and continue are accepted while this is above 0.
  int rangeDepth_ = 0;
  bool trimNext_ = false;
};

}  // namespace

Error ParseSource(SetImpl& set, int file, const std::string& name) {
  Parser p(set, file, name);
  return p.Run();
}

// Turns a byte offset into a line and column, both counted from 1, by scanning from the start.
// UTF-8 continuation bytes do not advance the column: in "é{{" the braces are at column 2. An
// offset past the end counts as the end.
std::string SetImpl::Where(int file, uint32_t pos) const {
  const std::string& text = files[file]->text;
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos && i < text.size(); i++) {
    unsigned char c = text[i];
    if (c == '\n') {
      line++;
      col = 1;
    } else if ((c & 0xC0) != 0x80) {
      col++;
    }
  }
  return files[file]->name + ":" + std::to_string(line) + ":" + std::to_string(col);
}

}  // namespace lm::tmpl
