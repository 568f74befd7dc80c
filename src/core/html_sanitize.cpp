/*
 * Cleans HTML by parsing it with Gumbo and writing a new text from the tree instead of editing the
 * input. SanitizePublicPageHTML hands the parsed children to WriteNode, which drops, unwraps or
 * writes an element according to the name tables and recurses through WriteChildren.
 * WriteAttributes filters names first, then values, using SafeURL and SafeStyle. The parser has
 * already decoded character references, so text and values are escaped again on output.
 * UnescapeHTMLText stands apart and returns such decoded text as it is.
 */
#include "core/html_sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <string>

#include "core/strings.h"

namespace lm {

namespace {

// Elements written back, with their own attributes beside the global ones.
struct AllowedElement {
  // Lower case, because FindAllowed compares it exactly with the lower-case name from ElementName.
  const char* name;
  const char* attrs;  // space-separated
};

constexpr AllowedElement kAllowed[] = {
    {"a", "href target rel name"}, {"abbr", ""}, {"address", ""}, {"article", ""}, {"aside", ""},
    {"b", ""}, {"bdi", ""}, {"bdo", ""}, {"blockquote", "cite"}, {"br", ""}, {"caption", ""},
    {"center", ""}, {"cite", ""}, {"code", ""}, {"col", "span width"}, {"colgroup", "span"}, {"dd", ""},
    {"del", "cite datetime"}, {"details", "open"}, {"dfn", ""}, {"div", "align"}, {"dl", ""}, {"dt", ""},
    {"em", ""}, {"figcaption", ""}, {"figure", ""}, {"footer", ""}, {"h1", "align"}, {"h2", "align"},
    {"h3", "align"}, {"h4", "align"}, {"h5", "align"}, {"h6", "align"}, {"header", ""}, {"hr", ""},
    {"i", ""}, {"img", "src alt width height loading"}, {"ins", "cite datetime"}, {"kbd", ""}, {"li", "value"},
    {"main", ""}, {"mark", ""}, {"nav", ""}, {"ol", "start type reversed"}, {"p", "align"}, {"pre", ""},
    {"q", "cite"}, {"s", ""}, {"samp", ""}, {"section", ""}, {"small", ""}, {"span", ""}, {"strike", ""},
    {"strong", ""}, {"sub", ""}, {"summary", ""}, {"sup", ""}, {"table", "border cellpadding cellspacing width"},
    {"tbody", ""}, {"td", "colspan rowspan align valign width"}, {"tfoot", ""},
    {"th", "colspan rowspan align valign width scope"}, {"thead", ""}, {"time", "datetime"}, {"tr", ""},
    {"tt", ""}, {"u", ""}, {"ul", "type"}, {"var", ""}, {"wbr", ""},
};

constexpr const char* kGlobalAttrs[] = {"class", "id", "title", "lang", "dir", "role", "style"};

// Dropped together with everything inside them.
constexpr const char* kDropWithContent[] = {
    "script", "style",    "iframe",   "frame", "frameset", "object", "embed",  "applet", "noscript",
    "noembed", "noframes", "template", "svg",   "math",     "textarea", "select", "option", "button",
    "input",  "title",    "head",     "meta",  "link",     "base",   "xmp",    "plaintext", "param",
    "source", "track",    "audio",    "video", "canvas",   "portal", "dialog",
};

// Written without children or an end tag. A void element added to kAllowed belongs here too, or it
// would get a closing tag.
constexpr const char* kVoid[] = {"br", "hr", "img", "col", "wbr"};

template <size_t N>
bool In(const char* const (&list)[N], std::string_view name) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* s) { return name == s; });
}

const AllowedElement* FindAllowed(std::string_view name) {
  for (const auto& e : kAllowed)
    if (name == e.name) return &e;
  return nullptr;
}

bool HasWord(const char* words, std::string_view w) {
  for (const auto& item : Fields(words))
    if (item == w) return true;
  return false;
}

