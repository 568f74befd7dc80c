/*
 * Renders Markdown to HTML on two levels. RenderMarkdownBody swaps fenced code for placeholder
 * lines, then walks the body line by line with at most one paragraph or list open, and passes text
 * to inlineMD. That function puts tokens in place of code, images and link tags, escapes the rest,
 * adds bold and italic, and expands the tokens last. Both levels depend on this order: finished
 * HTML must be out of the text while later passes run.
 */
#include "render/markdown.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/html.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

namespace {

const RE2& RulePattern() {
  static const RE2 re("(?m)^-{3,}\\s*$");
  return re;
}
// White space must follow the one to six hashes, so "#tag" and a run of seven hashes stay
// paragraph text.
const RE2& HeadingPattern() {
  static const RE2 re("(?m)^(#{1,6})\\s+(.+)$");
  return re;
}

// Inline elements already made are kept out of the later passes as tokens
// "\x01<n>\x02"; these two bytes are removed from the source first, so an
// author cannot forge one.
class InlineTokens {
 public:
  // The number in the token is the index in items_. The source is what the token turns back into
  // when it ends up inside an address or alt text, where markup is not wanted.
  std::string Add(std::string html, std::string source) {
    items_.push_back({std::move(html), std::move(source)});
    return "\x01" + std::to_string(items_.size() - 1) + "\x02";
  }
  // Replaces every token by its HTML, or by its source text.
  std::string Expand(std::string_view s, bool as_source) const {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '\x01') {
        size_t end = s.find('\x02', i);
        // A start byte with no end byte after it is copied like an ordinary character; a token
        // whose number has no item is dropped.
        if (end != std::string_view::npos) {
          size_t n = static_cast<size_t>(LeadingInt64(s.substr(i + 1, end - i - 1)));
          if (n < items_.size()) out += as_source ? items_[n].source : items_[n].html;
          i = end + 1;
          continue;
        }
      }
      out.push_back(s[i++]);
    }
    return out;
  }

 private:
  struct Item {
    std::string html;
    std::string source;
  };
  std::vector<Item> items_;
};

// Replaces each match of re in *s by make(groups), left to right.
template <typename F>
void ReplaceEach(std::string* s, const RE2& re, F make) {
  // Group 0 is the whole match, so there is one more than the pattern captures.
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(ngroups));
  std::vector<std::string_view> groups(static_cast<size_t>(ngroups));
  // The groups given to make are views into *s, which stays untouched until the end so that views
  // and offsets remain valid while out grows.
  std::string out;
  std::string_view text(*s);
  const re2::StringPiece whole(s->data(), s->size());
  size_t pos = 0;
  bool any = false;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(), ngroups)) {
    any = true;
    // A group that took no part in the match has null data and becomes an empty view.
    for (int k = 0; k < ngroups; ++k)
      groups[static_cast<size_t>(k)] = pieces[static_cast<size_t>(k)].data() == nullptr
                                           ? std::string_view()
                                           : std::string_view(pieces[static_cast<size_t>(k)].data(),
                                                              pieces[static_cast<size_t>(k)].size());
    size_t start = static_cast<size_t>(pieces[0].data() - whole.data());
    out.append(text.substr(pos, start - pos));
    out += make(groups);
    pos = start + groups[0].size();
    // An empty match would be found again at the same place forever, so one character is copied
    // and stepped over. At the end of the text this moves pos past the size, which ends the loop.
    if (groups[0].empty()) {
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (!any) return;
  if (pos < text.size()) out.append(text.substr(pos));
  *s = std::move(out);
}

}  // namespace

