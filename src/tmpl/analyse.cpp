// Decides, once per set, the context of every action and so its escaper.
//
// Each template is analysed once per context it is called from (an
// instance); calls are bound to the callee's instance for the caller's
// context, so rendering only looks up the escaper of each action.
#include <algorithm>
#include <map>

#include "tmpl/internal.h"

namespace lm::tmpl {

namespace {

// Thrown to unwind the recursive walk. `tmpl` is the index of the template where the fault lies,
// which may be a callee of the one Run was analysing, so Run takes the file name from it.
struct Fail {
  int tmpl;
  uint32_t pos;
  std::string msg;
};

// Merges how far a URL has got on two branches. kNone with kOpenLit gives kOpenLit, while kSettled
// with kNone gives kOpenVal: one settled branch is not enough to settle the join.
UrlPart JoinUrl(UrlPart a, UrlPart b) {
  if (a == b) return a;
  if ((a == UrlPart::kNone || a == UrlPart::kOpenLit) && (b == UrlPart::kNone || b == UrlPart::kOpenLit)) {
    return UrlPart::kOpenLit;
  }
  // The stricter of the unsettled states covers every branch.
  return UrlPart::kOpenVal;
}

// Inside a tag, after an ordinary attribute name or none: these differ
// only in what may follow, and the strictest of them covers all.
Ctx Loose(const Ctx& c) {
  if (c.st == St::kTag || c.st == St::kTagName ||
      ((c.st == St::kAttrName || c.st == St::kAfterName) && c.attr == AttrKind::kNormal)) {
    // Built afresh so that every field except the element goes back to its default and cannot make
    // two such contexts differ. Tags of different elements still do not compare equal.
    Ctx l;
    l.st = St::kAttrName;
    l.attr = AttrKind::kNormal;
    l.elem = c.elem;
    return l;
  }
  return c;
}

// The context that stands for both a and b, where an unreachable side gives way to the other.
// Returns false, with *out unwritten, when no single context covers both.
bool Join(Ctx a, Ctx b, Ctx* out) {
  if (a.st == St::kUnreachable) {
    *out = b;
    return true;
  }
  if (b.st == St::kUnreachable || a == b) {
    *out = a;
    return true;
  }
  // Only the URL part is reconciled; the comparison below still fails if anything else differs,
  // such as the delimiter.
  if (a.st == b.st && (a.st == St::kURL || a.st == St::kSrcset)) a.url = b.url = JoinUrl(a.url, b.url);
  if (a.st == b.st && a.st == St::kJS && a.js != b.js) a.js = b.js = JsCtx::kUnknown;
  if (a == b) {
    *out = a;
    return true;
  }
  if (Loose(a) == Loose(b)) {
    *out = Loose(a);
    return true;
  }
  return false;
}

class Analyser {
 public:
  explicit Analyser(SetImpl& set) : set_(set) {}

  Error Run() {
    // Sorted so that instance numbers and the first error returned do not depend on the iteration
    // order of byName.
    std::vector<std::string> names;
    for (const auto& [name, idx] : set_.byName) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      int t = set_.byName[name];
      // Instances from this index on belong to the current attempt; earlier ones never refer to
      // them, so a failure can cut the vector back to here.
      size_t mark = set_.instances.size();
      try {
        int idx = Instantiate(t, Ctx{});
        const Instance& inst = set_.instances[idx];
        if (inst.end.st != St::kText && inst.end.st != St::kUnreachable) {
          throw Fail{t, set_.templates[t]->endPos, "template \"" + name + "\" ends in a non-text context: " + Describe(inst.end)};
        }
        set_.entry[name] = idx;
      } catch (const Fail& f) {
        // Forget the instances of the failed attempt: some are unfinished.
        set_.instances.resize(mark);
        // A memo entry left pointing past the cut would hand a later call a missing or unrelated
        // instance. With mark 5, entries for 5 and 6 go and 4 stays.
        for (auto it = memo_.begin(); it != memo_.end();) {
          it = it->second >= static_cast<int>(mark) ? memo_.erase(it) : std::next(it);
        }
        // The throw skipped the code in Instantiate that restores these.
        loops_.clear();
        depth_ = 0;
        const Template& ft = *set_.templates[f.tmpl];
        std::string msg = set_.Where(ft.file, f.pos) + ": " + f.msg;
        // A failing file-level template fails the whole set at once; for others the message is
        // kept under their name and the analysis goes on.
        if (set_.templates[t]->fileLevel) return Error(msg);
        set_.entryErr[name] = msg;
      }
    }
    return Error();
  }

 private:
  struct Loop {
    std::vector<Ctx> breaks, continues;
  };

  [[noreturn]] void Throw(int t, uint32_t pos, std::string msg) { throw Fail{t, pos, std::move(msg)}; }

