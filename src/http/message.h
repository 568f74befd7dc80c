// The request and response types every handler sees. They know nothing of
// the HTTP library underneath (server.cpp translates), so handlers and tests
// can build them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http/url.h"

namespace lm {
struct SignedInAdmin;  // admin/session.cpp
}  // namespace lm

namespace lm::http {

struct RequestContext;
class Mux;

// Header fields with case-insensitive names; several values per name.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;
  std::string Get(std::string_view name) const;  // first value or ""
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every value
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // 0: no Max-Age attribute; > 0: Max-Age=N; < 0: delete now ("Max-Age=0").
  int64_t max_age = 0;
  std::optional<int64_t> expires;  // Unix seconds
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;

  std::string String() const;  // the Set-Cookie value
};

struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

class Request {
 public:
  std::string method = "GET";
  std::string target = "/";  // request target as received
  std::string raw_path = "/";
  std::string path = "/";  // decoded (set through SetTarget); clean once the mux hands it on
  std::string raw_query;
  std::string proto = "HTTP/1.1";
  Header header;
  std::string body;
  // The body was longer than this route's cap; `body` holds only the cap.
  bool body_too_large = false;
  std::string remote_addr;  // "ip:port", "[v6]:port"
  bool tls = false;
  // Multipart parts, collected while the body was read. `multipart` is
  // true only for a multipart form read whole: a cut or malformed one, or a
  // body past its cap, leaves it false and the parts empty.
  std::vector<UploadedFile> uploads;
  Values multipart_values;
  bool multipart = false;

  // Builds a request for a target such as "/a?b=1" (tests, internal use).
  static Request Make(std::string method, std::string target, std::string body = "");
  void SetTarget(std::string target);

  // The decoded path cleaned lexically and rooted, a trailing "/" kept
  // ("/a/b/" for "//a/./b/"): what the mux matches and hands on as `path`.
  // Worked out on first use and kept with the request (a new target drops it).
  const std::string& CleanPath() const;
  // The clean path without its trailing "/" ("/" for the root): the path
  // the router and the pages test.
  std::string_view RoutePath() const;

  std::string Host() const { return header.Get("Host"); }
  std::string UserAgent() const { return header.Get("User-Agent"); }
  std::string ContentType() const;  // media type, lower case, without parameters

  const Values& Query() const;
  std::string QueryValue(std::string_view key) const { return Query().Get(key); }
  // Body values (urlencoded or multipart) of POST, PUT, PATCH and DELETE.
  const Values& PostForm() const;
  // The body value, else the query value.
  std::string FormValue(std::string_view key) const;
  std::string PostFormValue(std::string_view key) const { return PostForm().Get(key); }
  const UploadedFile* File(std::string_view field) const;

  std::optional<std::string> CookieValue(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> Cookies() const;

  // The signed-in administrator as the back office looked it up for this
  // request; only admin/session.cpp reads or fills it.
  mutable std::shared_ptr<const SignedInAdmin> signed_in_admin;

 private:
  friend const RequestContext& Context(const Request& r);
  friend class Mux;  // hands on a request whose path it has cleaned
  mutable std::optional<std::string> clean_path_;
  mutable std::optional<Values> query_;
  mutable std::optional<Values> post_form_;
  // Resolved once, on first use (http/request_context.h).
  mutable std::shared_ptr<const RequestContext> context_;
};

class Response {
 public:
  // A body served from a file instead of `body`.
  struct FileBody {
    std::string path;
    int64_t offset = 0;
    int64_t length = 0;
  };

  Header header;
  std::string body;
  std::optional<FileBody> file;
  // A body of pieces held by `pieces_owner` (a kept page and the numbers
  // filled into it), sent as they are; `body` is empty then.
  std::shared_ptr<const void> pieces_owner;
  std::vector<std::string_view> pieces;

  int status() const { return status_ == 0 ? 200 : status_; }
  // The first status written wins, as with a real connection.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) {
    WriteHeader(200);
    Flatten();
    body.append(data);
  }
  // Joins the pieces into `body`.
  void Flatten() {
    if (pieces.empty() && !pieces_owner) return;
    std::string out = std::move(body);
    for (std::string_view p : pieces) out.append(p);
    body = std::move(out);
    pieces.clear();
    pieces_owner.reset();
  }
  void SetCookie(const Cookie& c) { header.Add("Set-Cookie", c.String()); }

 private:
  int status_ = 0;
};

using Handler = std::function<void(Response&, const Request&)>;

// Plain-text reply: status, the text and a newline, "text/plain; charset=utf-8".
void WriteText(Response& w, int status, std::string_view text);
// A redirect with the given status (a short HTML body for GET and HEAD);
// controls, blanks and bytes past ASCII in the location go out escaped.
void Redirect(Response& w, const Request& r, std::string_view location, int status);
// Text of the standard reason phrase ("Not Found").
std::string_view StatusText(int status);

}  // namespace lm::http
