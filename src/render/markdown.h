// The Markdown renderer of entry bodies: fenced code, rules, headings,
// flat lists, pipe tables and paragraphs, with inline code, images, links,
// bold and italic. Source text is always HTML-escaped (raw HTML is shown
// as text); relative addresses resolve against the document's folder URL
// and script-like ones become "#".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lm {

// base_path: "/" + project slug (+ "/" + subfolder of the document).
std::string RenderMarkdownBody(std::string_view body, std::string_view base_path);

namespace md {

// The address written into href/src.
std::string resolveURL(std::string_view address, std::string_view base_path);
// Inline HTML of one line or table cell.
std::string inlineMD(std::string_view text, std::string_view base_path);

bool looksLikeMarkdownTableRow(std::string_view trimmed_line);
std::vector<std::string> splitMarkdownTableCells(std::string_view line);
bool isMarkdownTableSeparatorCell(std::string_view cell);
// "left", "right", "center" or "" per separator cell.
std::vector<std::string> markdownTableAlignments(const std::vector<std::string>& separator_cells);
// The table starting at lines[i] and the number of lines it used (0: none).
std::string tryRenderMarkdownTable(const std::vector<std::string>& lines, size_t i, std::string_view base_path,
                                   size_t* used);

}  // namespace md
}  // namespace lm
