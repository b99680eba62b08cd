// A small stream and one-module graph for the tests of phases, rounds and
// the resource queue. The stream keeps one number per slot: Input stores the
// slot's Index field, the "Double" module doubles each number it is given,
// and Output returns a slot whose Index is the stored number.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/services/errors.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"

namespace corvane::testing {

class TestStream final : public services::Stream {
 public:
  std::string GetName() const override { return "TestStream"; }

  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override {
    if (index >= values.size()) return Fail(services::ErrIntOutsideBatch);
    values[index] = slot.index();
    return Ok();
  }

  void Link(const cyclic::Group&, std::uint32_t batchSize, std::span<const std::any> source) override {
    values.assign(batchSize, 0);
    linkedBatchSize = batchSize;
    linkedSources.assign(source.begin(), source.end());
  }

  ::mixmessages::Slot Output(std::uint32_t index) override {
    ::mixmessages::Slot s;
    s.set_index(values.at(index));
    return s;
  }

  std::vector<std::uint32_t> values;
  std::uint32_t linkedBatchSize = 0;
  std::vector<std::any> linkedSources;
};

inline Status doubleValues(services::Stream& stream, const cryptops::Cryptop*, services::Chunk c) {
  auto* s = dynamic_cast<TestStream*>(&stream);
  if (s == nullptr) return Fail(services::ErrTypeAssert);
  for (auto i = c.Begin(); i < c.End(); ++i) s->values[i] *= 2;
  return Ok();
}

inline services::GraphGenerator testGenerator(std::uint32_t outputSize = 1) {
  return services::NewGraphGenerator(
      1,
      [](const std::string& graph, const std::string& module, const Error& err) {
        log::Fatalf("graph {} module {} failed: {}", graph, module, err.Text());
      },
      2, outputSize, 0.0f);
}

// A one-module graph whose module has the given input size.
inline std::shared_ptr<services::Graph> testGraph(const std::string& name,
                                                  std::uint32_t inputSize = 1,
                                                  std::uint32_t outputSize = 1) {
  auto g = testGenerator(outputSize).NewGraph(name, std::make_shared<TestStream>());
  services::Module def{.Adapt = doubleValues, .InputSize = inputSize, .Name = "Double"};
  auto m = def.DeepCopy();
  g->First(m);
  g->Last(m);
  return g;
}

inline TestStream& streamOf(const services::Graph& g) {
  return dynamic_cast<TestStream&>(*g.GetStream());
}

}  // namespace corvane::testing
