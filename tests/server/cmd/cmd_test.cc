/*
 * Tests the corvane command mostly from outside: a test writes a configuration into a temporary
 * directory, runs the built binary there as a child process, and checks its exit status, console
 * text and files. The Sandbox fixture owns that directory and the launching, and StartupFaults
 * adds generated certificates and a configuration complete enough to reach the later start-up
 * checks. The log level and profile page tests call the code within this process instead, so the
 * former has to put back shared settings. The systemd unit is checked by running an external tool
 * on an edited copy.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "crypto/mbmont/mbmont.h"
#include "crypto/cyclic/modp.h"
#include "crypto/tls/identity.h"
#include "crypto/tls/tls.h"
#include "primitives/log/log.h"
#include "server/cmd/profile.h"
#include "server/cmd/root.h"

namespace corvane::cmd {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, so a
// search for expected text in a missing file fails the test.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent directories and replaces existing content. The stream is a temporary, closed
// at the end of the statement, so a process started afterwards sees the full text.
void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// How a child process ended and what it printed. A normal exit sets exitCode and leaves signal at
// 0; a death by signal sets signal and leaves exitCode at -1.
struct Outcome {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A temporary HOME and working directory for one test.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/corvane-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Where the program looks when no --config is given, since Corvane points HOME at dir_.
  fs::path ConfigPath() const { return dir_ / ".corvane" / "server.yaml"; }

  // Runs the corvane binary with HOME and the working directory at dir_.
  Outcome Corvane(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // Output goes to files instead of pipes, so the child cannot block on a full pipe while the
    // parent waits for it. Each run truncates both files, so an Outcome holds the text of its own
    // run.
    const fs::path outFile = dir_ / ".stdout", errFile = dir_ / ".stderr";
    pid_t pid = ::fork();
    // From here to the exec the code runs in the child, so the changes to directory, environment
    // and descriptors do not reach the test process.
    if (pid == 0) {
      int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // _exit leaves at once, without running the exit handlers or flushing the buffers the child
      // copied from the test program. Status 127 stands out from the 0 and 1 that the tests expect
      // of the program.
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::setenv("HOME", dir_.c_str(), 1);
      // These could come from the environment the tests were started in and change the settings of
      // the program. They are cleared before env is applied, so a test can still set them on
      // purpose.
      for (const char* v : {"LOGLEVEL", "INDEX", "PROFILE", "NODE.PATHS.LOG"}) ::unsetenv(v);
      // putenv keeps the pointer instead of copying the text. That holds here because env outlives
      // the exec.
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      std::string bin = CORVANE_BIN;
      argv.push_back(bin.data());
      // execv takes pointers to writable characters, so the arguments are copied. The copy must
      // stay alive and unchanged once argv points into it, and the closing nullptr marks the end
      // of the list.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    // The status word packs exit code and signal together, so the macros must say which one
    // applies before either is taken out. The output files are read after waitpid, when the child
    // can no longer write to them.
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = Slurp(outFile);
    r.err = Slurp(errFile);
    return r;
  }

  fs::path dir_;
};

// Splits at newlines and drops them. A newline at the end of the text adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Searching backwards from position 0 allows a match at the very start only, so the rest of the
// text is not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(Sandbox, VersionWithoutConfigFile) {
  Outcome r = Corvane({"version"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  // A command that needs no configuration says nothing of a missing file.
  EXPECT_EQ(r.out.find("ERROR "), std::string::npos) << r.out;
  // Only a node has a log file.
  EXPECT_EQ(r.out.find("default path used"), std::string::npos) << r.out;
  EXPECT_TRUE(StartsWith(lines[0], "Corvane Server v1.0.2 -- ")) << r.out;
  EXPECT_NE(r.out.find("\n\nDependencies:\n\n"), std::string::npos);
  EXPECT_NE(r.out.find("libyaml-cpp-dev"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "cmix-server.log"));

  Outcome flag = Corvane({"--version"});
  EXPECT_EQ(flag.exitCode, 0) << flag.out << flag.err;
  // Compares what comes before the first INFO line, leaving the log lines out of the comparison.
  // If there is no such line, find gives npos and substr takes the whole text.
  EXPECT_EQ(flag.out.substr(0, flag.out.find("INFO ")), r.out.substr(0, r.out.find("INFO ")));
  EXPECT_FALSE(fs::exists(dir_ / "cmix-server.log"));
}

TEST_F(Sandbox, ServerWithoutConfigFileStops) {
  // With no file in the new directory, both the missing file and the failed read are reported, and
  // the node then stops with a FATAL line.
  Outcome r = Corvane({"server"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Invalid config file ("), std::string::npos);
  EXPECT_NE(r.out.find("Unable to read config file ("), std::string::npos);
  EXPECT_NE(r.out.find("FATAL "), std::string::npos);
  EXPECT_NE(r.out.find(" Invalid Config File\n"), std::string::npos) << r.out;
}

// The metrics listener's address is checked before anything else starts:
// a bad one, or one taken, stops start-up with a line that says why.
TEST_F(Sandbox, BadMetricsAddressStopsStartUp) {
  // Takes a real port for the third case. The address starts zeroed, so the bind asks for port 0
  // and the kernel picks a free one; getsockname then reads back which. The socket stays open
  // until the loop is over, or the address would be free again.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  struct Case {
    std::string address;
    std::string line;
  };
  // The three addresses fail at different points: the first has no port, the second has a host
  // name where an address is expected, and the third is well formed but cannot be bound.
  const Case cases[] = {
      {"0.0.0.0", "Failed to start server: invalid metrics.address \"0.0.0.0\": no port (expected HOST:PORT)"},
      {"metrics.example:80", "Failed to start server: invalid metrics.address \"metrics.example:80\": \"metrics.example\" "
                             "is not an IPv4 address, a bracketed IPv6 address or localhost"},
      {taken, "Failed to start server: Could not start the metrics listener: listen tcp " + taken +
                  ": Address already in use"},
  };
  for (const Case& c : cases) {
    Put(ConfigPath(), "node:\n  paths:\n    log: \"" + (dir_ / "node.log").string() + "\"\nmetrics:\n  address: \"" +
                          c.address + "\"\n");
    Outcome r = Corvane({"server"});
    EXPECT_EQ(r.exitCode, 1) << c.address << r.out << r.err;
    EXPECT_NE(r.out.find("FATAL "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.address << "\n" << r.out;
  }
  ::close(held);
}

TEST_F(Sandbox, MalformedConfigFile) {
  // The list is never closed, so the YAML parser fails. The version command reports this and still
  // exits with 0, while server, which needs the configuration, stops with 1.
  Put(ConfigPath(), "node:\n  paths: [1, 2\n");
  Outcome r = Corvane({"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("Invalid config file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Unable to read config file (" + ConfigPath().string() + "): While parsing config: "),
            std::string::npos)
      << r.out;

  r = Corvane({"server"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Invalid Config File"), std::string::npos);

  // A directory in place of the file cannot be read either.
  fs::remove(ConfigPath());
  // The path now exists but is a directory, so the program gets past a test for existence and
  // fails on reading.
  fs::create_directories(ConfigPath());
  r = Corvane({"server"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Unable to read config file"), std::string::npos) << r.out;
}

TEST_F(Sandbox, ParseErrorsExitWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Beyond plain unknown words, the table covers options given to a command that does not take
  // them. In the fifth case -l is put before version and the error names it by its long form,
  // --logLevel.
  const Case cases[] = {
      {{"server", "extra"}, "The following argument was not expected: extra"},
      {{"extra"}, "The following argument was not expected: extra"},
      {{"server", "version"}, "The following argument was not expected: version"},
      {{"--bogus"}, "--bogus"},
      {{"-l", "0", "version"}, "unknown flag: --logLevel"},
      {{"version", "extra"}, "extra"},
      {{"-l", "-1"}, "-1"},
      {{"-l", "many"}, "many"},
      {{"--roundBufferTimeout", "soon"}, "soon"},
      {{"benchmark", "-b", "x"}, "x"},
      {{"benchmark", "--noTLS"}, "--noTLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Corvane(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The search for the message starts at this marker, so the expected text must be part of the
    // error and not of something printed earlier.
    auto pos = r.out.find("Node Exiting with error: ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.message, pos), std::string::npos) << r.out;
    EXPECT_TRUE(StartsWith(r.out, "ERROR ")) << r.out;
    // The preparation does not run after a parse error.
    EXPECT_EQ(r.out.find("config file"), std::string::npos) << r.out;
    // The console also gets the error and the usage text on the error stream, apart from the log
    // line on the output stream.
    EXPECT_NE(r.err.find("Error: "), std::string::npos);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
}

TEST_F(Sandbox, Help) {
  Outcome r = Corvane({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("The server provides a full cMix node"), std::string::npos);
  EXPECT_NE(r.out.find("--newRoundTimeout"), std::string::npos);
  EXPECT_NE(r.out.find("`corvane server [options]`"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--check"), std::string::npos);
  EXPECT_NE(r.out.find("keygen"), std::string::npos);
  // Accepted, but not offered: a node cannot run without permissioning.
  EXPECT_EQ(r.out.find("--disablePermissioning"), std::string::npos) << r.out;
  r = Corvane({"benchmark", "-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Number of times to iterate the benchmark"), std::string::npos) << r.out;
}

// The local network's options are checked before anything starts; the
// command needs no configuration, so only its own error is logged.
TEST_F(Sandbox, LocalnetRefusesBadOptionsWithoutConfigurationErrors) {
  // 3072 is a plausible size but not one of the two accepted. The error appears twice, once as the
  // result of the command and once as the reason for the exit.
  Outcome r = Corvane({"localnet", "-g", "3072"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FAILED: group must be 2048 or 4096 bits, got 3072"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Node Exiting with error: group must be 2048 or 4096 bits, got 3072"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("config file"), std::string::npos) << r.out;

  // Faults and timing keys that name nothing are refused as well.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"localnet", "-n", "3", "--kill-node", "7"}, "--kill-node 7: the network has nodes 0 to 2"},
      {{"localnet", "--kill-node", "1", "--kill-phase", "Bogus"}, "--kill-phase \"Bogus\": not a phase (PrecompGeneration, "},
      {{"localnet", "-n", "2", "--silent-gateway", "2"}, "--silent-gateway 2: the network has nodes 0 to 1"},
      {{"localnet", "--timing", "foo=1s"}, "--timing foo: not a timing key (notStartedPause, "},
      {{"localnet", "--timing", "pollPeriod=soon"}, "--timing pollPeriod: "},
      {{"localnet", "--timing", "stateWait=0s"}, "--timing stateWait: must be positive"},
  };
  for (const auto& [args, text] : refused) {
    SCOPED_TRACE(text);
    Outcome bad = Corvane(args);
    EXPECT_EQ(bad.exitCode, 1) << bad.out;
    EXPECT_NE(bad.out.find("Node Exiting with error: " + text), std::string::npos) << bad.out;
    // The line of a successful run must be absent, which shows that the network did not run with
    // the bad option.
    EXPECT_EQ(bad.out.find("every message delivered"), std::string::npos) << bad.out;
  }
}

TEST_F(Sandbox, Benchmark) {
  Outcome r = Corvane({"benchmark", "-n", "3", "-b", "8", "-i", "10"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Later searches start at this heading, and the precomputation result must come before the
  // realtime one.
  auto pos = r.out.find("Running benchmarks for 3 nodes with 8 batch size and 10 iterations...\n");
  ASSERT_NE(pos, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR "), std::string::npos) << r.out;
  auto pre = r.out.find("Precomp took an average of ", pos);
  auto real = r.out.find("Realtime took an average of ", pos);
  EXPECT_NE(pre, std::string::npos);
  EXPECT_NE(real, std::string::npos);
  EXPECT_LT(pre, real);
  EXPECT_NE(r.out.find("Realtime context switches per round: ", real), std::string::npos) << r.out;
  // The expected name is worked out in this process. It matches what the child prints because both
  // run on the same processor and so choose the same arithmetic.
  EXPECT_NE(r.out.find(std::string("Arithmetic: ") + std::string(mbmont::Describe(mbmont::Default(false)))),
            std::string::npos)
      << r.out;

  // The long option names are used this time. Zero is the largest iteration count that is refused,
  // and the message repeats the value given.
  r = Corvane({"benchmark", "--numnodes", "2", "--batch", "4", "--iterations", "0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Node Exiting with error: iterations must be at least 1, got 0"),
            std::string::npos)
      << r.out;
}

TEST_F(Sandbox, ServerWithoutGatewaysStopsStartUp) {
  const fs::path log = dir_ / "logs" / "node.log";
  Put(ConfigPath(), "logLevel: 0\nnode:\n  paths:\n    log: " + log.string() + "\n");
  // The directory must exist before the run: the program does not create it, as the last part of
  // this test shows.
  fs::create_directories(log.parent_path());
  Outcome r = Corvane({"server", "--noTLS"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out.find("config file"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("default path used"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FATAL "), std::string::npos);
  // The monitor started and the parameters were loaded before the check.
  EXPECT_NE(r.out.find("Loaded params: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed to start server: Error: No gateways specified! Add to configuration file!"),
            std::string::npos)
      << r.out;
  // The reason for stopping must reach the log file as well as the console.
  EXPECT_NE(Slurp(log).find("Failed to start server: "), std::string::npos);
  // One line names the arithmetic of the exponentiations: IFMA where the
  // processor has it, unless the key forces the portable one.
  EXPECT_NE(r.out.find(std::string("Modular exponentiation arithmetic: ") +
                       std::string(mbmont::Describe(mbmont::Default(false)))),
            std::string::npos)
      << r.out;
  // The same configuration with the portable arithmetic forced. The printed name must now be the
  // scalar one on any processor.
  Put(ConfigPath(), "logLevel: 0\nportableArithmetic: true\nnode:\n  paths:\n    log: " + log.string() + "\n");
  r = Corvane({"server", "--noTLS"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find(std::string("Modular exponentiation arithmetic: ") +
                       std::string(mbmont::Describe(mbmont::Arithmetic::kScalar))),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("portableArithmetic"), std::string::npos) << "a known key: " << r.out;

  // An explicit --config, with a log directory that does not exist.
  const fs::path other = dir_ / "other.yaml";
  Put(other, "node:\n  paths:\n    log: " + (dir_ / "missing" / "x.log").string() + "\n");
  // No command is named here, yet a start is attempted. The log file that cannot be opened is
  // reported, and the run goes on to fail later with the start error.
  r = Corvane({"--config", other.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Could not open log file " + (dir_ / "missing" / "x.log").string() + "!\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Failed to start server: "), std::string::npos);
}

TEST_F(Sandbox, Generate) {
  // Outside the source tree the list the program was built with serves.
  Outcome r = Corvane({"generate"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(Slurp(dir_ / "version_vars.h").find("libyaml-cpp-dev"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "cmix-server.log"));

  // The text holds what a string literal must escape: quotes, a backslash, newlines, and two
  // question marks before an equals sign, which older C++ reads as a trigraph. The escaped
  // question mark in this source keeps the same sequence from forming here.
  Put(dir_ / "dependencies.txt", "libfoo-dev 1.0\n\"quoted\" \\ back ?\?=\n");
  r = Corvane({"generate"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const fs::path file = dir_ / "version_vars.h";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(Slurp(file).find("UNKNOWNVERSION"), std::string::npos);
  // The file is a valid C++ header holding the manifest exactly.
  Put(dir_ / "check.cc",
      "#include \"version_vars.h\"\n#include <cstring>\n"
      "static_assert(sizeof(corvane::cmd::DEPENDENCIES) == sizeof(\"libfoo-dev 1.0\\n\\\"quoted\\\" "
      "\\\\ back \\?\\?=\\n\"));\nint main() { return std::strcmp(corvane::cmd::SEMVER, \"1.0.2\"); }\n");
  // Compiling is the check. The static_assert compares the two array sizes, terminating zero
  // included, and -fsyntax-only means that nothing is linked or run. A C++ compiler must be on the
  // path.
  std::string cmd = "cd " + dir_.string() + " && c++ -std=c++17 -fsyntax-only check.cc 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The log level from the option, the environment, the file or the default.
TEST_F(Sandbox, LogLevelSources) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    const char* env;  // LOGLEVEL or nullptr
    log::Level want;
  };
  // The option wins over the environment, the environment over the file, and the file over the
  // default. With 3 in the file, 0 in the environment and 1 as option, the result is 1, Debug.
  // Level 0 is Info, 1 is Debug, and 2 and above are Trace. With no source the result is Debug,
  // but a value that is not a number gives Info.
  const Case cases[] = {
      {"", {}, nullptr, log::Level::Debug},
      {"logLevel: 0\n", {}, nullptr, log::Level::Info},
      {"", {"-l", "0"}, nullptr, log::Level::Info},
      {"logLevel: 0\n", {"-l", "2"}, nullptr, log::Level::Trace},
      {"logLevel: 5\n", {}, nullptr, log::Level::Trace},
      {"logLevel: 3\n", {}, "0", log::Level::Info},
      {"logLevel: 3\n", {"-l", "1"}, "0", log::Level::Debug},
      {"logLevel: lots\n", {}, nullptr, log::Level::Info},
  };
  const fs::path logFile = dir_ / "levels.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ::testing::PrintToString(c.args));
    const fs::path cfg = dir_ / "levels.yaml";
    Put(cfg, c.file + "node:\n  paths:\n    log: " + logFile.string() + "\n");
    // The previous case used the same path, so its lines are removed before this one writes.
    fs::remove(logFile);
    ::unsetenv("GRPC_VERBOSITY");
    ::unsetenv("GRPC_TRACE");
    // This test runs in the test process, so the variable is set here and must be cleared after
    // initLog, or it would override the file in the next case.
    if (c.env) ::setenv("LOGLEVEL", c.env, 1);

    // A new table for each case, so option values parsed for one do not carry over to the next.
    auto table = NewCommandTable();
    std::vector<std::string> args = {"--config", cfg.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParseOutcome parsed = Parse(*table, args);
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Run) << parsed.message;
    // The steps depend on each other: the parsed path is handed to prep, initConfig reads that
    // file, and initLog takes its level and log path from the result.
    table->prep.cfgFile = table->opts.cfgFile;
    initConfig(table->prep);
    initLog(table->prep);
    ::unsetenv("LOGLEVEL");

    EXPECT_TRUE(table->prep.validConfig);
    EXPECT_EQ(log::StdoutThreshold(), c.want);
    EXPECT_EQ(log::LogThreshold(), c.want);
    // Trace is the one level that also turns on the logging of gRPC, through its environment
    // variables. They were cleared above, so finding them set means that initLog did it.
    const bool verboseRpc = c.want == log::Level::Trace;
    EXPECT_EQ(std::getenv("GRPC_VERBOSITY") != nullptr, verboseRpc);
    if (verboseRpc) {
      EXPECT_STREQ(std::getenv("GRPC_VERBOSITY"), "INFO");
      EXPECT_STREQ(std::getenv("GRPC_TRACE"), "all");
    }
    // The file receives the lines at or above the threshold.
    log::Debug("a debug line");
    log::Info("an info line");
    // Read while the log file is still open, so lines must reach the file as they are logged and
    // not when it is closed.
    const std::string written = Slurp(logFile);
    EXPECT_NE(written.find("INFO "), std::string::npos);
    // Levels are ordered with the most detailed lowest, so the debug line is expected for Trace
    // and Debug and must be absent for Info.
    EXPECT_EQ(written.find("a debug line") != std::string::npos, c.want <= log::Level::Debug);
    log::CloseLogFile();
  }
  // The thresholds belong to the whole process, so they are set to quieter values for the tests
  // that follow.
  log::SetStdoutThreshold(log::Level::Error);
  log::SetLogThreshold(log::Level::Warn);
}


// A socket listening on 127.0.0.1 at a port the kernel chose, held for the
// test (a node asked to use the port finds it taken).
struct HeldPort {
  // Binding with port 0 lets the kernel choose, and getsockname tells which port it was. The port
  // stays taken until the destructor closes the socket.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// A port where nothing listens (bound, then released).
int FreePort() { return HeldPort().port; }

// Adds to Sandbox what a start needs to get past its early checks: certificate and key files, and
// a configuration in which a test can spoil one part at a time.
class StartupFaults : public Sandbox {
 protected:
  // Writes the identity's two files under dir_/name and returns their paths.
  std::pair<fs::path, fs::path> Files(const std::string& name, const tls::Identity& id) {
    // A directory per name keeps several identities apart within one test. The certificate comes
    // first in the returned pair and the key second, the order in which Yaml takes them.
    const fs::path cert = dir_ / name / "node.crt", key = dir_ / name / "node.key";
    Put(cert, id.CertPem);
    Put(key, id.KeyPem);
    return {cert, key};
  }
  // The validity is given as offsets from now, so a test can ask for a certificate that has
  // expired or is not valid yet.
  static tls::Identity Rsa(int bits = 2048, tls::Validity v = {}) {
    auto id = tls::NewSelfSignedWith("node.corvane.test", bits, v);
    EXPECT_TRUE(id.has_value());
    return *id;
  }
  // A configuration that gets as far as the permissioning server (which is
  // not there) unless something in it stops the start.
  std::string Yaml(const fs::path& cert, const fs::path& key, int port, const std::string& extra = "") {
    // Level 1 is Debug, needed because the stack of a failed start goes to the log file at that
    // level. The text in extra is appended at the end, so it must begin with a top-level key. The
    // gateway and permissioning ports come from FreePort, so nothing is expected to answer there.
    return "logLevel: 1\n"
           "node:\n"
           "  paths:\n"
           "    cert: " + cert.string() + "\n"
           "    key: " + key.string() + "\n"
           "    log: " + (dir_ / "node.log").string() + "\n"
           "  addresses: [\"127.0.0.1:" + std::to_string(port) + "\"]\n"
           "gateways:\n"
           "  addresses: [\"127.0.0.1:" + std::to_string(FreePort()) + "\"]\n"
           "permissioning:\n"
           "  address: \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n"
           "groups:\n"
           "  cmix:\n"
           "    prime: \"" + std::string(cyclic::kModp2048PrimeHex) + "\"\n"
           "    generator: \"2\"\n"
           "metrics:\n"
           "  address: \"\"\n" + extra;
  }
};

// Counts the places where what begins. The search moves on by one character, so overlapping
// matches count too: "aa" is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Every fault that stops the start ends the process with status 1 and one
// FATAL line naming the cause: no abort, no core, no stack on the console
// (the stack is in the log file at DEBUG).
TEST_F(StartupFaults, EachExitsOneWithItsLine) {
  const auto good = Files("good", Rsa());
  // A second valid identity, so that pairing its key with the certificate of the first gives a
  // mismatch where both files are sound.
  const auto other = Files("other", Rsa());
  const auto small = Files("small", Rsa(1024));
  // Valid from two hours ago until one hour ago, so it expired an hour before the test. The next
  // one starts in an hour, and the nameless one is valid now but has false for its DNS name.
  const auto expired = Files("expired", Rsa(2048, {std::chrono::seconds(-7200), std::chrono::seconds(-3600), true}));
  const auto future = Files("future", Rsa(2048, {std::chrono::seconds(3600), std::chrono::seconds(7200), true}));
  const auto nameless = Files("nameless", Rsa(2048, {std::chrono::seconds(-3600), std::chrono::seconds(3600), false}));
  auto ec = tls::NewSelfSignedEC("node.corvane.test");
  ASSERT_TRUE(ec.has_value());
  const auto ecFiles = Files("ec", *ec);
  // Must live until the loop ends, because the port in use case needs it held while the program
  // starts.
  HeldPort taken;
  const int port = FreePort();
  std::string withPermissioningCert = Yaml(good.first, good.second, port);
  const std::string at = "permissioning:\n";
  // Inserts a paths block directly under the permissioning heading, ahead of its address. The
  // node's own pair is good here, so the expired certificate of permissioning must be what stops
  // the start.
  withPermissioningCert.insert(withPermissioningCert.find(at) + at.size(),
                               "  paths:\n    cert: " + expired.first.string() + "\n");
  struct Case {
    std::string name;
    std::string yaml;
    std::string line;  // in the FATAL line
  };
  // Each entry spoils one thing in an otherwise complete configuration. The first also carries the
  // misspelt key databse, which must bring a warning and not be the reason for stopping.
  const std::vector<Case> cases = {
      {"missing key", Yaml(good.first, dir_ / "none.key", port, "databse:\n  name: users\n"), "Could not load TLS Key: "},
      {"missing certificate", Yaml(dir_ / "none.crt", good.second, port), "Could not load TLS Cert: "},
      {"mismatched pair", Yaml(good.first, other.second, port), "private key does not match public key"},
      {"small key", Yaml(small.first, small.second, port), "the RSA key has 1024 bits: at least 2048 are needed"},
      {"EC key", Yaml(ecFiles.first, ecFiles.second, port), "certificate public key is not an RSA key"},
      {"expired certificate", Yaml(expired.first, expired.second, port), "certificate expired at "},
      {"certificate not yet valid", Yaml(future.first, future.second, port), "certificate is not valid before "},
      {"certificate without DNS name", Yaml(nameless.first, nameless.second, port), "carries no DNS name"},
      {"expired permissioning certificate", withPermissioningCert, "permissioning TLS certificate "},
      {"port in use", Yaml(good.first, good.second, taken.port),
       "listen tcp 127.0.0.1:" + std::to_string(taken.port) + ": bind: Address already in use"},
      {"bad YAML", "node: [1, 2\n", "Invalid Config File"},
      {"database required and unreachable",
       Yaml(good.first, good.second, port,
            "database:\n  required: true\n  addresses: [\"127.0.0.1:" + std::to_string(FreePort()) + "\"]\n"),
       "database.required is on and the database at 127.0.0.1:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Put(ConfigPath(), k.yaml);
    Outcome r = Corvane({"server"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    // One cause must give one FATAL line; a second would mean that the failure was reported again
    // on its way out.
    EXPECT_EQ(Count(r.out, "FATAL "), 1u) << r.out;
    const auto fatal = r.out.find("FATAL ");
    ASSERT_NE(fatal, std::string::npos) << r.out;
    // Cuts out the FATAL line alone, so the expected text cannot be matched by a warning printed
    // before it.
    const std::string line = r.out.substr(fatal, r.out.find('\n', fatal) - fatal);
    EXPECT_NE(line.find(k.line), std::string::npos) << line;
    // The FATAL line is the last one, and nothing after it is a stack.
    EXPECT_EQ(r.out.find('\n', fatal) + 1, r.out.size()) << r.out;
    // The error stream carries the FATAL line once too.
    EXPECT_EQ(Count(r.err, "FATAL "), 1u) << r.err;
    // At a normal start an unknown key is a WARN line, and the start goes on.
    if (k.name == "missing key") {
      EXPECT_NE(r.out.find("WARN "), std::string::npos);
      EXPECT_NE(r.out.find(" unknown key databse: did you mean database?\n"), std::string::npos) << r.out;
    }
  }
  // The stack is in the log file, at DEBUG.
  EXPECT_NE(Slurp(dir_ / "node.log").find("DEBUG "), std::string::npos);
  // Makes sure there is something to look through, as the loop below would pass on an empty
  // directory without checking a name.
  EXPECT_TRUE(fs::directory_iterator(dir_) != fs::directory_iterator());
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
  }
}

// keygen writes a usable pair that --check accepts; misspelt keys, wrong
// kinds and environment values are named; a bad --bits or --dns is refused.
TEST_F(StartupFaults, KeygenAndCheck) {
  Outcome k = Corvane({"keygen", "--out", (dir_ / "keys").string(), "--dns", "node7.example.org", "--bits", "2048"});
  ASSERT_EQ(k.exitCode, 0) << k.out << k.err;
  const fs::path cert = dir_ / "keys" / "node.crt", key = dir_ / "keys" / "node.key";
  // The private key may be read and written by its owner alone, mode 0600, and its directory is
  // closed to others, mode 0700.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "keys").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(k.out.find("Certificate SHA-256 fingerprint: "), std::string::npos) << k.out;
  // keygen also prints the configuration lines for the new files, indented to fit under the node's
  // paths.
  EXPECT_NE(k.out.find("    key: " + key.string()), std::string::npos) << k.out;
  EXPECT_FALSE(fs::exists(dir_ / "cmix-server.log"));
  auto loaded = tls::LoadCertificate(Slurp(cert));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->DNSNames(), std::vector<std::string>{"node7.example.org"});
  EXPECT_EQ(loaded->KeyBits(), 2048);

  // A second run never replaces the key.
  const std::string before = Slurp(key);
  Outcome again = Corvane({"keygen", "--out", (dir_ / "keys").string(), "--dns", "node7.example.org"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.out.find("exists: not overwritten"), std::string::npos) << again.out;
  EXPECT_EQ(Slurp(key), before);
  // A key that is too short, a DNS name with spaces, and a missing --out. Each must fail before a
  // key file is written.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"keygen", "--out", (dir_ / "k2").string(), "--dns", "x.example.org", "--bits", "1024"},
           {"keygen", "--out", (dir_ / "k2").string(), "--dns", "not a name"},
           {"keygen", "--dns", "x.example.org"}}) {
    Outcome bad = Corvane(args);
    EXPECT_EQ(bad.exitCode, 1) << bad.out;
    EXPECT_FALSE(fs::exists(dir_ / "k2" / "node.key"));
  }

  const fs::path cfg = dir_ / "node.yaml";
  Put(cfg, Yaml(cert, key, FreePort()));
  Outcome ok = Corvane({"server", "--check", "--config", cfg.string()});
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
  EXPECT_NE(ok.out.find("configuration OK"), std::string::npos) << ok.out;
  // The check writes no log file.
  EXPECT_FALSE(fs::exists(dir_ / "node.log"));

  struct Case {
    std::string extra;
    std::vector<std::string> env;
    std::string line;
  };
  // The first five put a fault in the file: two misspelt keys, then values of the wrong kind, with
  // the message saying how the bad text would be read. The next two come from the environment, and
  // the last names a database where nothing listens.
  const std::vector<Case> cases = {
      {"databse:\n  name: users\n", {}, "error: unknown key databse: did you mean database?"},
      {"dummyUser: true\n", {}, "error: unknown key dummyuser: did you mean dummyUsers?"},
      {"skipReg: maybe\n", {}, "error: key skipReg: \"maybe\" is not true or false (it reads as false)"},
      {"index: three\n", {}, "error: key index: \"three\" is not an integer (it reads as 0)"},
      {"GatewayConnectionTimeout: [1, 2]\n", {}, "error: key GatewayConnectionTimeout: a list, not a whole number"},
      {"", {"INDEX=3"}, "environment: key index taken from the environment variable INDEX: 3"},
      {"", {"DATABASE.PASSWORD=hunter2"},
       "environment: key database.password taken from the environment variable DATABASE.PASSWORD: [masked]"},
      {"database:\n  addresses: [\"127.0.0.1:" + std::to_string(FreePort()) + "\"]\n", {}, "error: database at 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Put(cfg, Yaml(cert, key, FreePort(), c.extra));
    Outcome r = Corvane({"server", "--check", "--config", cfg.string()}, c.env);
    // Of the two environment cases, INDEX=3 makes the check fail while the password variable does
    // not. The cases without a variable all carry an error in the file and expect 1.
    EXPECT_EQ(r.exitCode, c.env.empty() || c.env[0] == "INDEX=3" ? 1 : 0) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // The password is reported as taken from the environment, but its value must not appear
    // anywhere in the output.
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  }
  // A database that answers (the throw-away server, when the run has one).
  if (const char* host = std::getenv("CORVANE_TEST_PG_HOST")) {
    // Runs when the environment names a database host. The other four variables must be set along
    // with it, because their values are joined into the text directly.
    const std::string db = std::string("database:\n  required: true\n  name: ") + std::getenv("CORVANE_TEST_PG_DB") +
                           "\n  username: " + std::getenv("CORVANE_TEST_PG_USER") + "\n  password: \"" +
                           std::getenv("CORVANE_TEST_PG_PASSWORD") + "\"\n  addresses: [\"" + host + ":" +
                           std::getenv("CORVANE_TEST_PG_PORT") + "\"]\n";
    Put(cfg, Yaml(cert, key, FreePort(), db));
    Outcome withDb = Corvane({"server", "--check", "--config", cfg.string()});
    EXPECT_EQ(withDb.exitCode, 0) << withDb.out;
    EXPECT_NE(withDb.out.find("answers"), std::string::npos) << withDb.out;
    // Here the password comes from the file, and it must stay out of the output as well.
    EXPECT_EQ(withDb.out.find(std::getenv("CORVANE_TEST_PG_PASSWORD")), std::string::npos);
  }

  // An option given on the command line wins: the variable is not taken.
  Put(cfg, Yaml(cert, key, FreePort()));
  // The same INDEX=3 that fails the check above is harmless here, because -i 0 takes its place.
  Outcome flagWins = Corvane({"server", "--check", "--config", cfg.string(), "-i", "0"}, {"INDEX=3"});
  EXPECT_EQ(flagWins.exitCode, 0) << flagWins.out;
  EXPECT_EQ(flagWins.out.find("environment: key index"), std::string::npos) << flagWins.out;

  std::string yaml = Yaml(cert, key, FreePort());
  // The nine characters are four spaces, the key with its colon, and a space. The replacement has
  // the same length, so the file stays valid YAML and only the name is wrong. The message must
  // give the full path of the key.
  yaml.replace(yaml.find("    key: "), 9, "    kye: ");
  Put(cfg, yaml);
  Outcome r = Corvane({"server", "--check", "--config", cfg.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("error: unknown key node.paths.kye: did you mean node.paths.key?"), std::string::npos) << r.out;
}

// The service unit passes systemd's own check (with the binary of this
// build in place of the installed one).
TEST(SystemdUnit, Verifies) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = Slurp(fs::path(CORVANE_SOURCE_DIR) / "contrib" / "systemd" / "corvane.service");
  // These settings are asserted by name, because a unit without them would still be valid for
  // systemd.
  ASSERT_NE(unit.find("LimitCORE=0"), std::string::npos);
  ASSERT_NE(unit.find("ProtectSystem=strict"), std::string::npos);
  ASSERT_NE(unit.find("NoNewPrivileges=yes"), std::string::npos);
  // The verifier checks that the command of the unit can be executed, and the installed path need
  // not exist on a build machine. Each mention of it is replaced by the binary just built.
  for (std::size_t p; (p = unit.find("/usr/local/bin/corvane")) != std::string::npos;) {
    unit.replace(p, std::string("/usr/local/bin/corvane").size(), CORVANE_BIN);
  }
  char tmpl[] = "/tmp/corvane-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  Put(dir / "corvane.service", unit);
  const std::string cmd = "systemd-analyze verify " + (dir / "corvane.service").string() + " > " +
                          (dir / "out.txt").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  // The output must be read before the directory that holds it is removed.
  const std::string out = Slurp(dir / "out.txt");
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << out;
  // An unknown key can be reported as a mere warning with a successful exit, so the text is
  // searched in addition to the status.
  EXPECT_EQ(out.find("Unknown key"), std::string::npos) << out;
}

TEST(ProfilePage, Paths) {
  struct Case {
    const char* path;
    int status;
    const char* contains;
  };
  // The pages describe the process that serves them, here the test program, which is why cmd_test
  // is expected in the command line and among the threads. The CPU profile path is known but
  // answers 501, unlike an unknown path, which gives 404.
  const Case cases[] = {
      {"/debug/pprof/", 200, "/debug/pprof/cmdline"},
      {"/debug/pprof/cmdline", 200, "cmd_test"},
      {"/debug/pprof/heap", 200, "allocated bytes: "},
      {"/debug/pprof/threads", 200, "cmd_test"},
      {"/debug/pprof/profile", 501, "not available"},
      {"/elsewhere", 404, "not found"},
  };
  for (const auto& c : cases) {
    ProfileResponse r = ProfilePage(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << ": " << r.body;
  }
}

}  // namespace
}  // namespace corvane::cmd
