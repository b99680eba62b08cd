#include "server/cmd/root.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "comms/mixmessages/mixmessages.h"
#include "primitives/log/log.h"
#include "primitives/utils/cpu.h"
#include "primitives/utils/duration.h"
#include "primitives/utils/file.h"
#include "primitives/utils/version.h"
#include "server/cmd/benchmark.h"
#include "server/cmd/check.h"
#include "server/cmd/keygen.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/localnet.h"
#include "server/cmd/node.h"
#include "server/cmd/options.h"
#include "server/cmd/version.h"

namespace corvane::cmd {
namespace {

constexpr const char* kDefaultLogPath = "cmix-server.log";

}  // namespace

// Problems with the file are logged and recorded in validConfig without ending the command;
// runServer is what refuses to go on with an invalid configuration. The one exception is an
// unknown home directory, which exits with status 1, since no default path can be built then.
void initConfig(Preparation& prep, bool needed) {
  if (prep.cfgFile.empty()) {
    auto home = utils::HomeDir();
    if (!home) {
      log::Error(home.error().Text());
      std::exit(1);
    }
    prep.cfgFile = *home + "/.corvane/server.yaml";
  }

  prep.validConfig = true;
  // Opened only to find out whether the file is there and readable, and closed again below;
  // ReadInConfig reads it by path.
  int fd = ::open(prep.cfgFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && !needed) {
    // A command that runs without a configuration says nothing of a file
    // that is not there; one that is there is still read (its logLevel).
    prep.validConfig = false;
    // Leaves before the configuration is given a file or the environment, so such a command runs
    // on what the flags and defaults provide.
    return;
  }
  if (fd < 0) {
    log::Errorf("Invalid config file ({}): open {}: {}", prep.cfgFile, prep.cfgFile,
                std::strerror(errno));
    prep.validConfig = false;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      log::Errorf("Invalid config file ({}): stat {}: {}", prep.cfgFile, prep.cfgFile,
                  std::strerror(errno));
      prep.validConfig = false;
    }
    if (::close(fd) != 0) {
      log::Errorf("Could not close config file: {}",
                  Errorf("close {}: {}", prep.cfgFile, std::strerror(errno)).Full());
    }
  }

  // Reached even after a failed open, so one bad path can log two errors: the one above and the
  // one from reading.
  prep.config.SetConfigFile(prep.cfgFile);
  prep.config.AutomaticEnv();
  if (auto s = prep.config.ReadInConfig(); !s) {
    log::Errorf("Unable to read config file ({}): {}", prep.cfgFile, s.error().Text());
    prep.validConfig = false;
  }
}

namespace {

void setRpcLogging(const char* name, const char* value) {
  if (::setenv(name, value, 1) != 0) {
    log::Errorf("Could not set {}: {}", name, std::strerror(errno));
  }
}

}  // namespace

void initLog(const Preparation& prep, bool withFile) {
  std::uint64_t level = prep.config.GetUint("logLevel");
  if (level > 1) {
    // The gRPC library reads these when it starts: its own messages from
    // INFO up, and every tracer.
    setRpcLogging("GRPC_VERBOSITY", "INFO");
    setRpcLogging("GRPC_TRACE", "all");
    // The wire-message package's switch sets both thresholds to TRACE.
    mixmessages::TraceMode();
  } else if (level == 1) {
    mixmessages::DebugMode();
  } else {
    log::SetStdoutThreshold(log::Level::Info);
    log::SetLogThreshold(log::Level::Info);
  }

  if (!withFile) return;
  std::string logPath;
  if (prep.config.IsSet("node.paths.log")) {
    logPath = prep.config.GetString("node.paths.log");
  } else {
    logPath = kDefaultLogPath;
    fmt::print("Invalid or missing log path {}, default path used.\n", logPath);
    std::fflush(stdout);
  }
  auto expanded = utils::ExpandPath(logPath);
  if (!expanded || expanded->empty() || !log::SetLogFile(*expanded)) {
    fmt::print("Could not open log file {}!\n", logPath);
    std::fflush(stdout);
  }
}

