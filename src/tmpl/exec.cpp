// Executes an analysed template: walks the shared parse tree, looks up each
// action's escaper in its instance and writes to a buffered sink or
// straight into a string.
#include <algorithm>
#include <atomic>
#include <deque>

#include "tmpl/internal.h"

namespace lm::tmpl {

namespace {

// Each render builds its own Exec, so variables, buffers and argument lists are private to it,
// while the set is shared and changes only in its relaxed field hints. Enter gives a template a
// frame of variable slots and Walk visits its nodes. EvalPipe, EvalCmd, EvalArg and Call turn
// pipelines into values, and Emit escapes each printed value by its trust mark and by what the
// current instance stores for the node. Failures travel as exceptions through all these levels and
// become an Error only in Exec::Run. Overrides have to be set before that call.
constexpr int kMaxCallDepth = 500;
// Checked between nodes, so one long text or value can take the buffer past this size before it is
// written out.
constexpr size_t kFlushAt = 32 * 1024;

struct Fail {
  uint32_t pos;
  std::string msg;
};

// Tells how a list of nodes ended. Walk hands kBreak and kContinue up through if and with bodies
// until the loop in Range sees them: kBreak ends the loop, kContinue merely cuts the current pass
// short.
enum class Flow { kNormal, kBreak, kContinue };

class Exec {
 public:
  // Output through a sink, in pieces of about kFlushAt bytes.
  Exec(const SetImpl& set, Sink& sink) : set_(set), sink_(&sink), buf_(own_) { buf_.reserve(kFlushAt + 4096); }
  // Output appended to a string as it is made, without a copy in between.
  Exec(const SetImpl& set, std::string& out) : set_(set), buf_(out) {}

  void SetOverrides(const FuncMap* overrides) {
    if (overrides == nullptr || overrides->empty()) return;
    // One entry per function of the set, so Call can index it with the number the parser stored in
    // the argument.
    ovr_.assign(set_.funcs.size(), nullptr);
    for (const auto& [name, f] : *overrides) {
      auto it = set_.funcIndex.find(name);
      // Names the set doesn't know and empty functions are skipped. The pointer goes into the
      // caller's map, which must therefore outlive the run.
      if (it != set_.funcIndex.end() && f) ovr_[it->second] = &f;
    }
  }

  Error Run(int instance, const Json& data) {
    const Instance& inst = set_.instances[instance];
    const Template& t = *set_.templates[inst.tmpl];
    try {
      // Only refers to the data, which has to stay alive and unchanged until the run ends.
      Val dot = Val::Ref(&data, nullptr);
      Enter(inst, dot);
      Flush();
      return Error();
    } catch (const Fail& f) {
      // Enter restores its state only on a normal return, so t_ still names the template in which
      // the failure happened, even deep inside nested calls.
      Error err(set_.Where(t_->file, f.pos) + ": executing \"" + t_->name + "\": " + f.msg);
      // Output made before the failure is still delivered. If the sink fails now, the template's
      // error is the one reported.
      try {
        Flush();
      } catch (...) {
      }
      return err;
    } catch (const std::exception& e) {
      // Also a sink that refuses more output: do not write to it again.
      const Template* at = t_ ? t_ : &t;
      // These exceptions carry no position, so the last node that set pos_ stands in for it.
      return Error(set_.Where(at->file, pos_) + ": executing \"" + at->name + "\": " + e.what());
    }
  }

 private:
  void Flush() {
    // Without a sink buf_ is the caller's string itself, and the clear below would wipe the
    // result.
    if (sink_ == nullptr) return;
    if (!buf_.empty()) sink_->Write(buf_);
    buf_.clear();
  }

  [[noreturn]] void Throw(uint32_t pos, std::string msg) { throw Fail{pos, std::move(msg)}; }

