// Public-site handlers whose part of the system is not built yet.
#include "http/envelope.h"
#include "site/handlers.h"

namespace lm {

void HandleFavicon(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleSearchAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleCaptchaAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleThumbAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandlePageViewAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleEntryReactAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleEntryCommentsAPI(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleRobotsTxt(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleSitemapXML(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleLlmsTxt(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandleSearchPage(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void renderPublicStats(http::Response& w, const http::Request& r, const Row*) { writeNotImplemented(w, r); }
void HandlePublicAnnouncements(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }
void HandlePublicStaticPage(http::Response& w, const http::Request& r) { writeNotImplemented(w, r); }


}  // namespace lm
