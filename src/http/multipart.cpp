/*
 * Finds the boundary in a Content-Type value and cuts a form body along it into the request's
 * uploads and plain values. MultipartBoundary supplies the string that ParseMultipart needs.
 * SplitParts then walks the body with one cursor and stores each part as soon as its end is found,
 * so ParseMultipart has to empty both containers when the walk fails later on. Param reads the
 * parameters of both Content-Type and Content-Disposition, so quoting works the same way in each.
 */
#include "http/multipart.h"

#include "core/strings.h"

namespace lm::http {

namespace {

// The value of parameter `name` in a header value such as
// `form-data; name="a"; filename="b.txt"` (unquoted, "\" escapes undone).
bool Param(std::string_view v, std::string_view name, std::string* out) {
  // Everything before the first ";" is skipped, so a value without parameters gives false.
  size_t i = v.find(';');
  while (i != std::string_view::npos) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string key = ToLowerASCII(Trim(v.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string val;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        // The backslash is dropped and the character after it taken literally, so a\"b inside
        // quotes gives a"b and the escaped quote does not end the value.
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        val.push_back(v[j++]);
      }
      if (j < v.size()) ++j;
      // The search starts after the closing quote, so a ";" inside a quoted file name does not
      // split it. With no further ";" the index becomes npos and ends the loop.
      size_t semi = v.find(';', j);
      i = semi;
    } else {
      size_t semi = v.find(';', j);
      val = Trim(v.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j));
      i = semi;
    }
    // The key was lower-cased, so callers must pass the name in lower case. The first match wins,
    // and without one the output keeps its old value.
    if (key == name) {
      *out = std::move(val);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  std::string type = ToLowerASCII(Trim(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return "";
  std::string b;
  if (!Param(content_type, "boundary", &b) || b.size() > 200) return "";
  return b;
}

namespace {

bool SplitParts(std::string_view body, std::string_view boundary, Request& r) {
  if (boundary.empty()) return false;
  const std::string delim = "--" + std::string(boundary);
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return false;
  pos += delim.size();
  // The line break before a delimiter belongs to the delimiter and stays out of the part's data.
  // The first delimiter is sought without it, because a body may open with the delimiter itself.
  const std::string next = "\r\n" + delim;
  for (;;) {
    // On each round the cursor stands just past a delimiter.
    if (body.substr(pos, 2) == "--") return true;  // closing delimiter
    // Transport padding, then the line break that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return false;
    std::string name, filename, ctype;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t line_start = 0;
    while (line_start <= head.size()) {
      size_t eol = head.find("\r\n", line_start);
      std::string_view line = head.substr(line_start, eol == std::string_view::npos ? std::string_view::npos : eol - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string key = Trim(line.substr(0, colon));
        std::string_view val = line.substr(colon + 1);
        if (EqualFoldASCII(key, "Content-Disposition")) {
          Param(val, "name", &name);
          Param(val, "filename", &filename);
        } else if (EqualFoldASCII(key, "Content-Type")) {
          ctype = Trim(val);
        }
      }
      if (eol == std::string_view::npos) break;
      line_start = eol + 2;
    }
    size_t data_start = head_end + 4;
    size_t data_end = body.find(next, data_start);
    // Data that no delimiter follows means the body was cut short, so the whole form is refused.
    if (data_end == std::string_view::npos) return false;
    std::string data(body.substr(data_start, data_end - data_start));
    // A file input left empty usually arrives with an empty file name but a content type, and so
    // still counts as an upload.
    if (filename.empty() && ctype.empty()) {
      r.multipart_values.Add(std::move(name), std::move(data));
    } else {
      r.uploads.push_back(UploadedFile{std::move(name), std::move(filename), std::move(ctype), std::move(data)});
    }
    pos = data_end + next.size();
  }
}

}  // namespace

bool ParseMultipart(std::string_view body, std::string_view boundary, Request& r) {
  if (SplitParts(body, boundary, r)) return true;
  r.uploads.clear();
  r.multipart_values = Values();
  return false;
}

}  // namespace lm::http
