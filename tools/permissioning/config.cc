#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "tools/permissioning/permissioning.h"

namespace corvane::permissioning_standin {

namespace {

Result<std::string> readFile(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("{}: cannot read {}", key, path));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An absent key is a success that leaves `into` alone. A value of the wrong type becomes an error
// here, so no YAML exception leaves the loader.
template <typename T>
Status read(const YAML::Node& root, const char* key, T& into) {
  const YAML::Node n = root[key];
  if (!n) return Ok();
  try {
    into = n.as<T>();
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("{}: {}", key, e.what()));
  }
  return Ok();
}

// The group is replaced as a whole, so a prime without a generator is refused rather than paired
// with the default's generator.
Status readGroup(const YAML::Node& groups, const char* key, ndf::Group& into) {
  const YAML::Node g = groups[key];
  if (!g) return Ok();
  if (!g.IsMap() || !g["prime"] || !g["generator"]) {
    return Fail(Errorf("groups.{}: a prime and a generator are needed", key));
  }
  try {
    into = ndf::Group{g["prime"].as<std::string>(), "", g["generator"].as<std::string>()};
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("groups.{}: {}", key, e.what()));
  }
  return Ok();
}

}  // namespace

Result<Config> LoadConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("permissioning stand-in configuration: {}", e.what()));
  }
  if (!root.IsMap()) return Fail("permissioning stand-in configuration: not a mapping");
  Config c;
  std::string certPath, keyPath;
  std::int64_t delay = 0;
  // Seeded with the default in whole seconds, so the assignment after the loop keeps it when the
  // key is absent.
  std::int64_t deadline = std::chrono::duration_cast<std::chrono::seconds>(c.RoundDeadline).count();
  for (Status st : {read(root, "address", c.Address), read(root, "publicAddress", c.PublicAddress),
                    read(root, "certPath", certPath), read(root, "keyPath", keyPath),
                    read(root, "registrationCodes", c.RegistrationCodes),
                    read(root, "userRegistrationCode", c.UserRegistrationCode), read(root, "schedule", c.Schedule),
                    read(root, "rounds", c.MaxRounds), read(root, "batchSize", c.BatchSize),
                    read(root, "realtimeDelay", delay), read(root, "announceCompleted", c.AnnounceCompleted),
                    read(root, "failRound", c.FailRound), read(root, "badSignatureRound", c.BadSignatureRound),
                    read(root, "badNdfSignature", c.BadNdfSignature), read(root, "roundDeadline", deadline)}) {
    // All reads have run by now; the order of the list decides which error is reported.
    if (!st) return Fail(st.error());
  }
  if (delay < 0) return Fail("realtimeDelay: must not be negative");
  c.RealtimeDelay = std::chrono::seconds(delay);
  // Zero is allowed and switches off the deadline check in Server::poll.
  if (deadline < 0) return Fail("roundDeadline: must not be negative");
  c.RoundDeadline = std::chrono::seconds(deadline);
  if (const YAML::Node groups = root["groups"]) {
    if (auto st = readGroup(groups, "cmix", c.Cmix); !st) return Fail(st.error());
    if (auto st = readGroup(groups, "e2e", c.E2E); !st) return Fail(st.error());
  }
  // Without a path the PEM text stays as it was; Server::Start refuses an empty one.
  if (!certPath.empty()) {
    auto t = readFile(certPath, "certPath");
    if (!t) return Fail(t.error());
    c.CertPem = std::move(*t);
  }
  if (!keyPath.empty()) {
    auto t = readFile(keyPath, "keyPath");
    if (!t) return Fail(t.error());
    c.KeyPem = std::move(*t);
  }
  return c;
}

}  // namespace corvane::permissioning_standin
