/*
 * Publishes the node's state to monitoring in three ways: metric collectors, an HTTP listener and
 * the gRPC health status. Monitoring::Start registers the collectors, starts the listener when an
 * address is given, and then starts the watcher thread. Collectors that need the node, the
 * readiness page and the watcher reach it through the WithInstance function, and fall back to a
 * not-ready or empty result when it does not call back. NodeReadiness is the one readiness rule
 * behind the gauge, the page and the health status. Stop ends the watcher before the listener, and
 * the destructor calls it too.
 */
#include "server/cmd/monitoring.h"

#include <algorithm>
#include <array>

#include "comms/network/instance.h"
#include "crypto/mbmont/mbmont.h"
#include "primitives/current/activity.h"
#include "primitives/log/log.h"
#include "primitives/metrics/metrics.h"
#include "server/cmd/profile.h"
#include "server/cmd/version.h"
#include "server/cmd/version_vars.h"
#include "server/internal/measure/monitor.h"

namespace corvane::cmd {
namespace {

using current::Activity;


// The process figures, read once for the several gauges of one scrape
// (reading /proc costs about 70 us).
measure::ProcessUsage usageNow() {
  // The mutex is held during the read as well, so scrapes that overlap wait for one reading and
  // share it. The result is copied out while the lock is still held.
  static std::mutex mu;
  static measure::ProcessUsage last;
  static std::chrono::steady_clock::time_point at{};
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  // The time moves only on a real read, so steady calls cannot keep an old reading alive. With six
  // collectors running within 5 ms, the first reads and the other five get its copy; a call 150 ms
  // later reads again.
  if (now - at > std::chrono::milliseconds(100)) {
    last = measure::ReadProcessUsage();
    at = now;
  }
  return last;
}

// Gauges read from the node at each scrape. Registered once per process;
// each reads the instance only through `with`, so none outlives it.
void registerCollectors(const WithInstance& with) {
  // Later calls register nothing, so the collectors keep the accessor passed in the first call.
  static std::once_flag once;
  std::call_once(once, [with] {
    auto& r = metrics::Default();
    // The handles are kept for the life of the process (never dropped).
    static std::vector<metrics::CollectorHandle> handles;
    handles.push_back(r.AddCollector(
        "corvane_activity", "The node's current activity: 1 for the state it is in, 0 for the others",
        metrics::Type::Gauge, [with](metrics::Emitter& e) {
          // Stays empty when there is no instance to read; every state then reports 0. Otherwise
          // exactly the sample whose number equals the current activity is 1.
          std::optional<Activity> now;
          with([&](internal::Instance& i) { now = i.GetStateMachine().Peek(); });
          for (std::uint32_t a = 0; a < current::NUM_STATES; ++a) {
            e.Sample(now && current::Number(*now) == a ? 1 : 0, {"state"},
                     {current::String(static_cast<Activity>(a))});
          }
        }));
    handles.push_back(r.AddCollector("corvane_token_table_entries",
                                     "Tokens the node issued that are unexpired (authenticated or not)",
                                     metrics::Type::Gauge, [with](metrics::Emitter& e) {
                                       std::size_t n = 0;
                                       with([&](internal::Instance& i) {
                                         // The network may not exist yet while the instance does;
                                         // the count then stays 0.
                                         if (auto c = i.GetNetwork()) n = c->IssuedTokenCount();
                                       });
                                       e.Sample(static_cast<double>(n));
                                     }));
    handles.push_back(r.AddCollector("corvane_ready", "1 when /readyz answers ready", metrics::Type::Gauge,
                                     [with](metrics::Emitter& e) {
                                       bool ready = false;
                                       with([&](internal::Instance& i) {
                                         // Uses the same rule and age limit as the listener's
                                         // readiness callback, so gauge and page differ only by
                                         // the moment they are asked.
                                         ready = NodeReadiness(i, ReadyPollAge(i)).Ready;
                                       });
                                       e.Sample(ready ? 1 : 0);
                                     }));
    // The resource monitor's latest sample (every 15 s).
    struct Sampled {
      const char* name;
      const char* help;
      // A plain function pointer: the table's lambdas capture nothing, and each collector copies
      // the pointer, not a reference to the loop variable.
      double (*get)(const measure::ResourceMetric&);
    };
    static const Sampled sampled[] = {
        {"corvane_memory_allocated_bytes", "Bytes the process has allocated and still uses (resource monitor)",
         [](const measure::ResourceMetric& m) { return static_cast<double>(m.MemAllocBytes); }},
        {"corvane_memory_obtained_bytes", "Bytes the process obtained from the system for them (resource monitor)",
         [](const measure::ResourceMetric& m) { return static_cast<double>(m.MemAvailable); }},
        {"corvane_system_cpu_ratio", "System-wide CPU use between the last two samples, 0 to 1 (resource monitor)",
         [](const measure::ResourceMetric& m) { return m.CPUPercentage / 100; }},
    };
    for (const Sampled& s : sampled) {
      handles.push_back(r.AddCollector(s.name, s.help, metrics::Type::Gauge, [with, get = s.get](metrics::Emitter& e) {
        // Without an instance or a resource monitor, the sample comes from this
        // default-constructed metric.
        measure::ResourceMetric m;
        with([&](internal::Instance& i) {
          if (i.GetDefinition().ResourceMonitor) m = i.GetDefinition().ResourceMonitor->Get();
        });
        e.Sample(get(m));
      }));
    }
    // The process itself, read at each scrape.
    struct Usage {
      const char* name;
      const char* help;
      metrics::Type type;
      double (*get)(const measure::ProcessUsage&);
    };
    static const Usage usage[] = {
        {"corvane_process_cpu_seconds_total", "User and system CPU time of the process", metrics::Type::Counter,
         [](const measure::ProcessUsage& u) { return u.CpuSeconds; }},
        {"corvane_process_resident_memory_bytes", "Resident memory of the process", metrics::Type::Gauge,
         [](const measure::ProcessUsage& u) { return static_cast<double>(u.ResidentBytes); }},
        {"corvane_process_threads", "Threads of the process", metrics::Type::Gauge,
         [](const measure::ProcessUsage& u) { return static_cast<double>(u.Threads); }},
        {"corvane_process_open_fds", "Open file descriptors of the process", metrics::Type::Gauge,
         [](const measure::ProcessUsage& u) { return static_cast<double>(u.OpenFds); }},
        {"corvane_process_max_fds", "The limit on open file descriptors", metrics::Type::Gauge,
         [](const measure::ProcessUsage& u) { return static_cast<double>(u.MaxFds); }},
        {"corvane_process_start_time_seconds", "When the process started, in seconds since the Unix epoch",
         metrics::Type::Gauge, [](const measure::ProcessUsage& u) { return u.StartTimeSeconds; }},
    };
    for (const Usage& u : usage) {
      // These collectors need no instance, so they report during start-up and shutdown too.
      handles.push_back(r.AddCollector(u.name, u.help, u.type, [get = u.get](metrics::Emitter& e) {
        e.Sample(get(usageNow()));
      }));
    }
    // A full disk under the log file loses lines; standard error says so
    // once, this counts every write lost.
    handles.push_back(r.AddCollector("corvane_log_write_failures_total",
                                     "Writes to the log file that failed (lines lost), since the process started",
                                     metrics::Type::Counter, [](metrics::Emitter& e) {
                                       e.Sample(static_cast<double>(log::LogWriteFailures()));
                                     }));
    // The information is in the labels, whose names and values pair up by position. The arithmetic
    // is looked up at each scrape: StartServer starts monitoring before it selects the arithmetic,
    // so a value captured at registration would predate the choice.
    handles.push_back(r.AddCollector(
        "corvane_build_info", "The build: version, source revision and the arithmetic in use (always 1)",
        metrics::Type::Gauge, [](metrics::Emitter& e) {
          // The arithmetic the node's exponentiations run on, as its
          // start-up line names it.
          e.Sample(1, {"version", "revision", "arithmetic"},
                   {kSemVer, GITVERSION, std::string(mbmont::Describe(mbmont::SelectedArithmetic()))});
        }));
  });
}

}  // namespace

Result<std::optional<observe::ListenAddress>> MetricsAddress(const conf::Config& config) {
  std::string text = config.IsSet("metrics.address") ? config.GetString("metrics.address") : observe::kDefaultAddress;
  // A success holding an empty optional means "off", so callers check the error first and the
  // optional second.
  if (text.empty()) return std::optional<observe::ListenAddress>();
  auto a = observe::ParseListenAddress(text);
  if (!a) return Fail(a.error());
  return std::optional<observe::ListenAddress>(*a);
}

std::chrono::nanoseconds ReadyPollAge(const internal::Instance& instance) {
  // For example, a 50 ms poll period gives 1 s, raised to 2 s; a 200 ms period gives 4 s.
  return std::max<std::chrono::nanoseconds>(std::chrono::seconds(2), 20 * instance.GetTiming().PollPeriod);
}

observe::Readiness NodeReadiness(internal::Instance& instance, std::chrono::nanoseconds pollAge) {
  // The checks run from the earliest start-up stage to the latest, and the first that fails
  // supplies the reason shown to the operator.
  const Activity a = instance.GetStateMachine().Peek();
  if (a == Activity::NOT_STARTED) return {false, "starting: not registered and polled yet (NOT_STARTED)"};
  if (a == Activity::ERROR || a == Activity::CRASH) return {false, "activity " + current::String(a)};
  const auto* full = instance.GetConsensus().GetFullNdf();
  if (full == nullptr || !full->Get()) return {false, "no network definition held"};
  const auto last = instance.GetProgress().LastPollAnswered();
  if (!last) return {false, "no poll of the permissioning server answered yet"};
  const auto age = std::chrono::steady_clock::now() - *last;
  // An age equal to the limit still counts as ready. With a 2 s limit, an answer 2.5 s old gives
  // "2500 ms ago".
  if (age > pollAge) {
    return {false, fmt::format("the last answered poll of the permissioning server was {} ms ago",
                               std::chrono::duration_cast<std::chrono::milliseconds>(age).count())};
  }
  return {true, ""};
}

Result<std::unique_ptr<Monitoring>> Monitoring::Start(std::optional<observe::ListenAddress> address, bool profile,
                                                      WithInstance withInstance) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Monitoring> m(new Monitoring());
  m->with_ = std::move(withInstance);
  registerCollectors(m->with_);
  if (address) {
    observe::Settings s;
    s.Address = *address;
    WithInstance with = m->with_;
    s.Ready = [with]() -> observe::Readiness {
      // This answer stands whenever the accessor does not call back, which covers both the time
      // before the instance exists and the time after a stop request.
      observe::Readiness r{false, "the node is not running (starting or stopping)"};
      with([&](internal::Instance& i) { r = NodeReadiness(i, ReadyPollAge(i)); });
      return r;
    };
    if (profile) {
      s.Profile = [](const std::string& path) {
        ProfileResponse p = ProfilePage(path);
        return observe::ProfilePageResult{p.status, std::move(p.body)};
      };
    }
    auto l = observe::Listener::Start(std::move(s));
    // Returning here destroys the half-built object; its Stop finds no thread to join and no
    // listener.
    if (!l) return Fail(Wrap(l.error(), "Could not start the metrics listener"));
    m->listener_ = std::move(*l);
    log::Infof("Metrics listener on {}/metrics (also /healthz, /readyz{})", m->listener_->Url(),
               profile ? ", /debug/pprof/" : "");
  } else if (profile) {
    log::Warn("--profile given with metrics.address empty: the profiling pages are not served");
  }
  // Started last, once the members it reads are set. The raw pointer stays valid because the
  // object lives on the heap, whoever owns the unique_ptr, and Stop joins the thread before the
  // members go.
  m->watcher_ = std::thread([p = m.get()] { p->watch(); });
  return m;
}

