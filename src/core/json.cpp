#include "core/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/strings.h"
#include "core/utf8.h"

namespace lm::json {

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n;
    char32_t cp = utf8::Decode(s, i, &n);
    if (cp == utf8::kReplacement && n == 1) {
      out.append("\\ufffd");
    } else if (cp == 0x2028) {
      out.append("\\u2028");
    } else if (cp == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

namespace {

void NewLine(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void Write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<uint64_t>()));
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      out.append(std::isfinite(d) ? FormatDouble(d) : "null");
      return;
    }
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) NewLine(out, indent, depth + 1);
        Write(out, item, indent, depth + 1);
      }
      if (indent > 0) NewLine(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) NewLine(out, indent, depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        Write(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) NewLine(out, indent, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out.append("null");
      return;
  }
}

}  // namespace

std::string Compact(const Json& v) {
  std::string out;
  Write(out, v, 0, 0);
  return out;
}

std::string Indent(const Json& v, int indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

Result<Json> Parse(std::string_view text) {
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) {
    // Re-parse with exceptions only to obtain the reader's message.
    try {
      Json discard = Json::parse(text.begin(), text.end());
      (void)discard;
    } catch (const std::exception& e) {
      std::string msg = e.what();
      size_t pos = msg.find("] ");
      if (pos != std::string::npos) msg = msg.substr(pos + 2);
      return Error(msg);
    }
    return Error("invalid JSON");
  }
  return v;
}

void SortKeys(Json& obj) {
  if (!obj.is_object()) return;
  std::vector<std::pair<std::string, Json>> items;
  for (auto it = obj.begin(); it != obj.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  for (auto& [k, v] : items) sorted[k] = std::move(v);
  obj = std::move(sorted);
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (utf8::EqualFold(i.key(), key)) return &i.value();
  return nullptr;
}

namespace {
void TypeError(Error* err, std::string_view key, const char* want) {
  if (err && !*err) *err = Error("json: cannot unmarshal into field " + std::string(key) + " of type " + want);
}
}  // namespace

bool GetString(const Json& obj, std::string_view key, std::string* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_string()) {
    TypeError(err, key, "string");
    return false;
  }
  *out = v->get<std::string>();
  return true;
}

bool GetInt(const Json& obj, std::string_view key, int64_t* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == std::floor(d)) {
      *out = static_cast<int64_t>(d);
      return true;
    }
  }
  TypeError(err, key, "int64");
  return false;
}

bool GetDouble(const Json& obj, std::string_view key, double* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_number()) {
    TypeError(err, key, "float64");
    return false;
  }
  *out = v->get<double>();
  return true;
}

bool GetBool(const Json& obj, std::string_view key, bool* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) {
    TypeError(err, key, "bool");
    return false;
  }
  *out = v->get<bool>();
  return true;
}

bool GetStringList(const Json& obj, std::string_view key, std::vector<std::string>* out, Error* err) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_array()) {
    TypeError(err, key, "[]string");
    return false;
  }
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) {
      TypeError(err, key, "string");
      return false;
    }
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return true;
}

std::string AsString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return FormatDouble(v.get<double>());
  return "";
}

int64_t AsInt(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) return LeadingInt64(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

bool AsBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = ToLowerASCII(Trim(v.get<std::string>()));
    return s == "1" || s == "true" || s == "on" || s == "yes";
  }
  return false;
}

}  // namespace lm::json