  // Returns the index of the instance of template t for context c, analysing the body only the
  // first time the pair is seen.
  int Instantiate(int t, const Ctx& c) {
    auto key = std::make_pair(t, c);
    auto it = memo_.find(key);
    if (it != memo_.end()) {
      Instance& inst = set_.instances[it->second];
      // A recursive call: the end context is not known yet, so the caller assumes it equals the
      // start, and the outer call checks that once the body is done.
      if (inst.inProgress) inst.assumed = true;
      return it->second;
    }
    if (++depth_ > 200) Throw(t, set_.templates[t]->pos, "templates call each other too deeply");
    int idx = static_cast<int>(set_.instances.size());
    const Template& tmpl = *set_.templates[t];
    Instance inst;
    inst.tmpl = t;
    inst.start = c;
    inst.inProgress = true;
    inst.esc.assign(tmpl.nannot, Esc{});
    inst.callee.assign(tmpl.nannot, -1);
    // Stored and memoised before the body is walked, so that a recursive call finds it. The walk
    // can grow the vector, so no reference into it may be held across List.
    set_.instances.push_back(std::move(inst));
    memo_[key] = idx;
    // The callee starts with no open loops, so its breaks and continues cannot land in a range of
    // its caller.
    std::vector<Loop> saveLoops = std::move(loops_);
    loops_.clear();
    Ctx end = List(tmpl.root, c, idx, t);
    loops_ = std::move(saveLoops);
    if (Unsplittable(end)) Throw(t, tmpl.endPos, "template \"" + tmpl.name + "\" ends where it cannot stop: " + Describe(end));
    Instance& done = set_.instances[idx];
    done.end = end;
    done.inProgress = false;
    // The assumption matters only if a recursive call relied on it. An unreachable end is
    // accepted.
    if (done.assumed && end != c && end.st != St::kUnreachable) {
      Throw(t, tmpl.endPos, "recursive template \"" + tmpl.name + "\" changes the context from " + Describe(c) + " to " +
                                Describe(end));
    }
    depth_--;
    return idx;
  }

  void CheckSplit(const Ctx& c, int t, uint32_t pos) {
    if (Unsplittable(c)) Throw(t, pos, "an action cannot stand here: " + Describe(c));
  }

  // The escaper of a value printed in context c; c moves past the value.
  Esc EscFor(Ctx& c, int t, uint32_t pos) {
    // Read before StartUnquotedValue changes c; it tells the first piece of an unquoted value from
    // a later one.
    bool starts = c.st == St::kBeforeValue;
    if (starts) StartUnquotedValue(c);
    Esc e;
    e.outer = c.delim == Delim::kNone    ? Outer::kNone
              : c.delim != Delim::kSpace ? Outer::kQuoted
              : starts                   ? Outer::kUnquotedStart
                                         : Outer::kUnquoted;
    switch (c.st) {
      case St::kText: e.inner = Inner::kText; break;
      case St::kRCDATA:
      case St::kRawText: e.inner = Inner::kRCDATA; break;
      case St::kAttr:
        if (c.attr == AttrKind::kScriptType) Throw(t, pos, "an action inside the type of a <script> leaves its kind undecidable");
        e.inner = c.attr == AttrKind::kSrcdoc ? Inner::kSrcdoc : Inner::kAttr;
        break;
      case St::kURL:
      case St::kSrcset:
        // In a URL not yet settled, {{a}}{{b}} gives both values the start escaper: the first
        // leaves kOpenVal, which is still not settled.
        if (c.url == UrlPart::kSettled) {
          e.inner = Inner::kURLRest;
        } else {
          e.inner = c.st == St::kURL ? Inner::kURLStart : Inner::kSrcsetStart;
          c.url = UrlPart::kOpenVal;
        }
        break;
      case St::kJS:
        e.inner = Inner::kJSVal;
        // A value completes an operand, so a "/" after it divides and does not open a regexp.
        c.js = JsCtx::kDivOp;
        break;
      case St::kJSDqStr:
      case St::kJSSqStr:
      case St::kJSBqStr: e.inner = Inner::kJSStr; break;
      case St::kJSRegexp: e.inner = Inner::kJSRegexp; break;
      case St::kCSS: e.inner = Inner::kCSS; break;
      case St::kJSBlockCmt:
      case St::kJSLineCmt:
      case St::kHTMLCmt: Throw(t, pos, "a value cannot be printed inside a comment (" + Describe(c) + ")");
      case St::kTag:
      case St::kAfterName:
        Throw(t, pos, "a value cannot be printed in a tag where an attribute name is expected");
      default: Throw(t, pos, "a value cannot be printed in this context: " + Describe(c));
    }
    return e;
  }