namespace md {

std::string resolveURL(std::string_view address, std::string_view base_path) {
  if (address.empty()) return "";
  // Schemes are tested on a trimmed, lower-case copy, so " JavaScript:x" becomes "#" as well.
  std::string lower = ToLowerASCII(utf8::TrimSpace(address));
  if (StartsWith(lower, "javascript:") || StartsWith(lower, "vbscript:") || StartsWith(lower, "data:")) return "#";
  if (HasPrefixFoldASCII(address, "http://") || HasPrefixFoldASCII(address, "https://") ||
      HasPrefixFoldASCII(address, "mailto:") || StartsWith(address, "/"))
    return std::string(address);
  std::string base = base_path.empty() ? "/" : std::string(base_path);
  // Base "/docs/a" and address "../b.png" join to "//docs/a/../b.png"; the doubled slash and the
  // dots are left for Clean to reduce.
  std::string joined = "/" + base + "/" + std::string(address);
  return path::Clean(joined);
}

std::string inlineMD(std::string_view text_in, std::string_view base_path) {
  static const RE2 kCode("`([^`]+)`");
  static const RE2 kImage("!\\[([^\\]]*)\\]\\(([^)]+)\\)");
  static const RE2 kLink("\\[([^\\]]+)\\]\\(([^)]+)\\)");
  static const RE2 kBold("\\*\\*([^*]+)\\*\\*");
  static const RE2 kItalic("\\*([^*]+)\\*");

  std::string s;
  s.reserve(text_in.size());
  for (char c : text_in)
    if (c != '\x01' && c != '\x02') s.push_back(c);

  InlineTokens tokens;
  // Code goes first, so brackets and asterisks between backticks are hidden in a token before the
  // other patterns look for them.
  if (s.find('`') != std::string::npos) {
    ReplaceEach(&s, kCode, [&](const std::vector<std::string_view>& g) {
      return tokens.Add("<code>" + HTMLEscape(g[1]) + "</code>", std::string(g[0]));
    });
  }
  if (s.find('[') != std::string::npos) {
    // Images go before links: the link pattern also matches the "[alt](src)" inside "![alt](src)"
    // and would leave the "!" behind.
    ReplaceEach(&s, kImage, [&](const std::vector<std::string_view>& g) {
      // Backticks in the address have become tokens by now; expanding them as source restores the
      // address as it was typed.
      std::string src = resolveURL(utf8::TrimSpace(tokens.Expand(g[2], true)), base_path);
      std::string alt = tokens.Expand(g[1], true);
      return tokens.Add("<img src=\"" + HTMLEscape(src) + "\" alt=\"" + HTMLEscape(alt) + "\">",
                        tokens.Expand(g[0], true));
    });
    ReplaceEach(&s, kLink, [&](const std::vector<std::string_view>& g) {
      std::string href = resolveURL(utf8::TrimSpace(tokens.Expand(g[2], true)), base_path);
      // The text stays in the line, so the escape pass below escapes it once
      // and bold or italic may still wrap it.
      return tokens.Add("<a href=\"" + HTMLEscape(href) + "\">", "") + utf8::TrimSpace(g[1]) + tokens.Add("</a>", "");
    });
  }
  // Escaping after the bold and italic pass would destroy the tags made there, and escaping before
  // the link pass would make addresses be escaped twice.
  s = HTMLEscape(s);
  if (s.find('*') != std::string::npos) {
    // Bold must come first. On "**a**" the italic pattern would match the inner "*a*" and leave an
    // asterisk on each side.
    RE2::GlobalReplace(&s, kBold, "<strong>\\1</strong>");
    RE2::GlobalReplace(&s, kItalic, "<em>\\1</em>");
  }
  return tokens.Expand(s, false);
}

// Expects a trimmed line, since it looks at both ends. A single bar counts only at an edge: "| a"
// is a row, "a | b" is not, and "a | b | c" is one for its two bars.
bool looksLikeMarkdownTableRow(std::string_view line) {
  if (line.empty()) return false;
  size_t bars = static_cast<size_t>(std::count(line.begin(), line.end(), '|'));
  if (bars == 0) return false;
  return line.front() == '|' || line.back() == '|' || bars >= 2;
}

std::vector<std::string> splitMarkdownTableCells(std::string_view line) {
  std::string s = utf8::TrimSpace(line);
  std::string_view v(s);
  // One bar at each end is a border and not a separator, so "| a | b |" gives two cells and not
  // four.
  if (!v.empty() && v.front() == '|') v.remove_prefix(1);
  if (!v.empty() && v.back() == '|') v.remove_suffix(1);
  std::vector<std::string> cells = Split(v, "|");
  for (std::string& c : cells) c = utf8::TrimSpace(c);
  return cells;
}

// At least one dash is required: "-" and ":---:" pass, an empty cell and ":" do not.
bool isMarkdownTableSeparatorCell(std::string_view cell) {
  static const RE2 kSep("^:?-+:?$");
  return RE2::FullMatch(utf8::TrimSpace(cell), kSep);
}

std::vector<std::string> markdownTableAlignments(const std::vector<std::string>& cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const std::string& raw : cells) {
    std::string c = utf8::TrimSpace(raw);
    bool left = StartsWith(c, ":"), right = EndsWith(c, ":");
    out.push_back(left && right ? "center" : right ? "right" : left ? "left" : "");
  }
  return out;
}

