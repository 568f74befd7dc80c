#include <sys/stat.h>

#include "core/log.h"
#include "setup/handlers.h"
#include "store/db.h"

namespace lm {

bool IsInstalled() {
  struct stat st;
  return ::stat("./cache/install.lock", &st) == 0;
}

bool NeedsPostInstallRestart() { return IsInstalled() && GetDB() == nullptr; }

}  // namespace lm
