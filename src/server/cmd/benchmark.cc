/*
 * Runs the round benchmark inside this process and, on request, again over a local network, and
 * prints the figures. RunBenchmark checks the options, sets up logging, turns the options into a
 * configuration and hands the resulting report to the print helpers; the networked run takes its
 * sizes from that same configuration, so both use the same node count, batch and rounds. The log
 * thresholds and the log file are shared by the whole process, so the setup must come before the
 * first run, and the log file is removed only when RunBenchmark returns.
 */
#include "server/cmd/benchmark.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "crypto/mbmont/mbmont.h"
#include "primitives/log/log.h"
#include "server/node/inprocess/benchmark.h"
#include "tools/localnet/observe.h"
#include "tools/netbench/benchmark.h"

namespace corvane::cmd {

// The options write straight into the given struct, so it must outlive the parsing.
// capture_default_str records the values held now as the help text's defaults, so any change to
// them has to come before this call.
void AddBenchmarkOptions(CLI::App& command, BenchmarkOptions& options) {
  command.add_option("-b,--batch", options.batch, "Batch size to use for node server rounds")
      ->capture_default_str();
  command.add_option("-n,--numnodes", options.numNodes, "Number of nodes for the benchmark")
      ->capture_default_str();
  command.add_option("-i,--iterations", options.iterations, "Number of times to iterate the benchmark")
      ->capture_default_str();
  command.add_flag("--debug", options.debug,
                   "Show debug and warning info (default is to only show errors and above)");
  command.add_option("-g,--group", options.groupBits, "Size in bits of the RFC 3526 group to use (2048 or 4096)")
      ->capture_default_str();
  command.add_flag("--plain", options.plain,
                   "Also run every round on the plain exponentiation path (mpz_powm throughout, no fixed-base "
                   "tables or constant-time exponentiation) and print both paths side by side with their ratio");
  command.add_flag("--portable", options.portable,
                   "Run on the portable arithmetic (one exponentiation at a time with OpenSSL's Montgomery "
                   "products) even where the processor has AVX-512 IFMA");
  command.add_flag("--compare-portable", options.comparePortable,
                   "Also run every round on the portable arithmetic and print both side by side with their ratio");
  command.add_flag("--emulated", options.emulated,
                   "Run the eight-lane arithmetic on its portable emulation (slow: shows the emulation's cost on a "
                   "processor without AVX-512 IFMA)");
  command.add_flag("--network", options.network,
                   "Also run the rounds over gRPC with TLS on 127.0.0.1 (one server instance per node in this "
                   "process, with the permissioning, gateway and client stand-ins) and print both runs side by side");
  command.add_option("--register", options.registered,
                     "With --network: clients registered with every node through the gateways (the other senders' "
                     "keys are stored directly)")
      ->capture_default_str();
  command.add_option("--svg", options.svg,
                     "Write the picture of the rounds (every phase of every node on a shared time axis) to this "
                     "file; empty: none")
      ->capture_default_str();
}

namespace {

// The in-process rounds as the local network's picture draws them.
Status writeRoundsSvg(const std::vector<inprocess::RoundSpan>& spans, std::int64_t nodes, const std::string& path) {
  std::vector<localrun::PhaseSpan> out;
  // Seconds since the clock's epoch as a double; start and end use the same conversion, which
  // keeps every phase on one time axis.
  auto secs = [](measure::Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  for (const auto& s : spans) out.push_back({s.Node, s.Round, phase::String(s.Phase), secs(s.Start), secs(s.End)});
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < nodes; ++i) names.push_back(fmt::format("node {}", i));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << localrun::RoundsSvg(out, names);
  // A failed open leaves the stream in a failed state and the writing above then does nothing, so
  // this test covers the open as well.
  if (!f) return Fail(Errorf("cannot write the picture of the rounds to {}", path));
  return Ok();
}

// The 1-minute load average of the machine (-1 when it cannot be read).
double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = -1;
  // Text that is not a number would leave 0 in the variable, which reads as an idle machine, so
  // the failure value is returned explicitly.
  if (!(f >> one)) return -1;
  return one;
}

// The error_code overload does not throw; a size that cannot be read counts as 0.
std::uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Both runs side by side: per phase and in total, networked over
// in-process, then the networked run's own figures.
void printNetwork(std::FILE* out, const inprocess::BenchmarkReport& local, const netbench::BenchmarkReport& net,
                  double localLogBytes, double loadLocal[2], double loadNet[2]) {
  // A zero or negative divisor gives 0 instead of infinity, so a row without an in-process figure
  // prints as 0.00x.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print(out, "Networked (gRPC with TLS on 127.0.0.1, one server instance per node in this process) and "
                  "in-process, same invocation, one after the other:\n");
  fmt::print(out, "  load average (1 min) before/after: in-process {:.1f}/{:.1f}, networked {:.1f}/{:.1f}\n",
             loadLocal[0], loadLocal[1], loadNet[0], loadNet[1]);
  fmt::print(out, "  {:<24} {:>12} {:>12} {:>10} {:>14} {:>10}\n", "", "networked", "in-process", "net/local",
             "bytes/slot", "msgs/round");
  // Phases are paired by position and the loop ends with the shorter list. The name comes from the
  // networked list, so both reports must hold their phases in the same order, and BytesPerSlot and
  // MessagesPerRound need an entry for each pair.
  for (std::size_t i = 0; i < net.PhaseSeconds.size() && i < local.NewPath.PhaseSeconds.size(); ++i) {
    fmt::print(out, "  {:<24} {:>10.4f} s {:>10.4f} s {:>9.2f}x {:>14.0f} {:>10.0f}\n",
               std::string("phase ") + phase::String(net.PhaseSeconds[i].first), net.PhaseSeconds[i].second,
               local.NewPath.PhaseSeconds[i].second, ratio(net.PhaseSeconds[i].second, local.NewPath.PhaseSeconds[i].second),
               net.BytesPerSlot[i], net.MessagesPerRound[i]);
  }
  fmt::print(out, "  {:<24} {:>10.4f} s {:>10.4f} s {:>9.2f}x\n", "precomputation", net.PrecompSeconds,
             local.NewPath.PrecompSeconds, ratio(net.PrecompSeconds, local.NewPath.PrecompSeconds));
  fmt::print(out, "  {:<24} {:>10.4f} s {:>10.4f} s {:>9.2f}x\n", "realtime (median)", net.RealtimeMedian,
             local.NewPath.RealtimeSeconds, ratio(net.RealtimeMedian, local.NewPath.RealtimeSeconds));
  fmt::print(out, "  {:<24} {:>12.0f} {:>12.0f} {:>10.2f}x\n", "log bytes per round", net.LogBytesPerRound,
             localLogBytes, ratio(net.LogBytesPerRound, localLogBytes));
  std::string all;
  for (double l : net.RealtimeLatencies) all += fmt::format(" {:.4f}", l);
  fmt::print(out,
             "Realtime latency, gateway's PostNewBatch to the completed batch read whole at the last node: "
             "median {:.4f} s, worst {:.4f} s over {} rounds (each:{})\n",
             net.RealtimeMedian, net.RealtimeWorst, net.Rounds, all);
  fmt::print(out,
             "From precomputation to the batch request at the first node's gateway (STANDBY reports, "
             "scheduler, polls, batch request, gateway poll): "
             "{:.4f} s per round\n",
             net.SchedulingSeconds);
  fmt::print(out,
             "Bytes on the wire: serialized sizes of the messages each phase's transmission sent (every node, a "
             "broadcast once per receiver), without gRPC, HTTP/2 and TLS framing; the gateway's batch {:.0f} "
             "bytes per slot\n",
             net.NewBatchBytesPerSlot);
  fmt::print(out,
             "Registration of one client with one node through its gateway (nonce request and confirmation, "
             "each client with every node in turn): mean {:.4f} s, worst client {:.4f} s, over {} clients\n",
             net.RegistrationMeanSeconds, net.RegistrationWorstSeconds, net.Registrations);
  fmt::print(out, "Log bytes per round at the default level (INFO), every node and stand-in together: {:.0f}\n",
             net.LogBytesPerRound);
}

