// Per client address limits of what a visitor can make the site count,
// hold or work on: reactions, counted page views, comment posts, captcha
// codes and thumbnails made. The limits are the live "client_limits"
// settings.
#pragma once

#include <cstdint>

#include "http/message.h"

namespace lm {

enum class ClientAction { kReaction, kPageView, kComment, kCaptcha, kThumbnail };

// Counts one action of the request's client address: 0, or the whole
// seconds to wait when the address is over its limit (nothing counted).
int64_t TakeClientAllowance(const http::Request& r, ClientAction action);
// The same; over the limit the reply is written (429 with "Retry-After")
// and false returned, and the caller stops.
bool TakeClientAllowance(http::Response& w, const http::Request& r, ClientAction action);

}  // namespace lm
