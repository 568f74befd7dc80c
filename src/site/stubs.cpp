// Public-site handlers whose part of the system is not built yet (none left).
#include "http/envelope.h"
#include "site/handlers.h"

namespace lm {}  // namespace lm
