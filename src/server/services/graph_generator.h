// GraphGenerator: the node's graph defaults (minimum input size, error
// callback, default thread count, output size and threshold), copied into
// every graph it makes. The node holds one, made from the graphgen.*
// configuration keys. A value type; copying it is cheap.
//
// Thread safety: const operations (the getters, NewGraph) are safe from any
// thread; SetErrorHandler must not race with them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::services {

class Graph;

class GraphGenerator {
 public:
  std::uint32_t GetMinInputSize() const { return minInputSize; }
  std::uint8_t GetDefaultNumTh() const { return defaultNumTh; }
  const ErrorCallback& GetErrorHandler() const { return errorHandler; }
  std::uint32_t GetOutputSize() const { return outputSize; }
  float GetOutputThreshold() const { return outputThreshold; }

  // Replaces the callback; graphs already made keep their own copy.
  void SetErrorHandler(ErrorCallback callback) { errorHandler = std::move(callback); }

  // A new, empty graph with a copy of this generator.
  std::shared_ptr<Graph> NewGraph(std::string name, std::shared_ptr<Stream> stream) const;

 private:
  friend GraphGenerator NewGraphGenerator(std::uint32_t, ErrorCallback, std::uint8_t, std::uint32_t,
                                          float);
  GraphGenerator() = default;

  std::uint32_t minInputSize = 0;
  ErrorCallback errorHandler;
  std::uint8_t defaultNumTh = 0;
  std::uint32_t outputSize = 0;
  float outputThreshold = 0;
};

// The node's graph error handler: every module failure in any graph logs
// at FATAL "Error in module <module> of graph <graph>: <error, full form>"
// and stops the process.
[[noreturn]] void FatalGraphErrorHandler(const std::string& graphName, const std::string& moduleName,
                                         const Error& err);

// Stops the process with "Cannot default to zero threads" when defaultNumTh
// is 0, "Minimum input size must be greater than zero" when minInputSize is
// 0, and "Output Threshold must be between 0.0 and 1.0: recieved: %v" when
// outputThreshold is outside [0, 1]. An outputSize of 0 becomes
// minInputSize.
GraphGenerator NewGraphGenerator(std::uint32_t minInputSize, ErrorCallback errorHandler,
                                 std::uint8_t defaultNumTh, std::uint32_t outputSize,
                                 float outputThreshold);

}  // namespace corvane::services
