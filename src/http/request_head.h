// A request's head as the server takes it from Beast's parser: the fields
// copied into a Request, and the checks that refuse a head before any
// handler sees it.
#pragma once

#include <boost/beast/http/message.hpp>

#include "http/message.h"

namespace lm::http {

// Fills the method, target, protocol and header fields of `r` from a
// parsed head (`chunked`: the parser found a chunked body). 0 when the
// request may go on, else the status to refuse it with.
int TakeRequestHead(const boost::beast::http::request_header<>& head, bool chunked, Request& r);

}  // namespace lm::http