namespace {

// The first line of a text: an error whose message embeds a full form
// carries its stacks on the lines after it.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The node holds its TLS key in memory: no core file of it is ever written
// (a FATAL, a crash or a signal), and no other process of the same user may
// attach to it or read its memory.
void protectMemory() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    log::Warnf("Could not mark the process not dumpable: {}", std::strerror(errno));
  }
  struct rlimit none {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    log::Warnf("Could not switch off core files: {}", std::strerror(errno));
  }
}

[[noreturn]] void runServer(const Preparation& prep, const ServerOptions& opts) {
  protectMemory();
  if (!prep.validConfig) log::Fatal("Invalid Config File");
  // SIGTERM and SIGINT are taken by one thread of their own (every thread
  // started from here inherits the mask), which asks the node to stop; this
  // thread then shuts it down and the process ends with status 0. SIGHUP
  // (what log rotation sends) reopens the log file.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread signalThread([signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0) {
      if (sig == SIGHUP) {
        if (auto s = log::ReopenLogFile(); !s) {
          log::Errorf("Received signal SIGHUP: could not reopen the log file: {}", s.error().Text());
        } else {
          log::Info("Received signal SIGHUP: log file reopened");
        }
        continue;
      }
      log::Infof("Received signal {}: stopping the node", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      break;
    }
    RequestStop();
  });
  if (auto s = StartServer(prep.config, opts); !s) {
    if (!StopRequested()) {
      // One line on the console; the stacks in the log file at DEBUG.
      log::WriteFileOnly(log::Level::Debug, "Failed to start server: " + s.error().Full());
      log::Fatalf("Failed to start server: {}", firstLine(s.error().Text()));
    }
    log::Debug("Start-up ended by the stop request: " + firstLine(s.error().Text()));
    log::Info("Stopped during start-up");
  } else {
    // From here a FATAL stops a running node: its own exit status, unless
    // the node was asked to stop (RequestStop sets 0 after its flag, so
    // one of the two writes of 0 comes last).
    log::SetStopStatus(kRunningStopStatus);
    if (StopRequested()) log::SetStopStatus(0);
  }
  WaitAndShutdown();
  signalThread.join();
  log::Info("Node exiting without error...");
  std::fflush(stdout);
  log::CloseLogFile();
  // Static destructors of the libraries are skipped: everything the node
  // made has been stopped and released above.
  std::_Exit(0);
}

// CLI11 takes an empty string from a validator as success and any other text as the error message,
// so a bad duration is refused while parsing.
CLI::Validator durationValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto d = utils::ParseDuration(text);
        return d ? std::string() : d.error().Text();
      },
      "DURATION");
}

// The root command's options given on the command line, by name.
std::vector<std::string> givenRootOptions(const CLI::App& app) {
  // count() is above 0 only for options that were really given, not for defaults. The name is the
  // long form where there is one, so "-l 2" is listed as "--logLevel".
  std::vector<std::string> out;
  for (const CLI::Option* o : app.get_options()) {
    if (o->count() > 0 && o->get_name() != "--help") out.push_back(o->get_name());
  }
  return out;
}

void printParseError(const CLI::App& command, const std::string& message) {
  fmt::print(stderr, "Error: {}\n{}", message, command.help());
  std::fflush(stderr);
}

}  // namespace

