/*
 * Separates a document's front matter from its body and reduces Markdown to plain text for
 * summaries and search. ParseFrontMatter reads the header as simple "key: value" lines, not as
 * full YAML. The title and text helpers that take a whole document parse it first and then work on
 * the result, so callers holding a FrontMatter can use the other forms and avoid a second parse.
 */
#include "index/frontmatter.h"

#include <re2/re2.h>

#include "core/strings.h"
#include "core/utf8.h"
#include "index/project_links.h"

namespace lm {

namespace {

const RE2& H1Pattern() {
  // White space must follow the single "#", so deeper headings such as "## Setup" do not match.
  static const RE2 re("(?m)^#\\s+(.+)$");
  return re;
}

// Finds "---\r?\n<header>\r?\n---\r?\n?" at the start of text, the header
// being the shortest that works; sets the header and the body offset.
bool SplitHeader(std::string_view text, std::string_view* header, size_t* body_start) {
  size_t hstart;
  if (StartsWith(text, "---\n")) {
    hstart = 4;
  } else if (StartsWith(text, "---\r\n")) {
    hstart = 5;
  } else {
    return false;
  }
  // The search starts behind the opening line, so that line's own newline cannot begin the closing
  // marker. Without a closing marker the text has no header at all.
  size_t p = text.find("\n---", hstart);
  if (p == std::string_view::npos) return false;
  size_t hend = p;
  if (hend > hstart && text[hend - 1] == '\r') --hend;
  *header = text.substr(hstart, hend - hstart);
  // Steps over the newline and three dashes. The line end after them is optional, so a document
  // may stop right at the marker.
  size_t q = p + 4;
  if (q < text.size() && text[q] == '\r') ++q;
  if (q < text.size() && text[q] == '\n') ++q;
  *body_start = q;
  return true;
}

std::string UnquoteValue(std::string_view v) { return TrimChars(utf8::TrimSpace(v), "\"'"); }

// Unicode-aware split on white space, joined by single blanks.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      space = utf8::IsSpace(utf8::Decode(s, i, &len));
    }
    if (space) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing space disappears: "  a \n b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      // Copies the whole character, which may be several bytes long.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

FrontMatter ParseFrontMatter(std::string_view text) {
  FrontMatter fm;
  // A byte order mark would hide the opening dashes, so it is removed first.
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view header;
  size_t body_start = 0;
  if (!SplitHeader(text, &header, &body_start)) {
    fm.Body = std::string(text);
    return fm;
  }
  fm.Body = std::string(text.substr(body_start));
  std::vector<std::string> demo_links;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t nl = header.find('\n', pos);
    std::string_view raw = header.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moving past the size ends the loop after the last line, which has no newline of its own.
    pos = nl == std::string_view::npos ? header.size() + 1 : nl + 1;
    std::string line = utf8::TrimSpace(raw);
    // The first colon separates key and value, so "title: Part 1: Start" keeps "Part 1: Start".
    // Lines without a colon, such as the items of an indented list, are skipped.
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string key = ToLowerASCII(utf8::TrimSpace(std::string_view(line).substr(0, colon)));
    std::string value = UnquoteValue(std::string_view(line).substr(colon + 1));
    // When a key is repeated, the last value wins, also between aliases such as date and
    // published. Demo links are collected instead.
    if (key == "title") {
      fm.Title = value;
    } else if (key == "description") {
      fm.Description = value;
    } else if (key == "summary") {
      fm.Summary = value;
    } else if (key == "tags") {
      // Strips the brackets of an inline list, so "[a, b]" is kept as "a, b".
      fm.Tags = TrimChars(value, "[] ");
    } else if (key == "category" || key == "categories") {
      fm.Categories = TrimChars(value, "[] ");
    } else if (key == "author") {
      fm.Author = value;
    } else if (key == "date" || key == "published" || key == "published_at") {
      fm.Date = value;
    } else if (key == "url" || key == "website" || key == "home_url" || key == "homepage") {
      fm.Website = value;
    } else if (key == "demo" || key == "demos" || key == "demo_url" || key == "demo_link") {
      for (std::string& link : DecodeDemoURLs(value)) demo_links.push_back(std::move(link));
    }
  }
  // Merged after the loop, so links from all demo keys end up in one list; Demo is the encoded
  // form of that list.
  fm.Demos = MergeDemoURLs("", demo_links);
  fm.Demo = EncodeDemoURLs(fm.Demos);
  return fm;
}

