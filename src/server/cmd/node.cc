#include "server/cmd/node.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "crypto/csprng/csprng.h"
#include "crypto/fastrng/fastrng.h"
#include "crypto/mbmont/mbmont.h"
#include "primitives/log/log.h"
#include "primitives/utils/cpu.h"
#include "primitives/utils/duration.h"
#include "server/cmd/conf/definition.h"
#include "server/cmd/conf/keys.h"
#include "server/cmd/conf/params.h"
#include "server/cmd/monitoring.h"
#include "server/globals/user.h"
#include "server/globals/user_database.h"
#include "server/internal/instance/instance.h"
#include "server/internal/measure/monitor.h"
#include "server/internal/round/manager.h"
#include "server/io/impl.h"
#include "server/node/handlers.h"
#include "server/node/metrics_factory.h"
#include "server/node/metrics_handler.h"

namespace corvane::cmd {

namespace {

// What start-up made; it lives until the node stops.
struct Running {
  std::mutex mu;
  std::condition_variable stopCv;
  bool stopRequested = false;
  std::unique_ptr<measure::MemoryMonitor> monitor;
  std::unique_ptr<Monitoring> monitoring;
  std::shared_ptr<node::InstanceCell> cell;
  std::unique_ptr<internal::Instance> instance;
};

Running& running() {
  static Running* r = new Running();  // never destroyed: signal and exit paths may read it
  return *r;
}

void printConfiguration(const conf::Config& config) {
  std::string out = "Configuration:\n";
  for (const auto& key : config.AllKeys()) {
    out += fmt::format("  {}: {}\n", key, conf::IsSecretKey(key) ? std::string("[masked]") : config.ValueText(key));
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// Takes only the length, so the secret itself never reaches the formatter. An unset secret prints
// as nothing and a set one as the mask, which still shows whether it was configured.
std::string maskedText(std::size_t n) { return n == 0 ? std::string() : std::string("[masked]"); }

std::string describeDefinition(const internal::Definition& d) {
  // Doubled braces print as single ones, and {:?} quotes and escapes its text, so a certificate of
  // many lines stays on one. The arguments are matched by position: a field added to the format
  // needs its argument at the same place in the list.
  return fmt::format(
      "internal.Definition{{Flags:{{SkipReg:{} Verbose:{} KeepBuffers:{} UseGPU:{}}} ID:{} "
      "PublicKey:{} PrivateKey:{} TlsCert:{:?} TlsKey:{} Address:{:?} PublicAddress:{:?} LogPath:{:?} "
      "MetricLogPath:{:?} ServerCertPath:{:?} GatewayCertPath:{:?} "
      "Gateway:{{ID:{} TlsCert:{:?} Address:{:?}}} "
      "Permissioning:{{TlsCert:{:?} Address:{:?} RegistrationCode:{}}} "
      "RoundCreationTimeout:{} GwConnTimeout:{}ns DisableStreaming:{}}}\n",
      d.Flags.SkipReg, d.Flags.Verbose, d.Flags.KeepBuffers, d.Flags.UseGPU, d.ID.String(),
      d.PublicKey.Empty() ? "none" : "set", d.PrivateKey.Empty() ? std::string("none") : std::string("[masked]"),
      std::string(d.TlsCert.begin(), d.TlsCert.end()), maskedText(d.TlsKey.size()), d.Address, d.PublicAddress,
      d.LogPath, d.MetricLogPath, d.ServerCertPath, d.GatewayCertPath, d.Gateway.ID.String(),
      std::string(d.Gateway.TlsCert.begin(), d.Gateway.TlsCert.end()), d.Gateway.Address,
      std::string(d.Permissioning.TlsCert.begin(), d.Permissioning.TlsCert.end()), d.Permissioning.Address,
      maskedText(d.Permissioning.RegistrationCode.size()), d.RoundCreationTimeout, d.GwConnTimeout.count(),
      d.DisableStreaming);
}

// The 255 numbered users and the named test user, all registered. Their
// base keys are public (derived from their numbers, or equal to the
// identifier), so they are test identities only.
void PopulateDummyUsers(globals::UserRegistry& registry, const cyclic::Group& group) {
  for (int i = 1; i <= 255; ++i) {
    std::shared_ptr<globals::User> u = registry.NewUser(group);
    u->IsRegistered = true;
    registry.UpsertUser(u);
  }
  // The identifier is the five letters of the word followed by 27 zero bytes; the copy length of 5
  // leaves out the terminator. The same 32 bytes then serve as the ID and, read as a group
  // element, as the base key.
  std::array<std::uint8_t, 32> bytes{};
  const char word[] = "guest";
  std::copy(word, word + 5, bytes.begin());
  std::shared_ptr<globals::User> u = registry.NewUser(group);
  u->ID = id::User(bytes);
  u->BaseKey = group.NewIntFromBytes(bytes);
  u->IsRegistered = true;
  registry.UpsertUser(u);
}

// The node's time limits. A test network shortens the pauses that would
// slow it down through the optional keys "timing.notStartedPause",
// "timing.pollPeriod", "timing.stateWait", "timing.bufferRelease",
// "timing.gatewayWaitReport", "timing.roundInputWait" and
// "timing.roundInputWaitPerNode" (Go-style
// durations); a node runs with the defaults.
Result<internal::Timing> timingFrom(const conf::Config& config) {
  internal::Timing t;
  struct Key {
    const char* name;
    std::chrono::nanoseconds* field;
  };
  for (const Key& k : {Key{"timing.notStartedPause", &t.NotStartedPause}, Key{"timing.pollPeriod", &t.PollPeriod},
                       Key{"timing.stateWait", &t.StateWait}, Key{"timing.bufferRelease", &t.BufferRelease},
                       Key{"timing.gatewayWaitReport", &t.GatewayWaitReport},
                       Key{"timing.roundInputWait", &t.RoundInputWait},
                       Key{"timing.roundInputWaitPerNode", &t.RoundInputWaitPerNode}}) {
    if (!config.IsSet(k.name)) continue;
    auto d = utils::ParseDuration(config.GetString(k.name));
    if (!d) return Fail(Wrap(d.error(), std::string("Invalid ") + k.name));
    if (d->count() <= 0) return Fail(Errorf("Invalid {}: must be positive", k.name));
    *k.field = *d;
    log::Warnf("{} set to {}: the node runs with a shortened time limit", k.name, config.GetString(k.name));
  }
  return t;
}

// The configuration (secrets masked) and the files it came from. What
// `server --check` refuses, a normal start names and goes on with: keys
// the node does not read, values read as empty, 0 or off, and the values a
// stray environment variable gave.
void logConfiguration(const conf::Config& config, const ServerOptions& options) {
  printConfiguration(config);
  log::Infof("Log Filename: {}\n", config.GetString("node.paths.log"));
  log::Infof("Config Filename: {}\n", options.cfgFile);
  for (const auto& line : conf::UnknownKeys(config)) log::Warn(line);
  for (const auto& line : conf::TypeProblems(config)) log::Warn(line);
  for (const auto& line : conf::EnvironmentValues(config)) log::Warn(line);
}

// The metrics listener, kept in `run` until the node stops. It answers
// /healthz from here on, and /readyz once the node is registered and
// polling.
Status startMonitoring(Running& run, const conf::Config& config, const ServerOptions& options) {
  auto metricsAddress = MetricsAddress(config);
  if (!metricsAddress) return Fail(metricsAddress.error());
  auto monitoring = Monitoring::Start(*metricsAddress, options.profile || config.GetBool("profile"),
                                      WithRunningInstance);
  if (!monitoring) return Fail(monitoring.error());
  std::lock_guard lock(run.mu);
  run.monitoring = std::move(*monitoring);
  return Ok();
}

// The memory monitor, kept in `run` until the node stops; the instance
// reads its resource figures.
std::shared_ptr<measure::ResourceMonitor> startMemoryMonitor(Running& run) {
  auto monitor = measure::monitorMemoryUsage(measure::MonitorSettings{});
  std::shared_ptr<measure::ResourceMonitor> resourceMonitor = monitor->Monitor();
  std::lock_guard lock(run.mu);
  run.monitor = std::move(monitor);
  return resourceMonitor;
}

// One check of the processor, made here; the key forces the portable
// arithmetic where AVX-512 IFMA is present.
void selectArithmetic(const conf::Config& config) {
  mbmont::Select(mbmont::Default(config.GetBool("portableArithmetic")));
  log::Infof("Modular exponentiation arithmetic: {}", mbmont::Describe(mbmont::SelectedArithmetic()));
}

// Where the node keeps its users: the database at `dbAddress` (which must
// answer now when database.required is on), or memory when no database
// is configured.
Result<std::shared_ptr<globals::UserRegistry>> openUserRegistry(const conf::Config& config,
                                                                const conf::Params& params,
                                                                const std::optional<std::string>& dbAddress) {
  std::shared_ptr<globals::UserRegistry> registry;
  if (dbAddress && config.GetBool("database.required")) {
    auto opened = globals::OpenUserDatabase(params.Database.Username, params.Database.Password,
                                            params.Database.Name, *dbAddress, globals::PoolOptions{});
    if (!opened) {
      return Fail(Wrapf(opened.error(), "database.required is on and the database at {} cannot be used",
                        *dbAddress));
    }
    registry = std::move(*opened);
  } else if (dbAddress) {
    registry = globals::NewUserRegistry(params.Database.Username, params.Database.Password,
                                        params.Database.Name, *dbAddress);
  } else {
    registry = std::make_shared<globals::UserMap>();
  }
  return registry;
}

// The definition of the parameters, completed with what the command makes:
// the user registry, the resource monitor, the two switches of the command
// line that reach it, the metrics handler and the random streams. Old
// metric logs are deleted on the way.
Result<internal::Definition> buildDefinition(const conf::Params& params, const ServerOptions& options,
                                             std::shared_ptr<globals::UserRegistry> registry,
                                             std::shared_ptr<measure::ResourceMonitor> resourceMonitor) {
  log::Info("Converting params to server definition");
  auto def = conf::ConvertToDefinition(params);
  if (!def) return Fail(def.error());
  def->UserRegistry = std::move(registry);
  def->ResourceMonitor = std::move(resourceMonitor);
  if (options.disableStreaming) def->DisableStreaming = true;
  if (options.keepBuffers) def->Flags.KeepBuffers = true;

  if (auto st = node::ClearMetricsLogs(def->MetricLogPath); !st) {
    log::Errorf("Error deleting old metric log files: {}", st.error().Text());
  }

  def->MetricsHandler = node::NewMetricsHandler(options.metricsWhitespace);

  def->RngStreamGen = fastRNG::NewStreamGenerator(params.RngScalingFactor,
                                                  static_cast<std::uint64_t>(utils::NumCPU()),
                                                  [] { return csprng::NewSystemRNG(); });
  return def;
}

// The instance, made from `def` and kept in `run`, where the stop request
// and the metrics listener find it. A stop asked for meanwhile stops it at
// once and fails the start.
Result<internal::Instance*> createInstance(Running& run, internal::Definition def, internal::Timing timing,
                                           bool noTLS) {
  log::Info("Creating server instance");
  auto cell = std::make_shared<node::InstanceCell>();
  state::Machine machine(node::NewStateChanges(cell, noTLS));

  auto instance = internal::Instance::CreateServerInstance(
      std::move(def), [](internal::Instance& i) { return io::NewImplementation(i); }, machine, noTLS,
      std::move(timing));
  if (!instance) return Fail(Errorf("Could not create server instance: {}", instance.error().Full()));
  internal::Instance* inst = instance->get();
  cell->Instance.store(inst);
  std::lock_guard lock(run.mu);
  run.cell = cell;
  run.instance = std::move(*instance);
  if (run.stopRequested) {
    run.instance->Stop();
    return Fail("the node was asked to stop during start-up");
  }
  return inst;
}

// The definition the instance runs with, between two rules of tildes.
void printDefinition(const internal::Definition& d) {
  std::string dump = std::string(24, '~') + "\n" + "Server Definition: \n" + describeDefinition(d) +
                     std::string(24, '~') + "\n";
  std::fputs(dump.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status LimitProcessors(int n) {
  if (n < 1) return Ok();
  if (n > utils::NumCPU()) {
    return Fail(Errorf("MaxProcsOverride {} exceeds the {} logical processors", n, utils::NumCPU()));
  }
  // Starts from the set the process already has, which may be smaller than the machine, so that
  // the choice below never adds a processor that was withheld from it.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    return Fail(Errorf("Could not read the processor set: {}", std::strerror(errno)));
  }
  if (n >= CPU_COUNT(&allowed)) return Ok();
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  // Picks the lowest-numbered allowed processors. For n = 2 and an allowed set of {2, 3, 6, 7},
  // the result is {2, 3}.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  // Process id 0 means the calling thread, and threads it creates later inherit the set. That is
  // why StartServer calls this before it creates the monitor and the instance.
  if (sched_setaffinity(0, sizeof(chosen), &chosen) != 0) {
    return Fail(Errorf("Could not limit the node to {} processors: {}", n, std::strerror(errno)));
  }
  log::Infof("The node runs on {} processors", n);
  return Ok();
}

Status StartServer(const conf::Config& config, const ServerOptions& options) {
  Running& run = running();

  logConfiguration(config, options);
  if (auto st = LimitProcessors(options.maxProcsOverride); !st) return st;
  if (auto st = startMonitoring(run, config, options); !st) return st;
  round::LimitMallocArenas();
  std::shared_ptr<measure::ResourceMonitor> resourceMonitor = startMemoryMonitor(run);

  auto params = conf::NewParams(config);
  if (!params) return Fail(params.error());
  auto timing = timingFrom(config);
  if (!timing) return Fail(timing.error());
  log::Infof("Loaded params: {}", conf::Describe(*params));
  selectArithmetic(config);

  if (params->Gateways.Addresses.empty()) {
    return Fail("Error: No gateways specified! Add to configuration file!");
  }

  log::Info("Initalizing the backend");
  auto dbAddress = conf::DatabaseAddress(*params);
  if (!dbAddress) return Fail(dbAddress.error());
  auto group = params->Groups.GetCMix();
  if (!group) return Fail(group.error());
  globals::SetCoreGroup(*group);

  auto registry = openUserRegistry(config, *params, *dbAddress);
  if (!registry) return Fail(registry.error());
  if (config.GetBool("dummyUsers")) {
    log::Info("Adding dummy users to registry");
    log::Warn("dummyUsers is on: 256 test users with publicly known base keys are registered and live");
    PopulateDummyUsers(**registry, *group);
  }

  auto def = buildDefinition(*params, options, *registry, resourceMonitor);
  if (!def) return Fail(def.error());

  auto created = createInstance(run, std::move(*def), std::move(*timing), options.noTLS);
  if (!created) return Fail(created.error());
  internal::Instance* inst = *created;

  log::Info("Instance created!");
  auto& d = inst->GetDefinition();
  if (options.noTLS) {
    log::Info("Blanking TLS certs for non use");
    d.TlsCert.clear();
    d.TlsKey.clear();
    d.Gateway.TlsCert.clear();
  }
  printDefinition(d);

  d.RoundCreationTimeout = options.newRoundTimeout;

  log::Info("Connecting to network");
  inst->Online.store(true);
  log::Info("Begining resource queue");
  if (auto st = inst->Run(); !st) return Fail(Errorf("Unable to run instance: {}", st.error().Full()));
  log::Info("Checking all servers are online");
  return Ok();
}

bool WithRunningInstance(const std::function<void(internal::Instance&)>& use) {
  Running& run = running();
  std::lock_guard lock(run.mu);
  if (run.stopRequested || !run.instance) return false;
  use(*run.instance);
  return true;
}

void RequestStop() {
  Running& run = running();
  std::lock_guard lock(run.mu);
  run.stopRequested = true;
  // The node was asked to stop: a fatal condition while it stops (a round
  // whose peers are already gone) still ends the process at once, but as
  // the stop it was asked for. (Set after the flag: see runServer.)
  log::SetStopStatus(0);
  if (run.instance) run.instance->Stop();
  run.stopCv.notify_all();
}

// Lets runServer tell a start-up that failed from one cut short by a stop request.
bool StopRequested() {
  Running& run = running();
  std::lock_guard lock(run.mu);
  return run.stopRequested;
}

void WaitAndShutdown() {
  Running& run = running();
  std::unique_ptr<internal::Instance> instance;
  std::unique_ptr<measure::MemoryMonitor> monitor;
  std::unique_ptr<Monitoring> monitoring;
  {
    std::unique_lock lock(run.mu);
    run.stopCv.wait(lock, [&] { return run.stopRequested; });
    instance = std::move(run.instance);
    monitor = std::move(run.monitor);
    monitoring = std::move(run.monitoring);
  }
  // /readyz already answers not ready (a stop was asked for) and the comms
  // set their health NOT_SERVING before they stop; the listener goes last.
  if (instance) instance->Stop();
  // The instance is stopped but not destroyed: a phase the stop killed may
  // still have its graph workers and its transmission thread reading the
  // round's buffers, and destroying the rounds under them (their secrets
  // are wiped when they go) would send a peer zeros in place of the phase's
  // values. The process ends right after this without running destructors.
  (void)instance.release();
  if (monitoring) monitoring->Stop();
  if (monitor) monitor->Stop();
}

}  // namespace corvane::cmd