std::unique_ptr<CommandTable> NewCommandTable() {
  auto table = std::make_unique<CommandTable>();
  ServerOptions& opts = table->opts;
  opts.maxProcsOverride = utils::NumCPU();
  table->app = std::make_unique<CLI::App>(
      "The server provides a full cMix node for distributed anonymous\ncommunications.", "corvane");
  CLI::App& app = *table->app;
  Preparation& prep = table->prep;
  app.add_option("--config", opts.cfgFile, "config file (default is $HOME/.corvane/server.yaml)");
  auto* logLevel = app.add_option("-l,--logLevel", opts.logLevel,
                                  "Level of debugging to display. 0 = info, 1 = debug, >1 = trace")
                       ->capture_default_str();
  auto* index = app.add_option("-i,--index", opts.index, "Config index to use for local server")
                    ->capture_default_str();
  auto* profile = app.add_flag("--profile", opts.profile, "serves profiling pages on the metrics listener (metrics.address, default 127.0.0.1:8087)");
  // Accepted for the scripts that pass it, but a node cannot run without
  // its permissioning server: not offered in the help.
  app.add_flag("--disablePermissioning", opts.disablePermissioning,
               "Disables interaction with the Permissioning Server")
      ->group("");
  app.add_flag("-k,--keepBuffers", opts.keepBuffers,
               "maintains all old round information forever, will eventually run out of memory (as the "
               "keepBuffers key)");
  auto* roundBufferTimeout =
      app.add_option("--roundBufferTimeout", opts.roundBufferTimeout,
                     "Determines the amount of time the  GetRoundBufferInfo RPC will wait before "
                     "returning an error")
          ->check(durationValidator())
          ->capture_default_str();
  app.add_flag("--noTLS", opts.noTLS, "Set to ignore TLS");
  app.add_flag("-w,--metricsWhitespace", opts.metricsWhitespace,
               "Set to print indented metrics JSON files");
  app.add_option("--MaxProcsOverride", opts.maxProcsOverride,
                 "Overrides the number of processor cores the node's threads may run on at once; "
                 "must not exceed the number of logical cores")
      ->capture_default_str();
  app.add_option("-t,--newRoundTimeout", opts.newRoundTimeout, "timeout for round creation in seconds")
      ->capture_default_str();
  app.add_flag("--disableStreaming", opts.disableStreaming, "Disables streaming comms.");
  app.add_flag("--check", opts.check,
               "Checks the configuration (keys, certificates, addresses, paths, database) and exits: 0 when it "
               "is usable, 1 with one line a problem");
  app.add_flag("--version", opts.version, "Prints the version and dependency information and exits");
  app.footer(
      "Commands: `corvane server [options]` (or `corvane [options]`) runs a node; `corvane server --check "
      "--config FILE` checks its configuration; `corvane keygen --out DIR --dns NAME` makes its key and "
      "certificate.");

  table->version = app.add_subcommand(
      "version", "Print the version and dependency information for the Corvane binary");
  table->generate = app.add_subcommand(
      "generate", "Generates version and dependency information for the Corvane binary");
  table->benchmark = app.add_subcommand("benchmark", "Server benchmarking tests");
  CLI::App* benchmarkCmd = table->benchmark;
  benchmarkCmd->footer("Run internal benchmark funcs by specifying node & batch sizes");
  AddBenchmarkOptions(*benchmarkCmd, table->bench);
  table->keygen = app.add_subcommand(
      "keygen", "Makes a node's RSA key and a self-signed TLS certificate carrying its DNS name");
  AddKeygenOptions(*table->keygen, table->keygenOpts);
  table->localnet = app.add_subcommand(
      "localnet", "Runs a local mix network of node processes and checks every message of its rounds");
  table->localnet->footer(
      "Creates keys, certificates and configurations in a fresh temporary directory, starts the permissioning "
      "stand-in, the node processes, their gateways and clients, registers the clients, runs the rounds and "
      "stops every process it started.");
  AddLocalnetOptions(*table->localnet, table->localnetOpts);
  app.require_subcommand(0, 1);

  // Bind the options to their configuration keys, in this order.
  auto bind = [&](const char* key, CLI::Option* option, std::function<std::string()> value) {
    conf::Config::Flag flag{[option] { return option->count() > 0; }, std::move(value)};
    if (auto s = prep.config.BindFlag(key, std::move(flag)); !s) {
      log::Fatalf("Error on binding flag \"{}\":{}", key, s.error().Full());
    }
  };
  // The values are read when the configuration is asked, after parsing.
  ServerOptions* o = &table->opts;
  bind("profile", profile, [o] { return std::string(o->profile ? "true" : "false"); });
  bind("index", index, [o] { return std::to_string(o->index); });
  bind("roundBufferTimeout", roundBufferTimeout, [o] { return o->roundBufferTimeout; });
  bind("logLevel", logLevel, [o] { return std::to_string(o->logLevel); });

  return table;
}