// The options' counts and group size within their bounds.
Status checkOptions(const BenchmarkOptions& options) {
  // The bounds are checked before inProcessConfig casts the counts to 32 bits. At least one
  // iteration and one slot also keep the later divisions by these counts away from zero.
  if (options.iterations < 1) {
    return Fail(Errorf("iterations must be at least 1, got {}", options.iterations));
  }
  if (options.numNodes < 1 || options.numNodes > 1000) {
    return Fail(Errorf("numnodes must be between 1 and 1000, got {}", options.numNodes));
  }
  if (options.batch < 1 || options.batch > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(Errorf("batch must be between 1 and {}, got {}", std::numeric_limits<std::uint32_t>::max(),
                       options.batch));
  }
  // A larger count would lose its high bits in the cast: 4294967297 would become 1.
  if (options.iterations > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(Errorf("iterations must be at most {}, got {}", std::numeric_limits<std::uint32_t>::max(),
                       options.iterations));
  }
  if (options.groupBits != 2048 && options.groupBits != 4096) {
    return Fail(Errorf("group must be 2048 or 4096 bits, got {}", options.groupBits));
  }
  return Ok();
}

// The console's and the log file's thresholds; with --network a fresh log
// file, whose path is returned (empty without).
Result<std::string> setUpLogging(const BenchmarkOptions& options) {
  // The nodes log every phase at INFO; what the benchmark shows on the
  // console follows the same switch as the log file, so that without
  // --debug only errors interrupt the figures.
  log::SetLogThreshold(options.debug ? log::Level::Debug : log::Level::Error);
  // The console threshold is set apart from the log threshold, since the network branch below
  // changes the second and leaves this one.
  log::SetStdoutThreshold(options.debug ? log::Level::Debug : log::Level::Error);
  // With --network both runs log to a file of their own at the node's
  // default level (INFO), whose growth per round is reported.
  std::string logFile;
  if (options.network) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-benchmark-XXXXXX").string();
    // mkstemp creates the file and writes the chosen name over the X's in tmpl, so the path is
    // final only after this call. The descriptor is closed at once because logging is given the
    // path instead.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return Fail("could not make the benchmark's log file");
    ::close(fd);
    logFile = tmpl;
    if (auto st = log::SetLogFile(logFile); !st) return Fail(Wrap(st.error(), "benchmark log file"));
    // This replaces the Error level set above, so that INFO lines reach the file; the console
    // stays at Error unless --debug is given.
    log::SetLogThreshold(options.debug ? log::Level::Debug : log::Level::Info);
  }
  return logFile;
}

