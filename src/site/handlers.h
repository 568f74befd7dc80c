// Public-site handlers the Router and start-up hand requests to.
#pragma once

#include "http/message.h"
#include "store/db.h"

namespace lm {

// The handlers below share one signature: the request is read-only, the whole answer goes into w,
// and nothing is returned, so a caller can't learn from the call whether a page or an error was
// written. HandleFavicon shows the pattern: it checks the method itself and answers 405 with an
// Allow header to anything but GET and HEAD, so callers needn't filter methods for it.
void HandleFavicon(http::Response& w, const http::Request& r);
void HandleSearchAPI(http::Response& w, const http::Request& r);
void HandleCaptchaAPI(http::Response& w, const http::Request& r);
void HandleThumbAPI(http::Response& w, const http::Request& r);
void HandlePageViewAPI(http::Response& w, const http::Request& r);
void HandleEntryReactAPI(http::Response& w, const http::Request& r);
void HandleEntryCommentsAPI(http::Response& w, const http::Request& r);
void HandleRobotsTxt(http::Response& w, const http::Request& r);
void HandleSitemapXML(http::Response& w, const http::Request& r);
void HandleLlmsTxt(http::Response& w, const http::Request& r);
void HandleSearchPage(http::Response& w, const http::Request& r);
// The site statistics (project == nullptr) or one project's.
void renderPublicStats(http::Response& w, const http::Request& r, const Row* project);
void HandlePublicAnnouncements(http::Response& w, const http::Request& r);
void HandlePublicStaticPage(http::Response& w, const http::Request& r);
void HandlePortal(http::Response& w, const http::Request& r);
void HandleProjectPath(http::Response& w, const http::Request& r);
void ServeLanguagePackAsset(http::Response& w, const http::Request& r);

}  // namespace lm
