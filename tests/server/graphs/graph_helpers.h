// Helpers for the mixing-graph tests: a 2048-bit group, a graph generator
// whose errors fail the test, and running one graph over a round buffer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/fastrng/fastrng.h"
#include "gpumaths/gpumaths.h"
#include "mixmessages.pb.h"
#include "server/internal/round/buffer.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"

namespace corvane::globals {
class UserRegistry;
}

namespace corvane::graphtest {

inline const cyclic::Group& Grp() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

inline services::GraphGenerator Generator(std::uint32_t minInput = 4, std::uint8_t threads = 2) {
  return services::NewGraphGenerator(
      minInput,
      [](const std::string& graph, const std::string& module, const Error& err) {
        ADD_FAILURE() << "graph " << graph << " module " << module << ": " << err.Text();
      },
      threads, minInput, 0.0f);
}

inline std::unique_ptr<fastRNG::StreamGenerator> Rng() {
  return fastRNG::NewStreamGenerator(10000, 2, csprng::NewSystemRNG);
}

// Builds the graph for `batch`, makes a buffer of its expanded size (the
// last node's key lists too when asked), links the graph to it the way a
// round does and returns the buffer.
inline std::shared_ptr<round::Buffer> BuildAndLink(services::Graph& g, std::uint32_t batch,
                                                   fastRNG::StreamGenerator* rng = nullptr,
                                                   globals::UserRegistry* registry = nullptr, bool lastNode = false,
                                                   std::shared_ptr<round::Buffer> buf = nullptr) {
  g.Build(batch);
  if (!buf) {
    buf = round::NewBuffer(Grp(), batch, g.GetExpandedBatchSize());
    if (lastNode) buf->InitLastNode();
  }
  g.Link(Grp(), buf.get(), registry, rng, static_cast<gpumaths::StreamPool*>(nullptr));
  return buf;
}

// Runs a built and linked graph over the slots [0, batch) already input
// and returns the output chunks in the order they came.
inline std::vector<services::Chunk> RunAll(services::Graph& g) {
  g.Run();
  g.Send(services::Chunk(0, g.GetBatchSize()));
  std::vector<services::Chunk> out;
  for (auto [c, ok] = g.GetOutput(); ok; std::tie(c, ok) = g.GetOutput()) out.push_back(c);
  return out;
}

inline std::string Field(const cyclic::Int& x) {
  auto b = x.Bytes();
  return std::string(b.begin(), b.end());
}

}  // namespace corvane::graphtest
