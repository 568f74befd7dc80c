// A MariaDB server of one test's own: its data folder, port and socket in
// a temporary folder, so the test may stop, kill or freeze it without
// touching the server the other tests share. Made the way
// scripts/mariadb-test.sh makes that one.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/testenv.h"

namespace lm::test {

class OwnMariaDB {
 public:
  OwnMariaDB();
  ~OwnMariaDB();  // kills the server
  OwnMariaDB(const OwnMariaDB&) = delete;
  OwnMariaDB& operator=(const OwnMariaDB&) = delete;

  // Whether the MariaDB programs are installed.
  static bool Available();
  // Creates the data folder on the first call, starts the server on its
  // port and waits until it answers; false (with the reason) when it does not.
  bool Start(std::string* why = nullptr);
  void Stop();    // SIGTERM, then waits for the exit
  void Kill();    // SIGKILL (a crash: the next start recovers), then waits for the exit
  void Freeze();  // SIGSTOP: the server holds its connections and answers nothing
  void Thaw();    // SIGCONT
  MySQLEndpoint endpoint() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool installed_ = false;
};

}  // namespace lm::test