  Ctx JoinOrThrow(const Ctx& a, const Ctx& b, int t, uint32_t pos, const char* what) {
    Ctx out;
    if (!Join(a, b, &out)) {
      Throw(t, pos, std::string("the branches of {{") + what + "}} end in different contexts: " + Describe(a) + " and " +
                        Describe(b));
    }
    return out;
  }

  // Walks the nodes in order, passing the context from each to the next, and returns the one at
  // the end. Escapers and callees are written into instance `inst` by node id.
  Ctx List(const tmpl::List& list, Ctx c, int inst, int t) {
    for (const auto& np : list) {
      const Node& n = *np;
      // Loops are analysed until their context settles and templates once
      // per calling context; this bounds the work of pathological sets.
      if (++work_ > kMaxWork) Throw(t, n.pos, "templates too complex to analyse");
      if (c.st == St::kUnreachable) break;
      switch (n.kind) {
        case NodeKind::kText: {
          std::string err;
          size_t off = 0;
          if (!Advance(c, n.text, &err, &off)) {
            Throw(t, n.pos + static_cast<uint32_t>(std::min(off, n.text.size())), err);
          }
          break;
        }
        case NodeKind::kAction: {
          CheckSplit(c, t, n.pos);
          if (!n.pipe->decl.empty()) break;  // declarations print nothing
          // Later passes over a range body overwrite this, so the escaper that stays is the one
          // for the settled context.
          set_.instances[inst].esc[n.id] = EscFor(c, t, n.pos);
          break;
        }
        case NodeKind::kIf:
        case NodeKind::kWith: {
          CheckSplit(c, t, n.pos);
          Ctx a = List(n.list, c, inst, t);
          // Without an else the body may be skipped, which leaves c as it was.
          Ctx b = n.elseList.empty() ? c : List(n.elseList, c, inst, t);
          c = JoinOrThrow(a, b, t, n.pos, n.kind == NodeKind::kIf ? "if" : "with");
          break;
        }
        case NodeKind::kRange: {
          CheckSplit(c, t, n.pos);
          Ctx start = c;
          Loop loop;
          bool fixed = false;
          // Each pass widens the start to cover another iteration. With {{x}} as the body in a URL
          // at kNone, pass one ends in kOpenVal, pass two starts and ends there, and the loop is
          // fixed.
          for (int pass = 0; pass < 4 && !fixed; pass++) {
            loops_.push_back(Loop{});
            Ctx end = List(n.list, start, inst, t);
            loop = std::move(loops_.back());
            loops_.pop_back();
            Ctx next = JoinOrThrow(start, end, t, n.pos, "range");
            for (const Ctx& k : loop.continues) next = JoinOrThrow(next, k, t, n.pos, "range");
            fixed = next == start;
            start = next;
          }
          if (!fixed) Throw(t, n.pos, "the body of {{range}} does not end in the context it starts in");
          // The settled start already covers no iterations and a normal finish; only breaks leave
          // from elsewhere. The else list starts from the original c, as it runs when no iteration
          // has.
          Ctx after = start;
          for (const Ctx& k : loop.breaks) after = JoinOrThrow(after, k, t, n.pos, "range");
          if (!n.elseList.empty()) after = JoinOrThrow(after, List(n.elseList, c, inst, t), t, n.pos, "range");
          c = after;
          break;
        }
        case NodeKind::kTemplate: {
          CheckSplit(c, t, n.pos);
          auto it = set_.byName.find(n.name);
          if (it == set_.byName.end()) Throw(t, n.pos, "no such template \"" + n.name + "\"");
          int callee = Instantiate(it->second, c);
          set_.instances[inst].callee[n.id] = callee;
          const Instance& ci = set_.instances[callee];
          // An unfinished callee is a recursive call, and c stays unchanged as assumed in
          // Instantiate.
          if (!ci.inProgress) c = ci.end;
          break;
        }
        case NodeKind::kBreak:
          loops_.back().breaks.push_back(c);
          // Nodes after this are skipped, and Join lets the other branch decide the context.
          c = Ctx{};
          c.st = St::kUnreachable;
          break;
        case NodeKind::kContinue:
          loops_.back().continues.push_back(c);
          c = Ctx{};
          c.st = St::kUnreachable;
          break;
      }
    }
    return c;
  }

  SetImpl& set_;
  // Template and start context to index in set_.instances.
  std::map<std::pair<int, Ctx>, int> memo_;
  std::vector<Loop> loops_;
  int depth_ = 0;
  static constexpr long kMaxWork = 20'000'000;
  // Never reset, so the budget is shared by all templates of the set.
  long work_ = 0;
};

}  // namespace

// Fills the instances, entry and entryErr of the set; the error returned is that of the first
// file-level template to fail, by name.
Error Analyse(SetImpl& set) {
  Analyser a(set);
  return a.Run();
}

}  // namespace lm::tmpl
