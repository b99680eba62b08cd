/*
 * Checks a run's options in four groups and returns the first failure met, so one bad value hides
 * the ones after it. The network group has to stay first: the fault groups compare node indices
 * and rounds with Nodes and Rounds, and their casts of Rounds to an unsigned type rely on it
 * having been found not negative.
 */
#include "tools/localnet/validate.h"

#include <unistd.h>

#include <cctype>

#include "tools/localnet/files.h"

namespace corvane::localrun {

namespace {

// The network's size, the rounds and the binary.
Status ValidateNetwork(const Options& o) {
  if (o.Nodes < 1 || o.Nodes > 64) return Fail(Errorf("nodes must be between 1 and 64, got {}", o.Nodes));
  if (o.Batch < 1 || o.Batch > 100000) return Fail(Errorf("batch must be between 1 and 100000, got {}", o.Batch));
  if (o.Rounds < 0 || o.Rounds > 100000) {
    return Fail(Errorf("rounds must be between 1 and 100000 (0: until stopped), got {}", o.Rounds));
  }
  // 0 passed the range check above, but without StopRequested nothing would end such a run.
  if (o.Rounds == 0 && !o.StopRequested) {
    return Fail("rounds must be between 1 and 100000, got 0 (0 runs until stopped, and this run has no stop)");
  }
  if (o.GroupBits != 2048 && o.GroupBits != 4096) {
    return Fail(Errorf("group must be 2048 or 4096 bits, got {}", o.GroupBits));
  }
  // The cast cannot overflow, as Batch is known to be at most 100000 here.
  if (o.Clients < 0 || o.Clients > static_cast<int>(o.Batch)) {
    return Fail(Errorf("clients must be between 1 and the batch size {}, got {}", o.Batch, o.Clients));
  }
  if (!o.Placement.empty() && static_cast<int>(o.Placement.size()) != o.Nodes) {
    return Fail(Errorf("{} placements given for {} nodes", o.Placement.size(), o.Nodes));
  }
  if (o.ServerBinary.empty() || ::access(o.ServerBinary.c_str(), X_OK) != 0) {
    return Fail(Errorf("the server binary {} is not an executable file", Quoted(o.ServerBinary)));
  }
  return Ok();
}

// The stall and restart faults.
Status ValidateFaults(const Options& o) {
  if (o.Inject.StallNode >= o.Nodes) {
    return Fail(Errorf("stall node must be a node index below {}, got {}", o.Nodes, o.Inject.StallNode));
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (o.Inject.StallNode >= 0 && !(o.Inject.StallSeconds > 0 && o.Inject.StallSeconds <= 3600)) {
    return Fail(Errorf("stall seconds must be above 0 and at most 3600, got {}", o.Inject.StallSeconds));
  }
  if (o.Inject.RestartNode >= 0) {
    if (o.Inject.RestartNode >= o.Nodes) {
      return Fail(Errorf("restart node must be a node index below {}, got {}", o.Nodes, o.Inject.RestartNode));
    }
    // A round has to come after the restart, so the last one is excluded: with 5 rounds, 4 passes
    // and 5 does not. With Rounds 0 there is no upper bound.
    if (o.Inject.RestartRound < 1 ||
        (o.Rounds != 0 && o.Inject.RestartRound >= static_cast<std::uint64_t>(o.Rounds))) {
      return Fail(Errorf("restart round must be between 1 and {} (a round must follow it), got {}", o.Rounds - 1,
                         o.Inject.RestartRound));
    }
  }
  return Ok();
}

// The database outage and the full disk.
Status ValidateOutageAndDisk(const Options& o) {
  // Unlike the restart round, the last round is allowed: of 5 rounds, 5 passes and 6 does not.
  const auto roundOf = [&](const char* what, std::uint64_t r) -> Status {
    if (r < 1 || (o.Rounds != 0 && r > static_cast<std::uint64_t>(o.Rounds))) {
      return Fail(Errorf("{} round must be between 1 and {}, got {}", what, o.Rounds, r));
    }
    return Ok();
  };
  // Tested against 0 and not for being positive, so a negative length reaches the range check
  // instead of counting as no outage.
  if (o.Inject.DatabaseOutageSeconds != 0) {
    if (!o.Postgres) return Fail("the database outage needs the PostgreSQL registry (--postgres)");
    if (!(o.Inject.DatabaseOutageSeconds > 0 && o.Inject.DatabaseOutageSeconds <= 3600)) {
      return Fail(Errorf("database outage seconds must be above 0 and at most 3600, got {}",
                         o.Inject.DatabaseOutageSeconds));
    }
    if (auto st = roundOf("outage", o.Inject.OutageRound); !st) return st;
  }
  if (o.Inject.FullDiskNode >= 0) {
    if (o.Inject.FullDiskNode >= o.Nodes) {
      return Fail(Errorf("full-disk node must be a node index below {}, got {}", o.Nodes, o.Inject.FullDiskNode));
    }
    if (auto st = roundOf("full-disk", o.Inject.FullDiskRound); !st) return st;
    if (o.Inject.FullDiskBytes < 64 * 1024 || o.Inject.FullDiskBytes > 64 * 1024 * 1024) {
      return Fail(Errorf("the full disk's size must be between 64 KiB and 64 MiB, got {} bytes",
                         o.Inject.FullDiskBytes));
    }
  }
  return Ok();
}

// The timing keys go into the nodes' YAML as they stand.
Status ValidateTiming(const Options& o) {
  for (const auto& [k, v] : o.NodeTiming) {
    // Letters, digits and dots only: a colon, space, quote or line break could change the YAML's
    // structure. "250ms" passes, "1 s" does not.
    for (char c : k + v) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') {
        return Fail(Errorf("timing key {}: {} is not a duration key and value", k, v));
      }
    }
  }
  return Ok();
}

}  // namespace

Status ValidateOptions(const Options& o) {
  if (auto st = ValidateNetwork(o); !st) return st;
  if (auto st = ValidateFaults(o); !st) return st;
  if (auto st = ValidateOutageAndDisk(o); !st) return st;
  return ValidateTiming(o);
}

}  // namespace corvane::localrun
