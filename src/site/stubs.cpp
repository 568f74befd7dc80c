// Public-site handlers whose part of the system is not built yet.
#include "http/envelope.h"
#include "site/handlers.h"

namespace lm {

void HandlePortal(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleProjectPath(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }


}  // namespace lm