std::string ExtractTitle(const FrontMatter& fm, std::string_view fallback) {
  if (!fm.Title.empty()) return fm.Title;
  std::string heading;
  // The heading may stand anywhere in the body, and the plain search for "#" spares the pattern on
  // bodies without one.
  if (fm.Body.find('#') != std::string::npos && RE2::PartialMatch(fm.Body, H1Pattern(), &heading))
    return utf8::TrimSpace(heading);
  return std::string(fallback);
}

std::string ExtractTitle(std::string_view text, std::string_view fallback) {
  return ExtractTitle(ParseFrontMatter(text), fallback);
}

std::string StripMarkdownBody(std::string_view body) {
  static const RE2 kFence("(?s)```([a-zA-Z0-9_+-]*)\\r?\\n(.*?)```");
  static const RE2 kImage("!\\[([^\\]]*)\\]\\(([^)]+)\\)");
  static const RE2 kLink("\\[([^\\]]+)\\]\\(([^)]+)\\)");
  static const RE2 kCode("`([^`]+)`");
  static const RE2 kHeading("(?m)^(#{1,6})\\s+(.+)$");
  static const RE2 kBold("\\*\\*([^*]+)\\*\\*");
  static const RE2 kItalic("\\*([^*]+)\\*");
  std::string s(body);
  // Each pass runs only when its marker character occurs at all.
  const bool tick = s.find('`') != std::string::npos;
  // Fenced blocks go first and vanish with their content. The inline code pass further down would
  // otherwise pair up their backticks.
  if (tick) RE2::GlobalReplace(&s, kFence, " ");
  if (s.find('[') != std::string::npos) {
    // Images must go before links: the link pattern also matches the bracketed part of an image
    // and would leave "!" and its alternative text behind.
    RE2::GlobalReplace(&s, kImage, " ");
    RE2::GlobalReplace(&s, kLink, "\\1");
  }
  if (tick) RE2::GlobalReplace(&s, kCode, "\\1");
  if (s.find('#') != std::string::npos) RE2::GlobalReplace(&s, kHeading, "\\2");
  if (s.find('*') != std::string::npos) {
    // Bold goes before italic, because the italic pattern would turn "**a**" into "*a*".
    RE2::GlobalReplace(&s, kBold, "\\1");
    RE2::GlobalReplace(&s, kItalic, "\\1");
  }
  std::string cleaned;
  cleaned.reserve(s.size());
  for (char c : s) {
    // A table bar becomes a blank so that neighbouring cells do not run together: "a|b" gives "a
    // b".
    if (c == '|') {
      cleaned.push_back(' ');
    } else if (c != '#') {
      cleaned.push_back(c);
    }
  }
  return CollapseSpace(cleaned);
}

std::string StripMarkdown(std::string_view text) { return StripMarkdownBody(ParseFrontMatter(text).Body); }

std::string StripLeadingH1IfMatch(std::string_view body_in, std::string_view title_in) {
  std::string title = utf8::TrimSpace(title_in);
  // Line ends are unified before any check, so a body whose heading stays is also returned with
  // plain newlines.
  std::string body = ReplaceAll(body_in, "\r\n", "\n");
  if (title.empty() || body.empty()) return body;
  std::vector<std::string> lines = Split(body, "\n");
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!utf8::TrimSpace(lines[i]).empty()) {
      first = i;
      break;
    }
  }
  if (first == lines.size()) return body;
  std::string heading;
  // Only the first line with visible text is considered, and it must be a level-one heading.
  if (!RE2::FullMatch(lines[first], "#\\s+(.+)", &heading)) return body;
  if (!utf8::EqualFold(utf8::TrimSpace(heading), title)) return body;
  lines.erase(lines.begin() + static_cast<long>(first));
  std::string joined = Join(lines, "\n");
  // Removes the empty lines around the dropped heading: "\n# App\n\nText" with the title "app"
  // becomes "Text".
  size_t lead = joined.find_first_not_of('\n');
  return lead == std::string::npos ? std::string() : joined.substr(lead);
}

}  // namespace lm