  void Enter(const Instance& inst, const Val& dot) {
    // The starting template counts as one, so the 501st nested entry fails. The check comes before
    // t_ changes, and the error thus points at the call in the calling template.
    if (++depth_ > kMaxCallDepth) Throw(pos_, "exceeded the maximum template call depth");
    const Template& t = *set_.templates[inst.tmpl];
    size_t saveBase = base_;
    const Template* saveT = t_;
    const Instance* saveInst = inst_;
    size_t nb = vars_.size();
    // Frames lie end to end in vars_: with 3 slots in use and nslots 2, the new frame takes slots
    // 3 and 4 and base_ becomes 3. Growing may move the values, so no pointer into a slot may be
    // held across a call of Enter.
    vars_.resize(nb + t.nslots);
    vars_[nb] = dot;
    base_ = nb;
    t_ = &t;
    inst_ = &inst;
    Walk(t.root, dot);
    vars_.resize(nb);
    base_ = saveBase;
    t_ = saveT;
    inst_ = saveInst;
    depth_--;
  }

  Flow Walk(const List& list, const Val& dot) {
    for (const auto& np : list) {
      const Node& n = *np;
      switch (n.kind) {
        case NodeKind::kText: buf_.append(n.text); break;
        case NodeKind::kAction: {
          pos_ = n.pos;
          // Shortcut that copies no value. It also skips the assignment EvalPipe would do, so a
          // pipeline marked plain must not declare variables.
          if (const Json* v = Plain(*n.pipe, dot)) {
            Emit(*v, inst_->esc[n.id]);
            break;
          }
          Val v = EvalPipe(*n.pipe, dot, true);
          // A pipeline that sets variables prints nothing.
          if (n.pipe->decl.empty()) Emit(v.get(), inst_->esc[n.id]);
          break;
        }
        case NodeKind::kIf: {
          pos_ = n.pos;
          bool yes;
          if (const Json* v = Plain(*n.pipe, dot)) {
            yes = Truth(*v);
          } else {
            yes = Truth(EvalPipe(*n.pipe, dot, true).get());
          }
          Flow f = yes ? Walk(n.list, dot) : Walk(n.elseList, dot);
          if (f != Flow::kNormal) return f;
          break;
        }
        case NodeKind::kWith: {
          pos_ = n.pos;
          Val v = EvalPipe(*n.pipe, dot, true);
          // The value becomes dot only in the main list; the else list keeps the outer dot. The
          // local v keeps an owned value alive while the body runs.
          Flow f = Truth(v.get()) ? Walk(n.list, v) : Walk(n.elseList, dot);
          if (f != Flow::kNormal) return f;
          break;
        }
        case NodeKind::kRange:
          pos_ = n.pos;
          Range(n, dot);
          break;
        case NodeKind::kTemplate: {
          pos_ = n.pos;
          // A call without a pipeline gets an empty Val, which reads as null, not the caller's
          // dot.
          Val arg = n.pipe ? EvalPipe(*n.pipe, dot, false) : Val();
          // The callee is looked up in the current instance because the same template node can
          // lead to different instances, each with its own escapers.
          Enter(set_.instances[inst_->callee[n.id]], arg);
          break;
        }
        case NodeKind::kBreak: return Flow::kBreak;
        case NodeKind::kContinue: return Flow::kContinue;
      }
      if (buf_.size() >= kFlushAt) Flush();
    }
    return Flow::kNormal;
  }

