// libFuzzer entry for a request head as the server reads it: Beast's
// parser with the server's head limit, then the server's own checks, then
// what handlers read from a head (query, cookies, client address, host,
// language). Never crash; an accepted head has a clean decoded path.
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request_context.h"
#include "http/request_head.h"
#include "http/server.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(lm::http::ServerOptions{}.max_head_bytes));
  parser.body_limit(boost::none);
  // The server's read hands the parser every byte read so far; a head
  // is parsed once it is whole.
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec) return 0;
  if (!parser.is_header_done()) return 0;

  lm::http::Request r;
  r.remote_addr = "127.0.0.1:40000";  // a trusted proxy: forwarding headers are read
  if (lm::http::TakeRequestHead(parser.get(), parser.chunked(), r) != 0) return 0;
  for (unsigned char c : r.path)
    if (c < 0x20 || c == 0x7f) std::abort();
  (void)r.Query();
  (void)r.Cookies();
  (void)r.ContentType();
  (void)r.FormValue("q");
  const auto& ctx = lm::http::Context(r);
  if (ctx.client_ip.empty() && ctx.visitor_key.empty()) std::abort();
  // The path every handler is handed: rooted, no empty, "." or ".." names.
  const std::string clean = std::string(r.RoutePath()) + "/";
  if (clean[0] != '/' || (clean != "//" && (clean.find("//") != std::string::npos ||
                                             clean.find("/./") != std::string::npos ||
                                             clean.find("/../") != std::string::npos)))
    std::abort();
  return 0;
}