// A known tag gives Gumbo's own lower-case name. For an unknown one the name is cut out of the
// source tag, so Foo-Bar with attributes gives foo-bar; that piece points into the parsed buffer,
// which must still be alive.
std::string ElementName(const GumboElement& el, const GumboNode* node) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ToLowerASCII(std::string_view(piece.data, piece.length));
}

// Control characters and blanks are ignored by browsers inside a scheme
// ("java\tscript:"), so they are removed before the scheme is read.
std::string CompactURL(std::string_view v) {
  std::string out;
  for (unsigned char c : v)
    if (c > 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  return out;
}

// Judges an address by its scheme. The compacted lower-case copy serves the check alone, and the
// caller writes the raw value. "JAVA script:x" compacts to "javascript:x", whose scheme is not
// listed, so it fails.
bool SafeURL(std::string_view value, bool image) {
  std::string u = ToLowerASCII(CompactURL(value));
  if (u.empty()) return true;
  // A colon ends a scheme only when no slash, question mark or hash comes before it. In "/a:b" the
  // slash at 0 precedes the colon at 2, so the address is relative; in "tel:1/2" the colon at 3
  // comes first and "tel" is the scheme.
  size_t colon = u.find(':');
  size_t stop = u.find_first_of("/?#");
  if (colon == std::string::npos || (stop != std::string::npos && stop < colon)) return true;  // relative
  std::string scheme = u.substr(0, colon);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") return true;
  // Inline images are accepted for the src of img alone and only in these four types;
  // data:image/svg+xml fails.
  if (image && scheme == "data") {
    for (const char* t : {"data:image/png", "data:image/jpeg", "data:image/gif", "data:image/webp"})
      if (StartsWith(u, t)) return true;
  }
  return false;
}

// Inline styles may not load anything or run script-like expressions.
bool SafeStyle(std::string_view value) {
  // Blanks go first so that a word broken by a tab still matches. A backslash or comment opener is
  // refused outright, since CSS escapes and comments could spell a listed word in another form.
  // Matching is by substring, so scroll-behavior is refused too.
  std::string s = ToLowerASCII(CompactURL(value));
  for (const char* bad : {"expression", "javascript:", "vbscript:", "url(", "@import", "behavior", "-moz-binding", "\\", "/*"})
    if (Contains(s, bad)) return false;
  return true;
}

// Quotes stay as they are, since they have no meaning between tags; attribute values need
// EscapeAttr.
void EscapeText(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

void EscapeAttr(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

void WriteNode(std::string& out, const GumboNode* node, int depth);

void WriteChildren(std::string& out, const GumboVector& children, int depth) {
  for (unsigned i = 0; i < children.length; ++i) WriteNode(out, static_cast<const GumboNode*>(children.data[i]), depth);
}

void WriteAttributes(std::string& out, const std::string& name, const AllowedElement& allowed, const GumboElement& el) {
  bool has_target_blank = false, wrote_rel = false;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string an = ToLowerASCII(a->name);
    const std::string_view raw = a->value;
    bool ok = In(kGlobalAttrs, an) || HasWord(allowed.attrs, an) || StartsWith(an, "data-") || StartsWith(an, "aria-");
    // No listed name starts with "on"; this test keeps event handlers out even if a table entry
    // ever does.
    if (!ok || StartsWith(an, "on")) continue;
    if (StartsWith(an, "data-") || StartsWith(an, "aria-")) {
      // The rest of such a name is free text from the input and is written unescaped, so its
      // characters are limited here. Both prefixes are 5 long, so a size above 5 means something
      // follows them.
      bool clean = an.size() > 5 && std::all_of(an.begin(), an.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
      if (!clean) continue;
    }
    if (an == "style" && !SafeStyle(raw)) continue;
    const bool address = an == "href" || an == "src" || an == "cite";
    std::string value(address && !SafeURL(raw, name == "img" && an == "src") ? std::string_view("#") : raw);
    if (an == "target" && value == "_blank") has_target_blank = true;
    if (an == "rel") {
      wrote_rel = true;
      // An existing rel keeps its words, whatever the target: "nofollow" becomes "nofollow
      // noopener".
      if (!Contains(value, "noopener")) value = Trim(value + " noopener");
    }
    out += ' ';
    out += an;
    out += "=\"";
    EscapeAttr(out, value);
    out += '"';
  }
  // Decided after the loop because target and rel may come in either order. With a rel already
  // written, a second one would be a duplicate attribute.
  if (has_target_blank && !wrote_rel) out += " rel=\"noopener noreferrer\"";
}

// Elements deeper than 200 are left out, but text directly inside an element at depth 200 still
// appears, because text returns before the depth test. Unwrapped levels count as well, since they
// use the stack just the same.
void WriteNode(std::string& out, const GumboNode* node, int depth) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      EscapeText(out, node->v.text.text);
      return;
    case GUMBO_NODE_COMMENT:
    case GUMBO_NODE_DOCUMENT:
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
  }
  const GumboElement& el = node->v.element;
  // Deeply nested markup is cut instead of recursing without bound.
  if (depth > 200) return;
  if (el.tag_namespace != GUMBO_NAMESPACE_HTML) return;  // svg and math content
  std::string name = ElementName(el, node);
  // This test must come before FindAllowed: script and its like are not in kAllowed either, and
  // would otherwise lose their tags but leave their content in the page.
  if (In(kDropWithContent, name)) return;
  const AllowedElement* allowed = FindAllowed(name);
  if (!allowed) {  // unknown or not allowed: keep what is inside
    WriteChildren(out, el.children, depth + 1);
    return;
  }
  out += '<';
  out += name;
  WriteAttributes(out, name, *allowed, el);
  out += '>';
  if (In(kVoid, name)) return;
  WriteChildren(out, el.children, depth + 1);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

std::string SanitizePublicPageHTML(std::string_view html) {
  std::string in = Trim(html);
  if (in.empty()) return "";
  // The parser aborts the process on some CDATA sections inside math in a
  // table. CDATA only means something inside svg and math, which are
  // dropped with their content anyway; elsewhere it is a bogus comment up
  // to the next ">", and "<! [" is read just the same.
  for (size_t at = 0; (at = in.find("<![CDATA[", at)) != std::string::npos; at += 3) in.insert(at + 2, 1, ' ');
  GumboOptions opts = kGumboDefaultOptions;
  // Parses as if inside a div, so no head or body is added around the content. The root is only a
  // wrapper, which is why its children are written and not the root itself.
  opts.fragment_context = GUMBO_TAG_DIV;
  opts.fragment_namespace = GUMBO_NAMESPACE_HTML;
  opts.max_errors = 0;
  // The tree keeps pointers into the input buffer, so the string must not change until the output
  // is destroyed.
  GumboOutput* doc = gumbo_parse_with_options(&opts, in.data(), in.size());
  std::string out;
  if (doc && doc->root && doc->root->type == GUMBO_NODE_ELEMENT) WriteChildren(out, doc->root->v.element.children, 0);
  if (doc) gumbo_destroy_output(&opts, doc);
  // Trimmed again, since dropped elements at either end can leave blanks behind.
  return Trim(out);
}

std::string UnescapeHTMLText(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // Text inside a <title> is RCDATA: references are decoded, tags are not.
  GumboOptions opts = kGumboDefaultOptions;
  opts.fragment_context = GUMBO_TAG_TITLE;
  opts.fragment_namespace = GUMBO_NAMESPACE_HTML;
  opts.max_errors = 0;
  GumboOutput* doc = gumbo_parse_with_options(&opts, text.data(), text.size());
  std::string out;
  if (doc && doc->root && doc->root->type == GUMBO_NODE_ELEMENT) {
    const GumboVector& kids = doc->root->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* n = static_cast<const GumboNode*>(kids.data[i]);
      // The result is plain text: "a &lt; b" becomes "a < b" and has to be escaped again before it
      // goes into HTML.
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) out += n->v.text.text;
    }
  }
  if (doc) gumbo_destroy_output(&opts, doc);
  return out;
}

}  // namespace lm