namespace {

std::string CellHTML(const char* tag, std::string_view text, std::string_view align, std::string_view base) {
  std::string out = "<";
  out += tag;
  if (!align.empty()) {
    out += " style=\"text-align:";
    out += align;
    out += "\"";
  }
  out += ">";
  out += inlineMD(text, base);
  out += "</";
  out += tag;
  out += ">";
  return out;
}

}  // namespace

// Needs a header row and a separator row at i, then takes body rows until a line does not fit.
// With no table there, *used stays 0 and the result is empty; a header, a separator and three rows
// report 5. The widest row sets the number of columns, so the separator need not have as many
// cells as the header.
std::string tryRenderMarkdownTable(const std::vector<std::string>& lines, size_t i, std::string_view base,
                                   size_t* used) {
  *used = 0;
  if (i + 1 >= lines.size()) return "";
  std::string head = utf8::TrimSpace(lines[i]);
  std::string sep = utf8::TrimSpace(lines[i + 1]);
  if (!looksLikeMarkdownTableRow(head) || !looksLikeMarkdownTableRow(sep)) return "";
  std::vector<std::string> head_cells = splitMarkdownTableCells(head);
  std::vector<std::string> sep_cells = splitMarkdownTableCells(sep);
  for (const std::string& c : sep_cells)
    if (!isMarkdownTableSeparatorCell(c)) return "";
  std::vector<std::string> align = markdownTableAlignments(sep_cells);

  std::vector<std::vector<std::string>> body;
  for (size_t j = i + 2; j < lines.size(); ++j) {
    std::string row = utf8::TrimSpace(lines[j]);
    if (row.empty() || !looksLikeMarkdownTableRow(row)) break;
    // A heading with bars in it, such as "# a | b |", ends the table instead of becoming a row.
    if (RE2::PartialMatch(row, HeadingPattern()) || RE2::PartialMatch(row, RulePattern())) break;
    std::vector<std::string> cells = splitMarkdownTableCells(row);
    // A row made of separator cells alone ends the table too. It is not counted in *used, so the
    // caller handles it as the next line.
    bool has_content = false;
    for (const std::string& c : cells)
      if (!isMarkdownTableSeparatorCell(c)) has_content = true;
    if (!has_content) break;
    body.push_back(std::move(cells));
  }

  size_t cols = std::max(head_cells.size(), sep_cells.size());
  for (const auto& r : body) cols = std::max(cols, r.size());
  // Pads short rows: an index past the end gives an empty cell. The views point into the row
  // vectors, which outlive the calls below.
  auto cell = [](const std::vector<std::string>& v, size_t k) -> std::string_view {
    return k < v.size() ? std::string_view(v[k]) : std::string_view();
  };

  std::string out = "<table>\n<thead>\n<tr>";
  for (size_t k = 0; k < cols; ++k) out += CellHTML("th", cell(head_cells, k), cell(align, k), base);
  out += "</tr>\n</thead>\n";
  if (!body.empty()) {
    out += "<tbody>\n";
    for (const auto& r : body) {
      out += "<tr>";
      for (size_t k = 0; k < cols; ++k) out += CellHTML("td", cell(r, k), cell(align, k), base);
      out += "</tr>\n";
    }
    out += "</tbody>\n";
  }
  out += "</table>\n";
  *used = 2 + body.size();
  return out;
}

}  // namespace md

