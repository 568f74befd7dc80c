// Per client address limits of what a visitor can make the site count or
// hold: reactions, counted page views, comment posts and captcha codes.
// The limits are the live "client_limits" settings.
#pragma once

#include "http/message.h"

namespace lm {

enum class ClientAction { kReaction, kPageView, kComment, kCaptcha };

// Counts one action of the request's client address. When the address is
// over its limit nothing is counted and the reply is written: 429 with
// "Retry-After"; the caller then stops.
bool TakeClientAllowance(http::Response& w, const http::Request& r, ClientAction action);

}  // namespace lm
