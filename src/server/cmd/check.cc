/*
 * Runs a dry check of a server configuration and reports what it finds without starting the node.
 * RunCheck prints findings as it goes and collects the problems, so one run can list several
 * instead of stopping at the first. The path and port helpers return an empty optional when
 * nothing is wrong and otherwise the reason, to which the caller adds the key's name. The address,
 * path and database checks need the parsed parameters and are skipped when those cannot be built.
 * Warnings and environment lines leave the exit status alone.
 */
#include "server/cmd/check.h"

#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "primitives/utils/file.h"
#include "server/cmd/conf/definition.h"
#include "server/cmd/conf/keys.h"
#include "server/cmd/conf/params.h"
#include "server/cmd/monitoring.h"
#include "server/globals/user_database.h"

namespace corvane::cmd {
namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The port of "host:port" as a number from 1 to 65535, or why not.
std::optional<std::string> portProblem(const std::string& address) {
  // The last colon counts, so the colons inside a bracketed IPv6 host such as [::1]:443 do not cut
  // the port short. The host itself is not examined.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "no port (host:port expected)";
  const std::string port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so comparing end refuses "80x"; an empty port or one
  // too large for unsigned sets ec.
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return fmt::format("port {:?} is not a number from 1 to 65535", port);
  }
  return std::nullopt;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".". Repeated calls therefore end at "/"
// or ".", which the loop in writableProblem relies on to stop.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Whether a file may be written at `path`: the file when it exists, else
// its directory; with `makesDirectories` (the writer creates what is
// missing), the nearest directory that exists.
std::optional<std::string> writableProblem(const std::string& path, bool makesDirectories) {
  auto expanded = utils::ExpandPath(path);
  if (!expanded) return expanded.error().Text();
  if (::access(expanded->c_str(), F_OK) == 0) {
    if (::access(expanded->c_str(), W_OK) != 0) return fmt::format("{} is not writable", *expanded);
    return std::nullopt;
  }
  std::string dir = parentOf(*expanded);
  while (makesDirectories && dir != "/" && dir != "." && ::access(dir.c_str(), F_OK) != 0) dir = parentOf(dir);
  if (::access(dir.c_str(), F_OK) != 0) return fmt::format("directory {} does not exist", dir);
  // Creating a file in a directory takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return fmt::format("directory {} is not writable", dir);
  return std::nullopt;
}

}  // namespace

int RunCheck(const conf::Config& config, bool configRead, const ServerOptions& options, std::FILE* out) {
  std::vector<std::string> problems;
  auto problem = [&](std::string text) {
    fmt::print(out, "error: {}\n", text);
    problems.push_back(std::move(text));
  };
  fmt::print(out, "Checking {}\n", config.ConfigFileUsed());
  // Stops here because every later check would judge an empty or stale configuration. The fixed
  // count of 1 matches the single problem just reported.
  if (!configRead) {
    problem("the configuration file could not be read (see the lines above)");
    fmt::print(out, "1 problem\n");
    std::fflush(out);
    return 1;
  }
  for (const auto& line : conf::EnvironmentValues(config)) fmt::print(out, "environment: {}\n", line);
  for (const auto& line : conf::UnknownKeys(config)) problem(line);
  for (const auto& line : conf::TypeProblems(config)) problem(line);

  auto params = conf::NewParams(config);
  if (!params) {
    problem(firstLine(params.error().Text()));
  } else {
    if (params->Gateways.Addresses.empty()) problem("Error: No gateways specified! Add to configuration file!");
    auto def = conf::ConvertToDefinition(*params);
    if (!def) problem(firstLine(def.error().Text()));
    // A negative Index must be ruled out before the cast, which would turn it into a huge unsigned
    // number. Only this node's own entries are checked for a port.
    if (params->Index >= 0) {
      const auto i = static_cast<std::size_t>(params->Index);
      if (i < params->Node.Addresses.size()) {
        if (auto p = portProblem(params->Node.Addresses[i])) problem("node.addresses: " + *p);
      }
      if (i < params->Gateways.Addresses.size()) {
        if (auto p = portProblem(params->Gateways.Addresses[i])) problem("gateways.addresses: " + *p);
      }
    }
    if (params->Permissioning.Address.empty()) {
      problem("permissioning.address is not set");
    } else if (auto p = portProblem(params->Permissioning.Address)) {
      problem("permissioning.address: " + *p);
    }
    if (params->Node.Paths.Cert.empty() && !options.noTLS) {
      fmt::print(out, "warning: node.paths.cert and node.paths.key are not set: the node runs without TLS\n");
    }
    // IsSet ignores option defaults, so the path is tested only when somebody actually supplied
    // one.
    if (config.IsSet("node.paths.log")) {
      if (auto p = writableProblem(params->Node.Paths.Log, false)) problem("node.paths.log: " + *p);
    }
    if (!params->Metrics.Log.empty()) {
      if (auto p = writableProblem(params->Metrics.Log, true)) problem("metrics.log: " + *p);
    }
    if (auto a = MetricsAddress(config); !a) problem(a.error().Text());
    // The result has three outcomes: an error, no address configured, or an address to try.
    auto db = conf::DatabaseAddress(*params);
    if (!db) {
      problem(firstLine(db.error().Text()));
    } else if (*db) {
      // One try and a short timeout keep the check from hanging on a database that does not
      // answer.
      globals::PoolOptions quick;
      quick.maxRetries = 1;
      quick.connectTimeoutSeconds = 3;
      auto opened = globals::OpenUserDatabase(params->Database.Username, params->Database.Password,
                                              params->Database.Name, **db, quick);
      if (!opened) {
        problem(fmt::format("database at {}: {}", **db, firstLine(opened.error().Text())));
      } else {
        fmt::print(out, "database at {} answers\n", **db);
      }
    } else if (config.GetBool("database.required")) {
      problem("database.required is on but database.addresses is empty");
    }
  }

  if (problems.empty()) {
    fmt::print(out, "configuration OK\n");
  } else {
    fmt::print(out, "{} problem{}\n", problems.size(), problems.size() == 1 ? "" : "s");
  }
  std::fflush(out);
  return problems.empty() ? 0 : 1;
}

}  // namespace corvane::cmd