std::string RenderMarkdownBody(std::string_view body_in, std::string_view base_path) {
  // The lazy body stops at the first closing fence. A fence that is never closed does not match,
  // and its lines are rendered as ordinary text.
  static const RE2 kFence("(?s)```([a-zA-Z0-9_+-]*)\\r?\\n(.*?)```");
  static const RE2 kBullet("^[\\*\\-]\\s+(.+)$");
  static const RE2 kNumbered("^\\d+\\.\\s+(.+)$");

  std::string body = ReplaceAll(body_in, "\r\n", "\n");
  std::vector<std::string> blocks;
  if (body.find("```") != std::string::npos) {
    // The newlines put each placeholder on a line of its own, where the loop below finds it. The
    // first fence becomes "@@BLOCK0@@".
    ReplaceEach(&body, kFence, [&](const std::vector<std::string_view>& g) {
      blocks.push_back("<pre><code class=\"language-" + HTMLEscape(g[1]) + "\">" + HTMLEscape(g[2]) +
                       "</code></pre>");
      return "\n@@BLOCK" + std::to_string(blocks.size() - 1) + "@@\n";
    });
  }

  std::vector<std::string> lines = Split(body, "\n");
  std::string out;
  out.reserve(body.size() + body.size() / 4);
  bool in_p = false, in_ul = false, in_ol = false;
  auto close_blocks = [&] {
    if (in_p) out += "</p>\n";
    if (in_ul) out += "</ul>\n";
    if (in_ol) out += "</ol>\n";
    in_p = in_ul = in_ol = false;
  };

  std::string item, hashes, heading;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = utf8::TrimSpace(lines[i]);
    // The prefix has 7 characters and the suffix 2, so the number is size - 9 long: "@@BLOCK12@@"
    // has 11 characters and 2 digits.
    if (StartsWith(line, "@@BLOCK") && EndsWith(line, "@@") && line.size() >= 9) {
      close_blocks();
      std::string_view num = std::string_view(line).substr(7, line.size() - 9);
      auto n = ParseInt64(num);
      // Text that is not a plain number falls back to index 0, and an index without a block adds
      // nothing; the line itself is not shown in either case.
      int64_t idx = (n && TrimView(num) == num) ? *n : 0;
      if (idx >= 0 && static_cast<size_t>(idx) < blocks.size()) {
        out += blocks[static_cast<size_t>(idx)];
        out += "\n";
      }
      continue;
    }
    if (line.empty()) {
      close_blocks();
      continue;
    }
    // Tables are tried before rules, headings and lists, so "- a | b | c" above a separator row is
    // a table header and not a bullet.
    if (line.find('|') != std::string::npos) {
      size_t used = 0;
      std::string table = md::tryRenderMarkdownTable(lines, i, base_path, &used);
      if (used > 0) {
        close_blocks();
        // A table wider than a phone scrolls sideways in its own box (which
        // keyboard users can focus to scroll) instead of breaking words.
        out += "<div class=\"lm-table-scroll\" tabindex=\"0\">\n" + table + "</div>\n";
        // The loop's own ++i covers the last line: a table of 5 lines moves i by 4 here.
        i += used - 1;
        continue;
      }
    }
    // The first-character tests here and below spare a regex run on lines that cannot match.
    if (line[0] == '-' && RE2::PartialMatch(line, RulePattern())) {
      close_blocks();
      out += "<hr>\n";
      continue;
    }
    if (line[0] == '#' && RE2::PartialMatch(line, HeadingPattern(), &hashes, &heading)) {
      close_blocks();
      std::string n = std::to_string(hashes.size());
      out += "<h" + n + ">" + md::inlineMD(utf8::TrimSpace(heading), base_path) + "</h" + n + ">\n";
      continue;
    }
    // White space must follow the mark, so a line that opens with "**bold**" is a paragraph and
    // not a bullet.
    if ((line[0] == '*' || line[0] == '-') && RE2::FullMatch(line, kBullet, &item)) {
      if (in_p) out += "</p>\n";
      if (in_ol) out += "</ol>\n";
      in_p = in_ol = false;
      if (!in_ul) out += "<ul>\n";
      in_ul = true;
      out += "<li>" + md::inlineMD(item, base_path) + "</li>\n";
      continue;
    }
    // The typed number is dropped and the browser counts from 1, so a list interrupted by a
    // paragraph starts again at 1.
    if (line[0] >= '0' && line[0] <= '9' && RE2::FullMatch(line, kNumbered, &item)) {
      if (in_p) out += "</p>\n";
      if (in_ul) out += "</ul>\n";
      in_p = in_ul = false;
      if (!in_ol) out += "<ol>\n";
      in_ol = true;
      out += "<li>" + md::inlineMD(item, base_path) + "</li>\n";
      continue;
    }
    if (in_ul) out += "</ul>\n";
    if (in_ol) out += "</ol>\n";
    in_ul = in_ol = false;
    // Later lines of an open paragraph are joined by a break: "a" and "b" on two lines give
    // "<p>a<br>b</p>".
    out += in_p ? "<br>" : "<p>";
    in_p = true;
    out += md::inlineMD(line, base_path);
  }
  close_blocks();
  return out;
}

}  // namespace lm