void Monitoring::watch() {
  std::shared_ptr<nodecomms::Comms> last;
  bool lastServing = false;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The mutex is released while the node is queried, so Stop can set its flag without waiting
    // for that.
    lock.unlock();
    std::shared_ptr<nodecomms::Comms> comms;
    bool ready = false;
    with_([&](internal::Instance& i) {
      // The shared_ptr keeps the comms alive after the callback returns, so SetServing runs
      // outside the accessor's lock.
      comms = i.GetNetwork();
      ready = NodeReadiness(i, ReadyPollAge(i)).Ready;
    });
    // Reports only a new comms object or a changed readiness; an unchanged state causes no call on
    // each 100 ms round.
    if (comms && (comms != last || ready != lastServing)) comms->SetServing(ready);
    // Covers comms that were replaced or are gone. After a stop request the accessor yields
    // nothing, so the previous comms are marked not serving here.
    if (last && last != comms) last->SetServing(false);
    last = comms;
    lastServing = ready;
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
  }
  lock.unlock();
  if (last) last->SetServing(false);
}

std::string Monitoring::Url() const { return listener_ ? listener_->Url() : std::string(); }

void Monitoring::Stop() {
  {
    // Setting the flag under the mutex means the watcher cannot miss the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The caller must not hold the lock behind the accessor: the watcher may be waiting for it, and
  // the join would never return. WaitAndShutdown calls this after leaving its locked block. The
  // joinable test lets the destructor follow an explicit Stop.
  if (watcher_.joinable()) watcher_.join();
  if (listener_) listener_->Stop();
}

Monitoring::~Monitoring() { Stop(); }

}  // namespace corvane::cmd
