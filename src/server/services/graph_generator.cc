/*
 * Checks and bundles the defaults that graphs share, then makes graphs from them.
 * NewGraphGenerator validates its arguments before filling in a generator, and NewGraph passes
 * that generator on to the graph it constructs. FatalGraphErrorHandler matches the ErrorCallback
 * signature, so it can serve as the generator's error handler.
 */
#include "server/services/graph_generator.h"

#include "primitives/log/log.h"
#include "server/services/graph.h"

namespace corvane::services {

void FatalGraphErrorHandler(const std::string& graphName, const std::string& moduleName, const Error& err) {
  log::Fatalf("Error in module {} of graph {}: {}", moduleName, graphName, err.Full());
}

GraphGenerator NewGraphGenerator(std::uint32_t minInputSize, ErrorCallback errorHandler,
                                 std::uint8_t defaultNumTh, std::uint32_t outputSize,
                                 float outputThreshold) {
  if (defaultNumTh == 0) log::Fatal("Cannot default to zero threads");
  if (minInputSize == 0) log::Fatal("Minimum input size must be greater than zero");
  // Comes after the zero check on minInputSize, so the stored size cannot be zero: minInputSize 4
  // with outputSize 0 stores 4.
  if (outputSize == 0) outputSize = minInputSize;
  // Written so that NaN fails too.
  if (!(outputThreshold >= 0.0f && outputThreshold <= 1.0f)) {
    log::Fatalf("Output Threshold must be between 0.0 and 1.0: recieved: {}", outputThreshold);
  }
  GraphGenerator g;
  g.minInputSize = minInputSize;
  g.errorHandler = std::move(errorHandler);
  g.defaultNumTh = defaultNumTh;
  g.outputSize = outputSize;
  g.outputThreshold = outputThreshold;
  return g;
}

std::shared_ptr<Graph> GraphGenerator::NewGraph(std::string name, std::shared_ptr<Stream> stream) const {
  return std::make_shared<Graph>(*this, std::move(name), std::move(stream));
}

}  // namespace corvane::services