  void Range(const Node& n, const Val& dot) {
    // Not assigned here, since the declared variables take the items, not the collection. Keeping
    // coll for the whole loop lets the body reassign the variable it came from.
    Val coll = EvalPipe(*n.pipe, dot, false);
    const Json& j = coll.get();
    const std::vector<int>& decl = n.pipe->decl;
    // The key is made only for a range that declares it.
    auto iterate = [&](const auto& key, Val elem) {
      if (decl.size() == 1) {
        // A single variable receives the element, not the key or index.
        vars_[base_ + decl[0]] = elem;
      } else if (decl.size() == 2) {
        vars_[base_ + decl[0]] = Val::Make(Json(key));
        vars_[base_ + decl[1]] = elem;
      }
      return Walk(n.list, elem);
    };
    bool any = false;
    if (j.is_array()) {
      // Depends on the collection, not on the passes completed: a break in the first pass doesn't
      // bring in the else list.
      any = !j.empty();
      for (size_t i = 0; i < j.size(); i++) {
        // Each element shares ownership of the collection, so a variable still holding one after
        // the loop stays valid.
        if (iterate(static_cast<int64_t>(i), Val::Ref(&Lent(j[i]), coll.keep)) == Flow::kBreak) break;
      }
    } else if (j.is_object()) {
      const auto& obj = j.get_ref<const Json::object_t&>();
      any = !obj.empty();
      // Sorts pointers, leaving the shared data untouched: members stored as b, a are visited as
      // a, b. Members already in order skip the sort.
      std::vector<const std::pair<const std::string, Json>*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      if (!std::is_sorted(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; })) {
        std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      }
      for (auto* kv : items) {
        if (iterate(kv->first, Val::Ref(&Lent(kv->second), coll.keep)) == Flow::kBreak) break;
      }
    } else if (j.is_number_integer()) {
      // An integer n counts from 0 to n - 1, so 3 gives 0, 1, 2. Unsigned values above INT64_MAX
      // are capped, as the cast would make them negative; zero and negative numbers lead to the
      // else list.
      int64_t count = j.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(j.get<uint64_t>(), INT64_MAX))
                                             : j.get<int64_t>();
      any = count > 0;
      for (int64_t i = 0; i < count; i++) {
        if (iterate(i, Val::Make(Json(i))) == Flow::kBreak) break;
      }
    } else if (!j.is_null()) {
      // Null doesn't come here: it counts as an empty collection.
      Throw(n.pos, std::string("range can't iterate over a value of type ") + TypeName(j));
    }
    if (!any) Walk(n.elseList, dot);
  }

  // Runs the commands left to right, handing each result to the next as its last argument: "1 | f
  // 2" calls f with 2, 1.
  Val EvalPipe(const Pipe& p, const Val& dot, bool assign) {
    Val v;
    bool have = false;
    for (const Cmd& cmd : p.cmds) {
      if (have) {
        Val prev = std::move(v);
        v = EvalCmd(cmd, dot, &prev);
      } else {
        v = EvalCmd(cmd, dot, nullptr);
        have = true;
      }
    }
    if (assign) {
      // Stored after all commands have run, so a pipeline that reassigns a variable it reads still
      // sees the old value.
      for (int slot : p.decl) vars_[base_ + slot] = v;
    }
    return v;
  }

  Val EvalCmd(const Cmd& cmd, const Val& dot, Val* prev) {
    const Arg& a0 = cmd.args.front();
    // Arguments start at 1, after the function name. The list made by the parse is shared and
    // can't take a piped value, so with one the call builds its own.
    if (a0.kind == ArgKind::kFunc) return Call(a0, cmd.args, 1, dot, prev, cmd.litArgs && !prev ? &cmd.lits : nullptr);
    return EvalArg(a0, dot);
  }

  static const Json* Member(const Json& obj, const Field& f) {
    const auto& members = static_cast<const Json::object_t::Container&>(obj.get_ref<const Json::object_t&>());
    std::atomic_ref<uint32_t> hint(f.hint);
    // Relaxed order is enough: the hint is only a guess, and the range and name checks below
    // reject a stale one.
    const uint32_t h = hint.load(std::memory_order_relaxed);
    const size_t n = members.size();
    auto named = [&f](const std::string& key) {
      return key.size() == f.name.size() && (key.empty() || key[0] == f.name[0]) && key == f.name;
    };
    auto value = [](const Json& v) { return v.is_binary() ? &Lent(v) : &v; };
    if (h < n && named(members[h].first)) return value(members[h].second);
    // Objects of one kind have their members in one order, some left out
    // in some: the name is most likely a little after the hint.
    const size_t start = h < n ? h + 1 : 0;
    for (size_t k = 0; k < n; ++k) {
      // Wraps round the end: with 5 members and hint 1 the order is 2, 3, 4, 0, 1.
      const size_t i = start + k < n ? start + k : start + k - n;
      if (!named(members[i].first)) continue;
      hint.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
      return value(members[i].second);
    }
    // A missing member is null rather than an error, and the hint stays as it was.
    return &NullJson();
  }

