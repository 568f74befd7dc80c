// The URL helpers under the names the HTTP layer and its handlers use.
#pragma once

#include "core/url.h"

namespace lm::http {

using url::EscapePath;
using url::ParseQuery;
using url::ParseURL;
using url::PathEscape;
using url::QueryEscape;
using url::JoinHostPort;
using url::SplitHostPort;
using url::Unescape;
using url::URL;
using url::Values;

}  // namespace lm::http
