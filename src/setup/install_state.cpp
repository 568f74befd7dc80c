#include <sys/stat.h>

#include "core/log.h"
#include "setup/handlers.h"
#include "store/db.h"

namespace lm {

bool IsInstalled() {
  struct stat st;
  return ::stat("./cache/install.lock", &st) == 0;
}

// The database first: with one open (the running case) the marker is not looked at.
bool NeedsPostInstallRestart() { return GetDB() == nullptr && IsInstalled(); }

}  // namespace lm
