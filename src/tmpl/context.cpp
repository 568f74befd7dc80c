// The HTML, JavaScript and URL state machine run over literal template text.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "tmpl/internal.h"

namespace lm::tmpl {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives the name whose end tag closes the element's body, in lower case as FindEndTag expects.
// Both script kinds share one name, since the type attribute does not change how the element ends.
const char* ElemName(Elem e) {
  switch (e) {
    case Elem::kScript:
    case Elem::kScriptData: return "script";
    case Elem::kStyle: return "style";
    case Elem::kTitle: return "title";
    case Elem::kTextarea: return "textarea";
    case Elem::kXmp: return "xmp";
    case Elem::kIframe: return "iframe";
    case Elem::kNoembed: return "noembed";
    case Elem::kNoframes: return "noframes";
    case Elem::kNone: break;
  }
  return "";
}

// Only elements whose body is not ordinary markup get a value of their own. kScriptData is not
// returned here: a script starts as kScript, and Advance changes it once the type attribute has
// been read.
Elem ElemOf(std::string_view name) {
  std::string n = Lower(name);
  if (n == "script") return Elem::kScript;
  if (n == "style") return Elem::kStyle;
  if (n == "title") return Elem::kTitle;
  if (n == "textarea") return Elem::kTextarea;
  if (n == "xmp") return Elem::kXmp;
  if (n == "iframe") return Elem::kIframe;
  if (n == "noembed") return Elem::kNoembed;
  if (n == "noframes") return Elem::kNoframes;
  return Elem::kNone;
}

// Decides by its name how an attribute's value must be read. The order counts: "type" is special
// only on a script, and the "xlink:" prefix is cut before the other tests, so "xlink:href" is
// handled as "href".
AttrKind ClassifyAttr(std::string_view raw, Elem elem) {
  std::string n = Lower(raw);
  if (elem == Elem::kScript && n == "type") return AttrKind::kScriptType;
  if (n.rfind("xlink:", 0) == 0) n = n.substr(6);
  // The prefix alone decides, so event handlers need no list of names.
  if (n.rfind("on", 0) == 0) return AttrKind::kJS;
  if (n == "style") return AttrKind::kCSS;
  if (n == "srcset" || n == "imagesrcset") return AttrKind::kSrcset;
  if (n == "srcdoc") return AttrKind::kSrcdoc;
  static const char* const kURLAttrs[] = {
      "href", "src", "action", "formaction", "poster", "cite", "background", "longdesc", "usemap", "icon",
      "manifest", "codebase", "data", "classid", "profile", "archive", "ping", "lowsrc", "dynsrc",
  };
  for (const char* a : kURLAttrs) {
    if (n == a) return AttrKind::kURL;
  }
  // For custom data attributes the name is only a hint: "data-img-src" counts as a URL, "data-id"
  // as normal text.
  if (n.rfind("data-", 0) == 0) {
    std::string_view rest = std::string_view(n).substr(5);
    if (rest.find("url") != std::string_view::npos || rest.find("uri") != std::string_view::npos ||
        rest.find("src") != std::string_view::npos || rest.find("href") != std::string_view::npos) {
      return AttrKind::kURL;
    }
  }
  return AttrKind::kNormal;
}

// Decides whether a script body is followed by RunJS or passed over as raw text. Parameters, case
// and outer spaces are ignored: " Text/JavaScript; charset=utf-8" is compared as
// "text/javascript". The JSON types are listed too, so those bodies are tracked like JavaScript.
bool ScriptTypeIsJS(std::string_view raw) {
  std::string t = Lower(raw);
  size_t semi = t.find(';');
  if (semi != std::string::npos) t.resize(semi);
  while (!t.empty() && IsSpace(t.back())) t.pop_back();
  size_t a = 0;
  while (a < t.size() && IsSpace(t[a])) a++;
  t = t.substr(a);
  static const char* const kJS[] = {
      "", "text/javascript", "application/javascript", "module", "application/ecmascript", "text/ecmascript",
      "text/jscript", "text/livescript", "application/x-javascript", "text/x-javascript", "application/json",
      "application/ld+json", "importmap", "speculationrules",
  };
  for (const char* k : kJS) {
    if (t == k) return true;
  }
  return false;
}

// Called at the ">" of a tag. The reset drops the attribute state, then the element chosen at the
// tag's name decides the state of what follows. End tags carry kNone and so lead back to text.
void CloseTag(Ctx& c) {
  Elem e = c.elem;
  c = Ctx{};
  switch (e) {
    case Elem::kScript: c.st = St::kJS; break;
    case Elem::kStyle: c.st = St::kCSS; break;
    case Elem::kTitle:
    case Elem::kTextarea: c.st = St::kRCDATA; break;
    case Elem::kScriptData:
    case Elem::kXmp:
    case Elem::kIframe:
    case Elem::kNoembed:
    case Elem::kNoframes: c.st = St::kRawText; break;
    case Elem::kNone: c.st = St::kText; return;
  }
  // The element is put back after the reset because Advance needs its name to find the end tag of
  // the body.
  c.elem = e;
}

// Starts an attribute value. c.attr must already be classified, as it selects the state; setting
// c.delim is what sends Advance into its value branch until the delimiter turns up.
void EnterValue(Ctx& c, Delim d) {
  c.delim = d;
  c.url = UrlPart::kNone;
  // At the start of a handler no operand precedes, so a "/" there opens a regular expression.
  c.js = JsCtx::kRegexp;
  switch (c.attr) {
    case AttrKind::kURL: c.st = St::kURL; break;
    case AttrKind::kSrcset: c.st = St::kSrcset; break;
    case AttrKind::kJS: c.st = St::kJS; break;
    case AttrKind::kCSS: c.st = St::kCSS; break;
    default: c.st = St::kAttr; break;
  }
}

// Words after which an operand is expected. A "/" after "return" opens a regular expression, while
// after an ordinary name it divides.
bool IsRegexpKeyword(std::string_view w) {
  static const char* const kWords[] = {"break",      "case",   "continue", "delete", "do",   "else",
                                       "finally",    "in",     "instanceof", "return", "throw", "try",
                                       "typeof",     "void",   "new",      "yield",  "await", "of"};
  for (const char* k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// Bytes from 0x80 up count as name characters, which keeps a UTF-8 identifier in one piece.
bool IsIdentPart(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Follows JavaScript through one piece of text. The state lives in c, so a string, comment or
// regular expression left open goes on in the next piece. c.js remembers whether a "/" at the
// current point would divide or open a regular expression; each token in the kJS state updates it.
// On failure *off is the position within s.
bool RunJS(Ctx& c, std::string_view s, std::string* err, size_t* off) {
  size_t i = 0, n = s.size();
  while (i < n) {
    switch (c.st) {
      case St::kJS: {
        unsigned char ch = s[i];
        if (IsSpace(ch)) {
          i++;
        } else if (ch == '"') {
          c.st = St::kJSDqStr;
          i++;
        } else if (ch == '\'') {
          c.st = St::kJSSqStr;
          i++;
        } else if (ch == '`') {
          c.st = St::kJSBqStr;
          i++;
        } else if (ch == '/') {
          if (i + 1 < n && s[i + 1] == '/') {
            c.st = St::kJSLineCmt;
            i += 2;
          } else if (i + 1 < n && s[i + 1] == '*') {
            c.st = St::kJSBlockCmt;
            i += 2;
          } else if (c.js == JsCtx::kRegexp) {
            c.st = St::kJSRegexp;
            c.reClass = false;
            i++;
          } else if (c.js == JsCtx::kUnknown) {
            *err = "'/' could start a division or a regular expression";
            *off = i;
            // Guessing wrong would turn the code that follows into a regular expression body or
            // the reverse, so the text is refused instead.
            return false;
          } else {
            c.js = JsCtx::kRegexp;
            i++;
          }
        } else if (ch == '{') {
          // Braces are recorded only inside a template literal's substitution, where the matching
          // "}" has to be told from the one that ends the substitution. A plain brace pushes a 0
          // bit, "${" pushes a 1.
          if (c.jsDepth > 0) {
            if (c.jsDepth >= 31) {
              *err = "JavaScript braces nested too deep";
              *off = i;
              return false;
            }
            c.jsStack <<= 1;
            c.jsDepth++;
          }
          c.js = JsCtx::kRegexp;
          i++;
        } else if (ch == '}') {
          c.js = JsCtx::kRegexp;
          i++;
          if (c.jsDepth > 0) {
            // For `${ {a:1} }` the stack goes 1, then 10. The first "}" pops the 0 and stays in
            // code; the second pops the 1 and returns to the template literal.
            bool subst = c.jsStack & 1;
            c.jsStack >>= 1;
            c.jsDepth--;
            if (subst) c.st = St::kJSBqStr;
          }
        } else if (ch == ')' || ch == ']') {
          // A closed group or index is taken as an operand, so a following "/" divides.
          c.js = JsCtx::kDivOp;
          i++;
        } else if (ch == '+' || ch == '-') {
          size_t k = i;
          while (k < n && s[k] == static_cast<char>(ch)) k++;
          // An odd run ends in a binary or unary sign, so an operand follows, as in "a + /x/". An
          // even run is read as "++" or "--" after an operand, as in "i++ / 2".
          c.js = ((k - i) & 1) ? JsCtx::kRegexp : JsCtx::kDivOp;
          i = k;
        } else if (std::isdigit(ch) || (ch == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
          while (i < n && (IsIdentPart(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
          c.js = JsCtx::kDivOp;
        } else if (IsIdentPart(ch)) {
          size_t k = i;
          while (k < n && IsIdentPart(static_cast<unsigned char>(s[k]))) k++;
          // The whole word is compared, so "return" matches but "returned" is an ordinary name.
          c.js = IsRegexpKeyword(s.substr(i, k - i)) ? JsCtx::kRegexp : JsCtx::kDivOp;
          i = k;
        } else {
          c.js = JsCtx::kRegexp;
          i++;
        }
        break;
      }
      case St::kJSDqStr:
      case St::kJSSqStr: {
        char q = c.st == St::kJSDqStr ? '"' : '\'';
        while (i < n) {
          if (s[i] == '\\') {
            i += 2;
          } else if (s[i] == q) {
            c.st = St::kJS;
            // A finished string is an operand, so a "/" after it divides.
            c.js = JsCtx::kDivOp;
            i++;
            break;
          } else {
            i++;
          }
        }
        break;
      }
      case St::kJSBqStr: {
        while (i < n) {
          if (s[i] == '\\') {
            i += 2;
          } else if (s[i] == '`') {
            c.st = St::kJS;
            c.js = JsCtx::kDivOp;
            i++;
            break;
          } else if (s[i] == '$' && i + 1 < n && s[i + 1] == '{') {
            if (c.jsDepth >= 31) {
              *err = "JavaScript template literals nested too deep";
              *off = i;
              return false;
            }
            // Pushes a 1 bit so that the matching "}" leads back into this literal. Literals may
            // nest, one bit for each open substitution.
            c.jsStack = (c.jsStack << 1) | 1;
            c.jsDepth++;
            c.st = St::kJS;
            c.js = JsCtx::kRegexp;
            i += 2;
            break;
          } else {
            i++;
          }
        }
        break;
      }
      case St::kJSRegexp: {
        while (i < n) {
          char ch = s[i];
          if (ch == '\\') {
            i += 2;
          } else if (c.reClass) {
            // Inside brackets a "/" does not end the expression: in /[/]x/ the one that ends it is
            // the last.
            if (ch == ']') c.reClass = false;
            i++;
          } else if (ch == '[') {
            c.reClass = true;
            i++;
          } else if (ch == '/') {
            c.st = St::kJS;
            c.js = JsCtx::kDivOp;
            i++;
            break;
          } else {
            i++;
          }
        }
        break;
      }
      case St::kJSLineCmt: {
        while (i < n && s[i] != '\n' && s[i] != '\r') i++;
        if (i < n) {
          // c.js is left alone here and after a block comment, so a "/" behind a comment means
          // what it would have meant before it.
          c.st = St::kJS;
          i++;
        }
        break;
      }
      case St::kJSBlockCmt: {
        size_t e = s.find("*/", i);
        if (e == std::string_view::npos) {
          i = n;
        } else {
          c.st = St::kJS;
          i = e + 2;
        }
        break;
      }
      default: return true;
    }
  }
  return true;
}

bool RunURL(Ctx& c, std::string_view s, std::string* err, size_t* off) {
  for (size_t i = 0; i < s.size(); i++) {
    char ch = s[i];
    // A comma or space may start a new srcset candidate, whose scheme is open again.
    if (c.st == St::kSrcset && (ch == ',' || IsSpace(ch))) {
      c.url = UrlPart::kNone;
      continue;
    }
    switch (c.url) {
      case UrlPart::kNone:
      case UrlPart::kOpenLit:
        // strchr also finds the terminating NUL, so the extra test on ch keeps a zero byte from
        // settling the URL.
        c.url = std::strchr(":/?#", ch) && ch ? UrlPart::kSettled : UrlPart::kOpenLit;
        break;
      case UrlPart::kOpenVal:
        // The scheme would be made up of a value not known at this point, as with a value followed
        // by ":x". A "/", "?" or "#" instead shows that no scheme came before.
        if (ch == ':') {
          *err = "a \":\" right after a value in a URL attribute leaves its scheme undecidable";
          *off = i;
          return false;
        }
        if (ch == '/' || ch == '?' || ch == '#') c.url = UrlPart::kSettled;
        break;
      case UrlPart::kSettled:
        // Nothing later can reopen a plain URL. A srcset has to be read on, since another
        // candidate may follow.
        if (c.st == St::kURL) return true;
        break;
    }
  }
  return true;
}

// Runs the inside of an attribute value or a raw-text element body.
bool RunInner(Ctx& c, std::string_view s, bool decode, std::string* err, size_t* off) {
  switch (c.st) {
    case St::kURL:
    case St::kSrcset:
      // Attribute values are decoded first, because a browser resolves entities before it reads
      // the URL or script: "&#58;" acts as a colon. The temporary string lives until the call
      // returns, so the view of it stays valid.
      if (decode) return RunURL(c, DecodeEntities(s), err, off);
      return RunURL(c, s, err, off);
    case St::kJS:
    case St::kJSDqStr:
    case St::kJSSqStr:
    case St::kJSBqStr:
    case St::kJSRegexp:
    case St::kJSBlockCmt:
    case St::kJSLineCmt:
      if (decode) {
        bool ok = RunJS(c, DecodeEntities(s), err, off);
        // The offset counts bytes of the decoded text, so for the raw text it is only approximate
        // and is cut back to its length.
        if (!ok) *off = std::min(*off, s.size());
        return ok;
      }
      return RunJS(c, s, err, off);
    // CSS, plain attribute and raw text states have no inner state to follow; only their end
    // matters.
    default: return true;
  }
}

// Finds "</name" followed by a space, "/", ">" or the end of the text.
size_t FindEndTag(std::string_view s, size_t from, const char* name) {
  size_t len = std::strlen(name);
  for (size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (i + 2 + len > s.size()) continue;
    bool match = true;
    for (size_t k = 0; k < len; k++) {
      if (std::tolower(static_cast<unsigned char>(s[i + 2 + k])) != name[k]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    size_t e = i + 2 + len;
    // The character after the name must end it, so "</scripts>" does not close a script.
    if (e == s.size() || IsSpace(s[e]) || s[e] == '/' || s[e] == '>') return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Opens a value without a quote, as Advance does when the first character is not one. c.attr must
// hold the attribute's kind already.
void StartUnquotedValue(Ctx& c) { EnterValue(c, Delim::kSpace); }

// True where Advance could not go on after an inserted value: right behind "<" or "</", and inside
// a script's type value, which it has to see whole.
bool Unsplittable(const Ctx& c) {
  return c.st == St::kTagOpen || (c.st == St::kAttr && c.attr == AttrKind::kScriptType);
}

// Moves c over one piece of literal text; c carries over from piece to piece, so pieces must be
// passed in template order. Each round either consumes text or changes state without consuming,
// leaving the character to the next round. On failure it returns false with a message and the
// offset in s. An empty piece changes nothing.
bool Advance(Ctx& c, std::string_view s, std::string* err, size_t* errOff) {
  size_t i = 0, n = s.size();
  size_t typeStart = std::string_view::npos;  // start of a script's type value in this text
  while (i < n) {
    if (c.st == St::kUnreachable) return true;
    // This state means the previous text stopped at the end of a name. More name characters here
    // would change a classification already made, so only a space, "=", ">" or "/" may follow.
    if (c.st == St::kAttrName) {
      if (!IsSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') {
        *err = "a template action splits an attribute name";
        *errOff = i;
        return false;
      }
      c.st = St::kAfterName;
    }
    // The same rule for tag names: "<di" in one piece and "v>" in the next is refused.
    if (c.st == St::kTagName) {
      if (!IsSpace(s[i]) && s[i] != '>' && s[i] != '/') {
        *err = "a template action splits a tag name";
        *errOff = i;
        return false;
      }
      c.st = St::kTag;
    }
    if (c.st == St::kTagOpen) {
      *err = "a template action splits a tag name";
      *errOff = i;
      return false;
    }
    if (c.delim != Delim::kNone) {
      // Inside an attribute value: find where it ends.
      size_t end;
      // The end is searched in the raw text, before entities are decoded, so a quote written as
      // "&#34;" stays part of the value.
      if (c.delim == Delim::kDouble) {
        end = s.find('"', i);
      } else if (c.delim == Delim::kSingle) {
        end = s.find('\'', i);
      } else {
        end = s.find_first_of(" \t\n\f\r>", i);
      }
      size_t stop = end == std::string_view::npos ? n : end;
      std::string_view chunk = s.substr(i, stop - i);
      if (c.attr == AttrKind::kScriptType) {
        // typeStart is unset when the value began in an earlier piece, which leaves only part of
        // the type visible.
        if (typeStart == std::string_view::npos) {
          *err = "cannot decide the type of this script";
          *errOff = i;
          return false;
        }
      } else {
        size_t off = 0;
        if (!RunInner(c, chunk, true, err, &off)) {
          *errOff = i + off;
          return false;
        }
      }
      // The value goes on in the next piece, so c keeps its delimiter.
      if (end == std::string_view::npos) return true;
      if (c.attr == AttrKind::kScriptType) {
        // This must happen before the reset below, since CloseTag later picks the body's state by
        // this element.
        c.elem = ScriptTypeIsJS(s.substr(typeStart, end - typeStart)) ? Elem::kScript : Elem::kScriptData;
        typeStart = std::string_view::npos;
      }
      Elem e = c.elem;
      bool quoted = c.delim != Delim::kSpace;
      c = Ctx{};
      c.st = St::kTag;
      c.elem = e;
      // A closing quote is consumed. The space or ">" behind an unquoted value is left for the
      // kTag state, which needs to see the ">".
      i = quoted ? end + 1 : end;
      continue;
    }
    switch (c.st) {
      case St::kText: {
        size_t j = s.find('<', i);
        if (j == std::string_view::npos) return true;
        if (s.compare(j, 4, "<!--") == 0) {
          c.st = St::kHTMLCmt;
          i = j + 4;
          break;
        }
        size_t k = j + 1;
        bool endTag = false;
        if (k < n && s[k] == '/') {
          endTag = true;
          k++;
        }
        if (k == n) {
          // What follows could be a tag name.
          c.st = St::kTagOpen;
          return true;
        }
        if (k < n && std::isalpha(static_cast<unsigned char>(s[k]))) {
          size_t e = k;
          while (e < n && !IsSpace(s[e]) && s[e] != '>' && s[e] != '/') e++;
          // The element is set even though the tag is unfinished; the kTagName check makes sure
          // the next piece does not extend the name.
          if (e == n) {
            // The name ends with this text; the next text must not extend it.
            c.elem = endTag ? Elem::kNone : ElemOf(s.substr(k, e - k));
            c.st = St::kTagName;
            return true;
          }
          c.elem = endTag ? Elem::kNone : ElemOf(s.substr(k, e - k));
          c.st = St::kTag;
          i = e;
        } else {
          // A "<" not followed by a letter is plain text, as in "a < b"; the search resumes just
          // behind it.
          i = j + 1;
        }
        break;
      }
      case St::kHTMLCmt: {
        size_t e = s.find("-->", i);
        if (e == std::string_view::npos) return true;
        c.st = St::kText;
        i = e + 3;
        break;
      }
      case St::kTag: {
        while (i < n && IsSpace(s[i])) i++;
        if (i == n) return true;
        if (s[i] == '>') {
          CloseTag(c);
          i++;
        } else if (s[i] == '/') {
          i++;
        } else {
          // The first character is taken into the name unseen, even "=", so a name has at least
          // one character and the loop moves forward.
          size_t e = i + 1;
          while (e < n && !IsSpace(s[e]) && s[e] != '=' && s[e] != '>' && s[e] != '/') e++;
          if (e == n) {
            // The name ends with this text; the next text must not extend it.
            c.attr = ClassifyAttr(s.substr(i, e - i), c.elem);
            c.st = St::kAttrName;
            return true;
          }
          c.attr = ClassifyAttr(s.substr(i, e - i), c.elem);
          c.st = St::kAfterName;
          i = e;
        }
        break;
      }
      case St::kAfterName: {
        while (i < n && IsSpace(s[i])) i++;
        if (i == n) return true;
        if (s[i] == '=') {
          c.st = St::kBeforeValue;
          i++;
        } else {
          c.st = St::kTag;
          // An attribute without a value. The character is not consumed, as it may start the next
          // name or close the tag.
          c.attr = AttrKind::kNone;
        }
        break;
      }
      case St::kBeforeValue: {
        while (i < n && IsSpace(s[i])) i++;
        if (i == n) return true;
        AttrKind kind = c.attr;
        if (s[i] == '>') {
          // An empty value, as in "<a href=>". The ">" stays for kTag, which closes the tag.
          c.st = St::kTag;
          c.attr = AttrKind::kNone;
          break;
        }
        if (s[i] == '"' || s[i] == '\'') {
          EnterValue(c, s[i] == '"' ? Delim::kDouble : Delim::kSingle);
          i++;
        } else {
          EnterValue(c, Delim::kSpace);
        }
        // i is already past the opening quote here, so the type is later cut out without it.
        if (kind == AttrKind::kScriptType) typeStart = i;
        break;
      }
      case St::kRCDATA:
      case St::kRawText:
      case St::kJS:
      case St::kJSDqStr:
      case St::kJSSqStr:
      case St::kJSBqStr:
      case St::kJSRegexp:
      case St::kJSBlockCmt:
      case St::kJSLineCmt:
      case St::kCSS: {
        // Script and style states inside attributes have a delimiter and were handled above, so
        // here they mean an element body. ElemName returns string literals, so name.data() ends in
        // NUL as FindEndTag requires.
        std::string_view name = ElemName(c.elem);
        size_t e = FindEndTag(s, i, name.data());
        size_t stop = e == std::string_view::npos ? n : e;
        size_t off = 0;
        // The end tag is located before the script is read, so "</script>" ends the body even
        // inside a JavaScript string. Entities are not decoded, as browsers do not decode them in
        // scripts either.
        if (!RunInner(c, s.substr(i, stop - i), false, err, &off)) {
          *errOff = i + off;
          return false;
        }
        if (e == std::string_view::npos) return true;
        // The reset also drops the element, so the ">" of the end tag leads back to text. For
        // "</title>" i lands on that ">".
        c = Ctx{};
        c.st = St::kTag;
        i = e + 2 + name.size();
        break;
      }
      default:
        *err = "cannot follow the markup here";
        *errOff = i;
        return false;
    }
  }
  return true;
}

// Puts a context into words: the state, then the kind of quoting, the element, and what is known
// of the URL or of the next "/".
std::string Describe(const Ctx& c) {
  const char* st = "";
  switch (c.st) {
    case St::kText: st = "text"; break;
    case St::kRCDATA: st = "RCDATA element text"; break;
    case St::kRawText: st = "raw text element"; break;
    case St::kTagOpen: st = "tag, before its name"; break;
    case St::kTagName: st = "tag, after its name"; break;
    case St::kTag: st = "tag, where an attribute name is expected"; break;
    case St::kAttrName: st = "attribute name"; break;
    case St::kAfterName: st = "tag, after an attribute name"; break;
    case St::kBeforeValue: st = "tag, before an attribute value"; break;
    case St::kAttr: st = "attribute value"; break;
    case St::kURL: st = "URL attribute"; break;
    case St::kSrcset: st = "srcset attribute"; break;
    case St::kJS: st = "JavaScript"; break;
    case St::kJSDqStr: st = "JavaScript double-quoted string"; break;
    case St::kJSSqStr: st = "JavaScript single-quoted string"; break;
    case St::kJSBqStr: st = "JavaScript template literal"; break;
    case St::kJSRegexp: st = "JavaScript regular expression"; break;
    case St::kJSBlockCmt: st = "JavaScript block comment"; break;
    case St::kJSLineCmt: st = "JavaScript line comment"; break;
    case St::kCSS: st = "CSS"; break;
    case St::kHTMLCmt: st = "HTML comment"; break;
    case St::kUnreachable: st = "unreachable"; break;
  }
  std::string out = st;
  if (c.delim != Delim::kNone) {
    out += c.delim == Delim::kDouble ? " (in a double-quoted attribute)"
           : c.delim == Delim::kSingle ? " (in a single-quoted attribute)"
                                       : " (in an unquoted attribute)";
  }
  if (c.elem != Elem::kNone && (c.st == St::kJS || c.st == St::kCSS || c.st == St::kRCDATA || c.st == St::kRawText)) {
    out += " of <";
    out += ElemName(c.elem);
    out += ">";
  }
  if (c.st == St::kURL || c.st == St::kSrcset) {
    // Indexed by the numeric value of UrlPart, so the strings must stay in the order of that enum.
    static const char* const kParts[] = {"start", "before its scheme", "after a value, before its scheme", "after its scheme"};
    out += ", ";
    out += kParts[static_cast<int>(c.url)];
  }
  if (c.st == St::kJS && c.js == JsCtx::kUnknown) out += ", unknown whether \"/\" divides";
  return out;
}

}  // namespace lm::tmpl
