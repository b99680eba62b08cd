#include <csignal>

#include "server/cmd/root.h"

int main(int argc, char** argv) {
  // A peer that closes its connection while the process writes to it (a
  // scraper of the metrics listener, a child's pipe) must give the writer an
  // error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return corvane::cmd::Execute(argc, argv);
}
