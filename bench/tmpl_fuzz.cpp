// libFuzzer entry for the template engine: the input is split into a
// template and JSON data at the first NUL byte; parsing and executing must
// never crash, and an untrusted marker never reaches the output raw.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tmpl/tmpl.h"

using lm::tmpl::Json;

namespace {

class CappedSink : public lm::tmpl::Sink {
 public:
  void Write(std::string_view b) override {
    out.append(b);
    if (out.size() > (1u << 20)) throw std::length_error("output cap");
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string text = in.substr(0, nul);
  Json d = Json::object();
  if (nul != std::string::npos) {
    d = Json::parse(in.substr(nul + 1), nullptr, false);
    if (d.is_discarded()) d = Json::object();
  }
  if (d.is_object()) {
    d["X"] = "<xss>";
    d["H"] = lm::tmpl::TrustedHTML("<b>");
  }
  lm::tmpl::FuncMap funcs;
  funcs["f"] = [](const std::vector<Json>& args, Json& out) {
    out = args.empty() ? Json() : args.back();
    return lm::tmpl::Error();
  };
  std::shared_ptr<const lm::tmpl::Set> set;
  if (lm::tmpl::Set::Parse({{"t", text, ""}}, funcs, &set)) return 0;
  for (const std::string& name : set->Names()) {
    CappedSink sink;
    (void)set->Execute(name, d, nullptr, sink);
    // "ss" absent: the template text cannot spell the marker itself.
    if (text.find("ss") == std::string::npos && sink.out.find("<xss>") != std::string::npos) std::abort();
  }
  return 0;
}
