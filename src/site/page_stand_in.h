// Kept pages that may show their figures a moment late: while the page
// of a new key is made on one thread off the visitors' path, the last page
// kept under the same name (kind, language, base address, path and query)
// stands in, when it was made of the same content generation: nothing a
// writer hid, removed or renamed ever shows.
#pragma once

#include <functional>
#include <vector>

#include "http/message.h"
#include "site/page_cache.h"

namespace lm {

// Makes and keeps the page of a request (a copy, without a body).
using PageMaker = std::function<void(const http::Request&)>;

// Answers from the last page kept under this lookup's name and content
// generation with the slot values, and asks for the lookup's own page to
// be made by `make`; false (nothing written) when no such page is kept.
bool ServeStandIn(PageCacheLookup& cached, const std::vector<int64_t>& slots, PageMaker make);

// Records the page just kept under the lookup's key as the one to stand in
// for its name, and drops the page that stood in for it before.
void KeptStandIn(const PageCacheLookup& cached);

}  // namespace lm
