#include "setup/handlers.h"

namespace lm {

// The IP-geolocation reader is not built yet: nothing is loaded and nothing
// in the system queries it.
Error InitIPGeo(const std::string&, const std::string&, const std::string&) { return Error(); }

}  // namespace lm
