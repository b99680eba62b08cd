// Round updates from the permissioning server into a network instance:
// RoundInfo messages (binary encoding) given to Instance::RoundUpdate.
//
// The input is a short sequence of records, each a mode byte and a
// length-prefixed RoundInfo encoding, applied to a fresh instance. Mode 0
// gives the message as it came (unsigned, or with whatever signature bytes
// the input holds), mode 1 signs it with a key other than the
// permissioning server's, mode 2 with the permissioning server's key.
// Properties: modes 0 and 1 are always refused; a refused update leaves
// the round store as it was, and the update store too, except when the
// update store took it and only the round store refused it (a round held
// with an UpdateID not below it, or a round older than the round store's
// window), when the update store holds just that update more; an accepted
// update is what both stores
// return for its identifiers.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comms/connect/comms.h"
#include "comms/mixmessages/signable.h"
#include "comms/mixmessages/text.h"
#include "comms/network/instance.h"
#include "crypto/csprng/csprng.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/signature/signature.h"
#include "fuzz.h"
#include "testing/certs.h"

namespace {

using corvane::fuzz::Check;
namespace mm = corvane::mixmessages;
namespace network = corvane::network;
namespace ndf = corvane::ndf;
using corvane::dataStructures::RoundInfoPtr;

constexpr int kMaxRecords = 6;

struct Keys {
  corvane::rsa::PrivateKey perm;
  corvane::rsa::PrivateKey other;
  std::shared_ptr<corvane::connect::ProtoComms> comms;
  ndf::NetworkDefinition full;
  ndf::NetworkDefinition partial;
};

// 1024-bit keys keep signing and verifying cheap per input; the checks do
// not depend on the size.
const Keys& keys() {
  static const Keys k = [] {
    const auto perm = corvane::testing::MakeTestIdentity("permissioning.corvane.test", 1024);
    const auto other = corvane::testing::MakeTestIdentity("other.corvane.test", 1024);
    auto comms = std::make_shared<corvane::connect::ProtoComms>();
    if (!comms->AddHost(network::kPermissioningId, "127.0.0.1:10999", perm.CertPem, true, false)) {
      corvane::fuzz::Broken("the permissioning host was not added");
    }
    ndf::NetworkDefinition full;
    full.Registration = {"127.0.0.1:10999", perm.CertPem};
    full.CMIX = {"17", "", "5"};
    full.E2E = {"1D", "", "2"};
    auto partial = full.StripNdf();
    return Keys{*corvane::rsa::LoadPrivateKeyFromPem(perm.KeyPem), *corvane::rsa::LoadPrivateKeyFromPem(other.KeyPem),
                std::move(comms), std::move(full), std::move(partial)};
  }();
  return k;
}

// What the stores hold for the identifiers an input names.
struct Snapshot {
  std::int64_t lastRound = 0;
  std::int64_t lastUpdate = 0;
  std::vector<RoundInfoPtr> updates;
  std::map<std::uint64_t, RoundInfoPtr> rounds;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot Take(const network::Instance& inst, const std::vector<std::uint64_t>& ids) {
  Snapshot s;
  s.lastRound = inst.GetLastRoundID();
  s.lastUpdate = inst.GetLastUpdateID();
  s.updates = inst.GetRoundUpdates(-1);
  for (auto id : ids) {
    auto got = inst.GetRound(id);
    s.rounds[id] = got ? *got : nullptr;
  }
  return s;
}

bool Same(const mm::RoundInfo& a, const mm::RoundInfo& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  google::protobuf::SetLogHandler(nullptr);
  keys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Keys& k = keys();
  corvane::fuzz::Input in(data, size);

  struct Record {
    int mode;
    mm::RoundInfo info;
  };
  std::vector<Record> records;
  std::vector<std::uint64_t> ids;
  while (!in.Empty() && static_cast<int>(records.size()) < kMaxRecords) {
    const int mode = in.Byte() % 3;
    const std::string bytes = in.Part(1024);
    mm::RoundInfo info;
    if (!mm::Unmarshal(bytes, info)) continue;
    ids.push_back(info.id());
    records.push_back({mode, std::move(info)});
  }
  if (records.empty()) return 0;

  auto made = network::NewInstance(k.comms, &k.partial, &k.full);
  Check(made.has_value(), "the instance was not made");
  network::Instance& inst = **made;
  auto rng = corvane::csprng::NewSystemRNG();

  for (auto& r : records) {
    if (r.mode == 1) {
      Check(corvane::signature::Sign(mm::Signable(r.info), k.other, *rng).has_value(), "signing failed");
    } else if (r.mode == 2) {
      Check(corvane::signature::Sign(mm::Signable(r.info), k.perm, *rng).has_value(), "signing failed");
    }
    const Snapshot before = Take(inst, ids);
    auto st = inst.RoundUpdate(r.info);
    const Snapshot after = Take(inst, ids);
    if (r.mode != 2) Check(!st.has_value(), "an unsigned or wrongly signed round update was accepted");
    if (st) {
      auto u = inst.GetRoundUpdate(static_cast<std::int64_t>(r.info.updateid()));
      Check(u.has_value() && Same(**u, r.info), "the accepted update is not in the update store");
      auto rd = inst.GetRound(r.info.id());
      Check(rd.has_value() && Same(**rd, r.info), "the accepted update is not in the round store");
      continue;
    }
    Check(after.rounds == before.rounds && after.lastRound == before.lastRound,
          "a refused round update changed the round store");
    if (after.updates == before.updates && after.lastUpdate == before.lastUpdate) continue;
    // The update store took it and the round store refused it.
    auto u = inst.GetRoundUpdate(static_cast<std::int64_t>(r.info.updateid()));
    Check(u.has_value() && Same(**u, r.info), "a refused update changed the update store with something else");
    // Besides it, the store holds only what it held (taking a newer
    // update may drop the oldest ones from its window).
    for (const auto& held : after.updates) {
      if (held == *u) continue;
      Check(std::find(before.updates.begin(), before.updates.end(), held) != before.updates.end(),
            "a refused update changed more than its own entry");
    }
  }
  return 0;
}
