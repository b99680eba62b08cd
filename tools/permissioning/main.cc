// corvane-permissioning --config FILE [--address HOST:PORT]
//
// Runs the permissioning stand-in until SIGTERM or SIGINT, then stops it
// and exits with status 0. Once serving it prints one line,
// "permissioning stand-in listening on HOST:PORT", so that a runner that
// asked for port 0 learns the port. A configuration or start-up error is
// printed to standard error and exits with status 1.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/permissioning/permissioning.h"

int main(int argc, char** argv) {
  CLI::App app{"The permissioning server stand-in"};
  std::string configPath, address;
  app.add_option("--config", configPath, "YAML configuration file")->required();
  app.add_option("--address", address, "listening address, overriding the configuration's");
  CLI11_PARSE(app, argc, argv);

  std::ifstream in(configPath);
  if (!in) {
    std::cerr << "cannot read " << configPath << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto config = corvane::permissioning_standin::LoadConfig(text.str());
  if (!config) {
    std::cerr << config.error().Text() << "\n";
    return 1;
  }
  if (!address.empty()) config->Address = address;

  // The signals are taken by sigwait below, on this thread only: blocked
  // before any thread starts, so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = corvane::permissioning_standin::Server::Start(std::move(*config));
  if (!server) {
    std::cerr << server.error().Text() << "\n";
    return 1;
  }
  std::cout << "permissioning stand-in listening on " << (*server)->Address() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Shutdown();
  std::cout << "permissioning stand-in stopped\n" << (*server)->Describe() << std::flush;
  return 0;
}