  // Once a step gives null the rest of the chain is null too, so "{{.A.b.c}}" works without A. A
  // field of an array, string, number or boolean is an error.
  const Json* FieldsOf(const Json* p, const std::vector<Field>& fields, uint32_t pos) {
    for (const Field& f : fields) {
      if (p->is_object()) {
        p = Member(*p, f);
      } else if (p->is_null()) {
        p = &NullJson();
      } else {
        Throw(pos, "can't evaluate field " + f.name + " in a value of type " + TypeName(*p));
      }
    }
    return p;
  }

  Val Fields(Val base, const std::vector<Field>& fields, uint32_t pos) {
    if (fields.empty()) return base;
    const Json* p = FieldsOf(&base.get(), fields, pos);
    // Passing on keep alone suffices: Make puts arrays and objects there, and a value held in own
    // has no members for p to point at.
    return Val::Ref(p, base.keep);
  }

  // The value of a pipeline that only names a value ("{{.A.b}}",
  // "{{$x.c}}"), without the runtime values a general one is built of;
  // nullptr for any other. It lives as long as dot and the variables.
  const Json* Plain(const Pipe& p, const Val& dot) {
    if (!p.plain) return nullptr;
    const Arg& a = p.cmds[0].args[0];
    if (a.kind == ArgKind::kDot) return FieldsOf(&dot.get(), a.fields, a.pos);
    return FieldsOf(&vars_[base_ + a.slot].get(), a.fields, a.pos);
  }

  Val EvalArg(const Arg& a, const Val& dot) {
    switch (a.kind) {
      case ArgKind::kDot: return a.fields.empty() ? dot : Fields(dot, a.fields, a.pos);
      case ArgKind::kVar: return Fields(vars_[base_ + a.slot], a.fields, a.pos);
      case ArgKind::kLit: return Val::Ref(&a.lit, nullptr);
      case ArgKind::kNil: return Val();
      case ArgKind::kFunc: {
        static const std::vector<Arg> kNoArgs;
        // A function named as an argument is called at once without arguments, and its result is
        // what gets passed.
        return Call(a, kNoArgs, 0, dot, nullptr);
      }
      case ArgKind::kPipe: return Fields(EvalPipe(*a.pipe, dot, false), a.fields, a.pos);
    }
    return Val();
  }

  // Argument lists of the calls under way, one per nesting level; a list
  // is kept for the next call at its level, so calls allocate none.
  template <class T>
  class ArgList {
   public:
    struct Pool {
      std::deque<std::vector<T>> lists;  // growing keeps the others in place
      size_t used = 0;
    };
    explicit ArgList(Pool& pool) : pool_(pool) {
      // For f (g 1), f holds list 0 while g takes list 1. A new list is added only when the
      // nesting goes deeper than before in this run.
      if (pool.used == pool.lists.size()) pool.lists.emplace_back();
      list_ = &pool.lists[pool.used++];
    }
    ~ArgList() {
      // Clearing destroys the values but keeps the capacity for the next call. As a destructor
      // this also runs when an argument or function throws, so the level count stays right.
      list_->clear();
      pool_.used--;
    }
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;
    std::vector<T>& operator*() { return *list_; }

   private:
    Pool& pool_;
    std::vector<T>* list_;
  };

