#include "http/envelope.h"
#include "http/guards.h"
#include "site/handlers.h"

namespace lm {

void ServeLanguagePackAsset(http::Response& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    http::WriteText(w, 405, "Method Not Allowed");
    return;
  }
  if (!IsLanguagePackFlagSVGPath(r.path)) {
    http::WriteText(w, 403, "Forbidden");
    return;
  }
  // Serving the flag itself needs the language packs, not built yet.
  writeNotImplemented(w, r);
}

}  // namespace lm