// Closes and removes the benchmark's log file at the end, unless the path
// was cleared to keep it.
struct removeLog {
  // Empty without --network, and then the destructor leaves logging alone.
  std::string path;
  // The log is closed before its file is removed, so no open log is left writing to a deleted
  // file. remove gets an error_code because an exception leaving a destructor would end the
  // program.
  ~removeLog() {
    if (path.empty()) return;
    log::CloseLogFile();
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The casts to 32 bits rely on checkOptions having run: a negative count would turn into a huge
// one.
inprocess::BenchmarkConfig inProcessConfig(const BenchmarkOptions& options) {
  inprocess::BenchmarkConfig cfg;
  cfg.NumNodes = static_cast<std::uint32_t>(options.numNodes);
  cfg.BatchSize = static_cast<std::uint32_t>(options.batch);
  cfg.Iterations = static_cast<std::uint32_t>(options.iterations);
  cfg.GroupBits = options.groupBits;
  cfg.ComparePlain = options.plain;
  // --emulated wins over --portable when both are given, since Default is then not asked.
  cfg.Arithmetic = options.emulated ? mbmont::Arithmetic::kEmulated : mbmont::Default(options.portable);
  cfg.ComparePortable = options.comparePortable;
  return cfg;
}

// The in-process run's figures after its precomputation time: realtime,
// phases, exponentiations, memory and tables.
void printInProcess(std::FILE* out, const inprocess::BenchmarkReport& rep, const inprocess::BenchmarkConfig& cfg,
                    std::uint64_t batch) {
  fmt::print(out, "Realtime took an average of {:f} s\n", rep.NewPath.RealtimeSeconds);
  fmt::print(out, "Realtime context switches per round: {:.0f} voluntary, {:.0f} involuntary\n",
             rep.NewPath.RealtimeVoluntarySwitches, rep.NewPath.RealtimeInvoluntarySwitches);
  fmt::print(out, "Group: RFC 3526 MODP, {} bits; expanded batch size {}\n", cfg.GroupBits, rep.ExpandedBatchSize);
  fmt::print(out, "Average time per phase (first slot in to last slot out, across the nodes):\n");
  for (const auto& [type, secs] : rep.NewPath.PhaseSeconds) fmt::print(out, "  {:<18} {:f} s\n", phase::String(type), secs);
  fmt::print(out, "Modular exponentiations per slot per node in precomputation: {} (256-bit exponents)\n",
             rep.ExpsPerSlotPerNode);
  // Times are held in seconds and shown in milliseconds: 0.0005 s prints as 0.500000 ms.
  fmt::print(out,
             "One 256-bit-exponent exponentiation: plain {:f} ms, fixed-base (constant time) {:f} ms, "
             "constant-time root {:f} ms; graph worker cores: {}\n",
             rep.ExpSeconds * 1e3, rep.FixedExpSeconds * 1e3, rep.RootSeconds * 1e3, rep.Cores);
  // The line appears only with a positive eight-lane figure; at 0 it is left out.
  if (rep.LaneFixedExpSeconds > 0) {
    fmt::print(out,
               "The same on the eight-lane arithmetic, eight per call: fixed-base {:f} ms, root {:f} ms "
               "(per exponentiation)\n",
               rep.LaneFixedExpSeconds * 1e3, rep.LaneRootSeconds * 1e3);
  }
  fmt::print(out, "Exponentiations of one slot on one node: {:f} ms (8 fixed-base, 2 roots)\n",
             rep.NewPath.SlotExpSeconds * 1e3);
  fmt::print(out, "Ideal precomputation time: {:f} s; measured/ideal: {:.2f}\n", rep.NewPath.IdealPrecompSeconds,
             rep.NewPath.PrecompRatio);
  fmt::print(out, "Precomputation CPU time per slot per node: {:f} ms\n", rep.NewPath.CpuSecondsPerSlotPerNode * 1e3);
  fmt::print(out,
             "Exponentiation on all {} cores at once: {:f} ms each, {:.1f}x one core; "
             "precomputation over that limit: {:.2f}\n",
             rep.Cores, rep.ExpParallelSeconds * 1e3, rep.ParallelSpeedup, rep.PrecompParallelRatio);
  // The realtime share in percent: 0.5 s against 20 s prints 2.50%. A precomputation time of 0
  // gives 0 rather than a division by zero.
  fmt::print(out, "Realtime/precomputation: {:.2f}%\n",
             rep.NewPath.PrecompSeconds > 0 ? 100.0 * rep.NewPath.RealtimeSeconds / rep.NewPath.PrecompSeconds : 0.0);
  fmt::print(out, "Memory per slot per node: {} bytes of element storage (computed); {} bytes measured\n",
             rep.BytesPerSlotPerNode, rep.NewPath.MeasuredBytesPerSlotPerNode);
  // batch is the divisor here, so it must not be 0; checkOptions has refused that before the run.
  fmt::print(out,
             "Fixed-base tables: {} bytes each, one per node per round (the round key's, {} bytes per slot at "
             "this batch) and one per process (g's)\n",
             rep.TableBytes, rep.TableBytes / batch);
}

// Two paths of one invocation side by side: the rows both print, the
// ratio of the other path to the first in a column `ratioWidth` wide.
void printSideBySide(std::FILE* out, const inprocess::PathReport& first, const inprocess::PathReport& other,
                     std::string_view firstName, std::string_view otherName, std::string_view ratioName,
                     int ratioWidth) {
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print(out, "  {:<32} {:>12} {:>12} {:>{}}\n", "", firstName, otherName, ratioName, ratioWidth);
  // The scale is applied to both values for display only; the ratio is taken from the unscaled
  // ones, as the other path over the first. With 2 s for the first and 5 s for the other the row
  // ends in 2.50x, so above 1 the first path is the faster.
  auto row = [&](const std::string& name, double a, double b, const char* unit, double scale) {
    // The number is one column narrower than the heading because the x after it takes the last
    // one: a width of 10 gives nine for the number.
    fmt::print(out, "  {:<32} {:>10.3f}{:<2} {:>10.3f}{:<2} {:>{}.2f}x\n", name, a * scale, unit, b * scale, unit,
               ratio(b, a), ratioWidth - 1);
  };
  row("precomputation", first.PrecompSeconds, other.PrecompSeconds, " s", 1);
  row("realtime", first.RealtimeSeconds, other.RealtimeSeconds, " s", 1);
  row("CPU per slot per node", first.CpuSecondsPerSlotPerNode, other.CpuSecondsPerSlotPerNode, "ms", 1e3);
  row("exponentiations per slot (1 core)", first.SlotExpSeconds, other.SlotExpSeconds, "ms", 1e3);
  for (std::size_t i = 0; i < first.PhaseSeconds.size() && i < other.PhaseSeconds.size(); ++i) {
    row(std::string("phase ") + phase::String(first.PhaseSeconds[i].first), first.PhaseSeconds[i].second,
        other.PhaseSeconds[i].second, " s", 1);
  }
}

void printMemoryRow(std::FILE* out, const inprocess::PathReport& first, const inprocess::PathReport& other) {
  fmt::print(out, "  {:<32} {:>12} {:>12}\n", "memory measured per slot per node", first.MeasuredBytesPerSlotPerNode,
             other.MeasuredBytesPerSlotPerNode);
}

// The new and the plain path side by side.
void printPlainComparison(std::FILE* out, const inprocess::BenchmarkReport& rep) {
  // Plain is dereferenced without a test, so the caller must make sure it holds a report, as
  // RunBenchmark does.
  const inprocess::PathReport& plain = *rep.Plain;
  fmt::print(out, "New and plain exponentiation path, same invocation, rounds alternating:\n");
  printSideBySide(out, rep.NewPath, plain, "new", "plain", "plain/new", 10);
  fmt::print(out, "  {:<32} {:>12.2f} {:>12.2f}\n", "measured/ideal", rep.NewPath.PrecompRatio, plain.PrecompRatio);
  printMemoryRow(out, rep.NewPath, plain);
}

// The selected and the portable arithmetic side by side.
void printPortableComparison(std::FILE* out, const inprocess::BenchmarkReport& rep) {
  // The heading names the arithmetic given in the report, since "selected" in the table does not
  // tell which it was. As with Plain, Portable must hold a report.
  fmt::print(out, "{} and portable arithmetic, same invocation, rounds alternating:\n",
             mbmont::Describe(rep.Arithmetic));
  printSideBySide(out, rep.NewPath, *rep.Portable, "selected", "portable", "portable/sel.", 14);
  printMemoryRow(out, rep.NewPath, *rep.Portable);
}

// Sizes come from the in-process configuration rather than from the options, so they are already
// checked and cast and both runs use the same ones. PhaseTimeout is passed on as well, at whatever
// value cfg holds; only the registered clients come from the options directly.
netbench::BenchmarkConfig networkConfig(const BenchmarkOptions& options, const inprocess::BenchmarkConfig& cfg,
                                        const std::string& logFile) {
  netbench::BenchmarkConfig ncfg;
  ncfg.Network.Nodes = cfg.NumNodes;
  ncfg.Network.BatchSize = cfg.BatchSize;
  ncfg.Network.Rounds = cfg.Iterations;
  ncfg.Network.GroupBits = cfg.GroupBits;
  ncfg.Network.PhaseTimeout = cfg.PhaseTimeout;
  ncfg.RegisteredClients = options.registered;
  ncfg.LogFile = logFile;
  return ncfg;
}

// The networked run. The nodes log errors while they join (their gateways
// poll before they are ready); without --debug those go to the log file
// only.
Result<netbench::BenchmarkReport> runNetworked(const netbench::BenchmarkConfig& ncfg, bool debug) {
  if (!debug) log::SetStdoutThreshold(log::Level::Critical);
  auto net = netbench::RunBenchmark(ncfg);
  // Back to the level setUpLogging chose without --debug, before the result is looked at, so a
  // failed run restores it too.
  if (!debug) log::SetStdoutThreshold(log::Level::Error);
  return net;
}

}  // namespace

Status RunBenchmark(const BenchmarkOptions& options, std::FILE* out) {
  fmt::print(out, "Running benchmarks for {} nodes with {} batch size and {} iterations...\n",
             options.numNodes, options.batch, options.iterations);
  // Flushed because out may be buffered and a long run follows; otherwise the line could stay
  // unseen until the end.
  std::fflush(out);
  // Comes before setUpLogging, so a refused option leaves no temporary file and no changed
  // thresholds.
  if (auto st = checkOptions(options); !st) return st;
  auto logged = setUpLogging(options);
  if (!logged) return Fail(logged.error());
  const std::string logFile = std::move(*logged);
  // Declared before the runs, so a return from here on closes and removes the log file unless the
  // path was cleared. It holds its own copy of the path, which can be cleared while logFile stays
  // readable for the error text.
  removeLog cleanup{logFile};

  const inprocess::BenchmarkConfig cfg = inProcessConfig(options);
  fmt::print(out, "Arithmetic: {}\n", mbmont::Describe(cfg.Arithmetic));
  std::fflush(out);
  double loadLocal[2] = {loadAverage(), 0};
  // The file may already hold lines at this point, so only the growth counts: from 2000 to 14000
  // bytes over 3 iterations is 4000 per round.
  const std::uint64_t logBefore = logFile.empty() ? 0 : fileSize(logFile);
  auto rep = inprocess::RunBenchmark(cfg);
  if (!rep) return Fail(Wrap(rep.error(), "benchmark failed"));
  loadLocal[1] = loadAverage();
  const double localLogBytes =
      logFile.empty() ? 0 : static_cast<double>(fileSize(logFile) - logBefore) / static_cast<double>(cfg.Iterations);

  fmt::print(out, "Precomp took an average of {:f} s\n", rep->NewPath.PrecompSeconds);
  const bool svg = !options.svg.empty();
  if (svg) {
    // A picture that cannot be written ends the benchmark here, before the remaining figures and
    // the networked run.
    if (auto st = writeRoundsSvg(rep->Spans, options.numNodes, options.svg); !st) return st;
  }
  printInProcess(out, *rep, cfg, options.batch);
  if (rep->Plain) printPlainComparison(out, *rep);
  if (rep->Portable) printPortableComparison(out, *rep);
  if (options.network) {
    std::fflush(out);
    const netbench::BenchmarkConfig ncfg = networkConfig(options, cfg, logFile);
    double loadNet[2] = {loadAverage(), 0};
    auto net = runNetworked(ncfg, options.debug);
    if (!net) {
      // Stops the destructor from closing and deleting the log, whose path the error message
      // gives.
      cleanup.path.clear();  // kept for the operator
      return Fail(Wrapf(net.error(), "networked benchmark failed (log in {})", logFile));
    }
    loadNet[1] = loadAverage();
    printNetwork(out, *rep, *net, localLogBytes, loadLocal, loadNet);
  }
  if (svg) fmt::print(out, "Picture of the rounds: {}\n", options.svg);
  std::fflush(out);
  return Ok();
}

}  // namespace corvane::cmd