  // `ready`: the argument list of a function of the caller's, when the
  // parse made it.
  Val Call(const Arg& fn, const std::vector<Arg>& args, size_t first, const Val& dot, Val* prev,
           const std::vector<Json>* ready = nullptr) {
    const FuncEntry& fe = set_.funcs[fn.func];
    // An override comes before everything else, so one named "and" or "or" gets all its arguments
    // evaluated like any other function.
    const Func* user = ovr_.empty() ? nullptr : ovr_[fn.func];
    if (user == nullptr && fe.lazy) {
      // and / or: stop at the first argument that decides.
      bool isAnd = fe.name == "and";
      size_t count = args.size() - first + (prev ? 1 : 0);
      if (count == 0) Throw(fn.pos, "error calling " + fe.name + ": wrong number of arguments: want at least 1, got 0");
      Val v;
      for (size_t i = first; i < args.size(); i++) {
        v = EvalArg(args[i], dot);
        // With "and 1 0 2" the 0 is returned and the 2 is never evaluated; "or" returns the first
        // true argument instead.
        if (Truth(v.get()) != isAnd) return v;
      }
      // A piped value is the last argument, so it is the result when none before it decided,
      // whether true or false.
      if (prev) return std::move(*prev);
      return v;
    }
    if (user == nullptr && fe.builtin != nullptr) {
      ArgList<Val> list(valLists_);
      std::vector<Val>& vals = *list;
      for (size_t i = first; i < args.size(); i++) vals.push_back(EvalArg(args[i], dot));
      if (prev) vals.push_back(std::move(*prev));
      Val out;
      try {
        fe.builtin(vals, out);
      } catch (const FuncError& e) {
        // FuncError knows no position, so that of the function name is added here.
        Throw(fn.pos, "error calling " + fe.name + ": " + e.msg);
      }
      return out;
    }
    if (user == nullptr) user = &fe.user;
    // A value the call made is moved in, one of the data copied.
    auto arg = [](Val&& v) { return v.p ? Json(*v.p) : v.own ? std::move(*v.own) : Json(); };
    ArgList<Json> list(jsonLists_);
    if (ready == nullptr) {
      std::vector<Json>& jargs = *list;
      for (size_t i = first; i < args.size(); i++) jargs.push_back(arg(EvalArg(args[i], dot)));
      if (prev) jargs.push_back(arg(std::move(*prev)));
      ready = &jargs;
    }
    Json result;
    Error err;
    try {
      err = (*user)(*ready, result);
    } catch (const std::exception& e) {
      // An exception from the caller's function is reported like an error it returned, with the
      // function's name and position.
      err = Error(e.what());
    }
    if (err) Throw(fn.pos, "error calling " + fe.name + ": " + err.message());
    return Val::Make(std::move(result));
  }

  // The view points into v or into scratch_, so it must be used before the next call of Text.
  std::string_view Text(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    std::string_view t;
    if (TextOf(v, &t)) return t;
    scratch_.clear();
    PrintTo(scratch_, v);
    return scratch_;
  }

  void Outer(std::string_view s, Outer o, bool keepAmp) {
    switch (o) {
      case Outer::kNone: buf_.append(s); break;
      case Outer::kQuoted: AttrEscapeTo(buf_, s, false, keepAmp); break;
      case Outer::kUnquoted: AttrEscapeTo(buf_, s, true, keepAmp); break;
      case Outer::kUnquotedStart:
        if (s.empty()) {
          // With an empty A, "class={{.A}} id=x" becomes class="" id=x.
          buf_ += "\"\"";
        } else {
          AttrEscapeTo(buf_, s, true, keepAmp);
        }
        break;
    }
  }