ParseOutcome Parse(CommandTable& table, std::vector<std::string> args) {
  CLI::App& app = *table.app;
  // The root command is `server`: "corvane server ..." names it; then no
  // subcommand follows.
  std::reverse(args.begin(), args.end());
  if (!args.empty() && args.back() == "server") {
    args.pop_back();
    for (auto* sub : {table.version, table.generate, table.benchmark, table.localnet, table.keygen}) sub->disabled();
  }
  auto selectedOr = [&](CLI::App* fallback) {
    return app.get_subcommands().empty() ? fallback : app.get_subcommands().front();
  };
  try {
    app.parse(args);
    CLI::App* selected = selectedOr(nullptr);
    if (selected != nullptr) {
      auto given = givenRootOptions(app);
      if (!given.empty()) {
        return {ParseOutcome::Kind::Error, fmt::format("unknown flag: {}", given.front()), selected};
      }
    }
    return {ParseOutcome::Kind::Run, "", selectedOr(&app)};
  } catch (const CLI::CallForHelp&) {
    return {ParseOutcome::Kind::Help, selectedOr(&app)->help(), selectedOr(&app)};
  } catch (const CLI::CallForAllHelp&) {
    return {ParseOutcome::Kind::Help, app.help("", CLI::AppFormatMode::All), &app};
  } catch (const CLI::ParseError& e) {
    return {ParseOutcome::Kind::Error, e.what(), selectedOr(&app)};
  }
}

int Execute(int argc, char** argv) {
  auto table = NewCommandTable();
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = Parse(*table, std::move(args));
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help:
      fmt::print("{}", parsed.message);
      std::fflush(stdout);
      log::Info("Node exiting without error...");
      return 0;
    case ParseOutcome::Kind::Error:
      printParseError(*parsed.command, parsed.message);
      log::Errorf("Node Exiting with error: {}", parsed.message);
      return 1;
    case ParseOutcome::Kind::Run:
      break;
  }

  ServerOptions& opts = table->opts;
  Preparation& prep = table->prep;
  CLI::App* versionCmd = table->version;
  CLI::App* generateCmd = table->generate;
  CLI::App* benchmarkCmd = table->benchmark;
  BenchmarkOptions& bench = table->bench;
  prep.cfgFile = opts.cfgFile;
  // Only the node needs a configuration file.
  const bool serverCmd = !versionCmd->parsed() && !generateCmd->parsed() && !benchmarkCmd->parsed() &&
                         !table->localnet->parsed() && !table->keygen->parsed() && !opts.version;
  initConfig(prep, serverCmd);
  // Only a running node has a log file; the other commands (and the
  // check) write to the console alone.
  initLog(prep, serverCmd && !opts.check);

  Status result = Ok();
  if (versionCmd->parsed() || opts.version) {
    printVersion();
  } else if (generateCmd->parsed()) {
    result = utils::GenerateVersionFile(kSemVer, std::string_view(DependencyList()));
  } else if (table->keygen->parsed()) {
    result = RunKeygen(table->keygenOpts, stdout);
  } else if (opts.check) {
    return RunCheck(prep.config, prep.validConfig, opts, stdout);
  } else if (benchmarkCmd->parsed()) {
    result = RunBenchmark(bench, stdout);
  } else if (table->localnet->parsed()) {
    result = RunLocalnet(table->localnetOpts, stdout);
  } else {
    runServer(prep, opts);
  }

  if (!result) {
    log::Errorf("Node Exiting with error: {}", result.error().Text());
    return 1;
  }
  log::Info("Node exiting without error...");
  return 0;
}

}  // namespace corvane::cmd
