// round::GeneratorTerms: g^Y of every slot's four secret exponents (Y_R,
// Y_S, Y_U, Y_V), computed in the background as soon as generation has
// drawn them, so that this work does not wait for the round public key.
//
// The terms do not depend on the share phase: computed during it (while
// the nodes raise the partial key one after another and the cores would
// otherwise idle) they take half the exponentiations off the decrypt and
// permute phases. Nothing on the wire and no phase order changes: the
// ElGamal step multiplies in the same g^Y it would have computed itself.
//
// Schedule (the generate adapter, per chunk) queues slots; Start (the share
// adapter, once this node's exponentiation is done) starts the background
// threads on them, at the lowest scheduling priority, so that they take
// the cores the graph workers leave idle. (Started during generation they
// slowed the generation of the other nodes of one machine tenfold; started
// before the share exponentiation they slowed it by a third.) Get (the ElGamal step) returns a term,
// computing it on the calling thread if nobody has started it, or waiting
// for the thread that is writing it. A per-slot state moves from "open" to
// "claimed" by compare-and-swap and to "done" once the term is written
// (release/acquire). Background threads compute a term aside and claim it
// only to copy it in, so a graph worker never waits for a background
// exponentiation (a term both compute is kept from the first claim).
//
// The terms follow the exponents as generation drew them: exponents written
// after their slots were scheduled are not seen. A plain group handle
// schedules nothing (its path computes every g^Y in the ElGamal step).
//
// Thread safety: Schedule and Get may be called from any number of threads.
// Stop (also run by the destructor and the round buffer's Erase) ends the
// background threads after the term each is computing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/cyclic/group.h"

namespace corvane::round {

class GeneratorTerms {
 public:
  // The kinds, in the order of the exponent buffers given.
  enum Kind : int { kR = 0, kS = 1, kU = 2, kV = 3 };

  // Terms of n slots of the four exponent buffers (views of the round
  // buffer's Y_R, Y_S, Y_U, Y_V); background work on up to `threads`.
  GeneratorTerms(const cyclic::Group& grp, std::array<cyclic::IntBuffer, 4> exponents, std::uint32_t n,
                 unsigned threads);
  ~GeneratorTerms();
  GeneratorTerms(const GeneratorTerms&) = delete;
  GeneratorTerms& operator=(const GeneratorTerms&) = delete;

  // Queues the terms of slots [begin, end) of every kind (after Start, a
  // thread is started for them too).
  void Schedule(std::uint32_t begin, std::uint32_t end);
  // Starts the background threads on what is queued (once; later calls do
  // nothing).
  void Start();
  // g^exponent of slot i of that kind (a view of the term's storage, valid
  // as long as this object).
  cyclic::Int Get(Kind kind, std::uint32_t i);
  // Get for every slot of [begin, end) (end <= Len()), appended to `out`:
  // the open terms are claimed and computed together (eight per call on
  // the eight-lane arithmetic), then the others are waited for.
  void GetEach(Kind kind, std::uint32_t begin, std::uint32_t end, std::vector<cyclic::Int>& out);
  // Ends the background threads (queued slots stay open; Get still computes
  // them).
  void Stop();

  std::uint32_t Len() const { return n_; }

 private:
  enum State : std::uint8_t { open = 0, claimed = 1, done = 2 };
  // Computes the term if it is open; returns once it is done.
  void settle(std::size_t kind, std::uint32_t i);
  void work();
  // Starts one more thread if under the limit (mu_ held).
  void spawn();

  cyclic::Group grp_;
  std::array<cyclic::IntBuffer, 4> exponents_;
  std::array<cyclic::IntBuffer, 4> terms_;
  std::uint32_t n_;
  unsigned maxThreads_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;

  std::mutex mu_;
  // Queued ranges: [0] for the R and U terms, [1] for the S and V terms.
  std::array<std::deque<std::pair<std::uint32_t, std::uint32_t>>, 2> queue_;
  std::vector<std::thread> threads_;  // joined by Stop, finished or not
  unsigned active_ = 0;               // threads still taking work
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace corvane::round