  void Emit(const Json& v, Esc e) {
    // Trust marks travel in binary values; a value of another kind is escaped in full.
    Trust tr = v.is_binary() ? TrustOf(v) : Trust::kNone;
    switch (e.inner) {
      case Inner::kNone: return;
      case Inner::kText:
        if (tr == Trust::kHTML) {
          buf_.append(Text(v));
        } else {
          HTMLEscapeTo(buf_, Text(v));
        }
        return;
      case Inner::kRCDATA:
        if (tr == Trust::kHTML) {
          HTMLNormalizeTo(buf_, Text(v));
        } else {
          HTMLEscapeTo(buf_, Text(v));
        }
        return;
      case Inner::kAttr:
        if (tr == Trust::kHTML) {
          // An attribute can't contain elements, so tags are dropped. Entities already in the HTML
          // are kept rather than escaped twice.
          Outer(StripTags(Text(v)), e.outer, true);
        } else {
          Outer(Text(v), e.outer, false);
        }
        return;
      case Inner::kSrcdoc:
        if (tr == Trust::kHTML) {
          Outer(Text(v), e.outer, false);
        } else {
          std::string tmp;
          HTMLEscapeTo(tmp, Text(v));
          // The browser decodes the attribute first and then parses the result as HTML, so plain
          // text needs both layers: "&" becomes "&amp;" and then "&amp;amp;".
          Outer(tmp, e.outer, false);
        }
        return;
      case Inner::kURLStart: {
        std::string_view s = Text(v);
        // A URL that fails the check is replaced as a whole, not repaired.
        if (tr != Trust::kURL && !SafeURL(s)) s = "#";
        Outer(s, e.outer, false);
        return;
      }
      case Inner::kSrcsetStart: {
        std::string_view s = Text(v);
        if (tr != Trust::kURL && !SafeSrcset(s)) s = "#";
        Outer(s, e.outer, false);
        return;
      }
      case Inner::kURLRest: Outer(Text(v), e.outer, false); return;
      case Inner::kJSVal: {
        if (tr == Trust::kJS) {
          // Trusted script skips the JSON encoding but still gets the attribute layer, which an
          // event handler attribute needs.
          Outer(Text(v), e.outer, false);
          return;
        }
        std::string tmp;
        JSValueTo(tmp, v);
        Outer(tmp, e.outer, false);
        return;
      }
      case Inner::kJSStr:
      case Inner::kJSRegexp: {
        std::string_view s = Text(v);
        std::string tmp;
        if (e.inner == Inner::kJSRegexp && s.empty()) {
          // An empty pattern would leave "//", which starts a comment in JavaScript; this group
          // matches the empty string instead.
          tmp = "(?:)";
        } else {
          JSStrEscapeTo(tmp, s, e.inner == Inner::kJSRegexp);
        }
        Outer(tmp, e.outer, false);
        return;
      }
      case Inner::kCSS: {
        std::string_view s = Text(v);
        if (tr != Trust::kCSS && !SafeCSS(s)) s = "";
        Outer(s, e.outer, false);
        return;
      }
    }
  }

  const SetImpl& set_;
  Sink* sink_ = nullptr;
  std::string own_;
  // Bound once by the constructor, to own_ for a sink or to the caller's string.
  std::string& buf_;
  std::string scratch_;
  // Empty when nothing is overridden; otherwise null marks a function that keeps the set's
  // version.
  std::vector<const Func*> ovr_;
  ArgList<Val>::Pool valLists_;
  ArgList<Json>::Pool jsonLists_;
  std::vector<Val> vars_;
  size_t base_ = 0;
  int depth_ = 0;
  uint32_t pos_ = 0;
  const Template* t_ = nullptr;
  const Instance* inst_ = nullptr;
};

}  // namespace

Error Run(const SetImpl& set, int instance, const Json& data, const FuncMap* overrides, Sink& out) {
  Exec ex(set, out);
  ex.SetOverrides(overrides);
  return ex.Run(instance, data);
}

// What out already holds is kept, and after an error it also holds the output made up to the
// failure.
Error Run(const SetImpl& set, int instance, const Json& data, const FuncMap* overrides, std::string& out) {
  Exec ex(set, out);
  ex.SetOverrides(overrides);
  return ex.Run(instance, data);
}

}  // namespace lm::tmpl
