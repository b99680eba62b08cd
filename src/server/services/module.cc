/*
 * Prepares modules for running: copies a definition, settles its sizes and thread count, creates
 * its work list, and opens or closes its input queue. checkParameters resolves the automatic
 * values that buildAssignments relies on once the batch size is known.
 */
#include "server/services/module.h"

#include <algorithm>

#include "crypto/cryptops/cryptops.h"
#include "primitives/log/log.h"

namespace corvane::services {

void moduleInput::open(std::uint32_t capacity) {
  input = std::make_unique<IO_Notify>(capacity);
  // The release store follows the queue's creation, so a thread whose exchange in closeInput sees
  // 1 also sees the queue.
  isOpen.store(1, std::memory_order_release);
}

bool moduleInput::closeInput() {
  std::uint32_t expected = 1;
  if (!isOpen.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
  input->Close();
  return true;
}

std::shared_ptr<Module> Module::DeepCopy() const {
  if (used) log::Fatal("cannot copy a module which is in use");
  // Copied field by field, so a new declaration field must be added here too; wiring, id and work
  // list start at their defaults.
  auto m = std::make_shared<Module>();
  m->Adapt = Adapt;
  m->Cryptop = Cryptop;
  m->InputSize = InputSize;
  m->StartThreshold = StartThreshold;
  m->Name = Name;
  m->NumThreads = NumThreads;
  m->ChunksPerThread = ChunksPerThread;
  m->copy = true;
  return m;
}

void Module::checkParameters(std::uint32_t minInputSize, std::uint8_t defaultNumThreads) {
  if (NumThreads == 0) NumThreads = defaultNumThreads;
  if (InputSize == AutoInputSize) {
    if (Cryptop == nullptr) log::Fatalf("Module {} has no cryptop to derive its input size from", Name);
    const std::uint64_t s = Cryptop->GetInputSize();
    const std::uint64_t m = minInputSize;
    // Rounds up to a multiple of the minimum, in 64 bits so the sum cannot wrap: s = 33 and m = 4
    // give 36 / 4 * 4 = 36.
    InputSize = static_cast<std::uint32_t>((s + m - 1) / m * m);
  }
  if (InputSize < minInputSize) {
    log::Fatalf("Module {} cannot have an input size less than {}", Name, minInputSize);
  }
}

void Module::buildAssignments(std::uint32_t n) {
  // Written so that NaN fails too.
  if (!(StartThreshold >= 0.0f && StartThreshold <= 1.0f)) {
    log::Fatalf("utput threshold was {}, must be between 0 and 1", StartThreshold);
  }
  const auto threshold = static_cast<std::uint32_t>(static_cast<double>(StartThreshold) * n);
  if (InputSize == InputIsBatchSize) InputSize = n;
  // An empty batch (n = 0) has no assignments, whatever the input size.
  if (InputSize != 0 && n % InputSize != 0) {
    log::Fatalf(
        "{} expanded batch size incorrect: module input size is not factor; BatchSize: {}, Module "
        "Input: {} ",
        Name, n, InputSize);
  }
  const std::uint32_t inputs = inputModules.empty() ? 1 : static_cast<std::uint32_t>(inputModules.size());
  workList = std::make_unique<assignmentList>(n, InputSize, InputSize * inputs, threshold);
  if (ChunksPerThread != 0) {
    // With ChunksPerThread 4, 10 assignments allow 2 threads and 3 allow 1, never 0. NumThreads is
    // only ever lowered, so the cast fits.
    const std::size_t most = std::max<std::size_t>(1, workList->NumAssignments() / ChunksPerThread);
    if (NumThreads > most) NumThreads = static_cast<std::uint8_t>(most);
  }
}

}  // namespace corvane::services
