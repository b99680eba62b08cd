// Rules of a round's response table.
//
// A Response tells the round which phase an incoming message feeds
// (GetReturnPhase) and which phase must be in which states before the message
// is accepted (GetPhaseLookup, CheckState). ResponseDefinition is the one
// implementation. ResponseMap maps a message tag (a phase type name, or a
// type name followed by "Verification" for confirming broadcasts) to its rule.
// Rules are immutable once made and may be shared by any number of threads.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/internal/phase/type.h"

namespace corvane::phase {

class Response {
 public:
  virtual ~Response() = default;
  virtual bool CheckState(State s) const = 0;
  virtual std::vector<State> GetExpectedStates() const = 0;
  virtual Type GetPhaseLookup() const = 0;
  virtual Type GetReturnPhase() const = 0;
  virtual std::string String() const = 0;
};

class ResponseDefinition final : public Response {
 public:
  ResponseDefinition(Type phaseAtSource, std::vector<State> expectedStates, Type phaseToExecute)
      : PhaseAtSource(phaseAtSource),
        ExpectedStates(std::move(expectedStates)),
        PhaseToExecute(phaseToExecute) {}

  // The phase whose state is checked.
  Type PhaseAtSource;
  // Accepted states of that phase; the message is accepted in any of them.
  std::vector<State> ExpectedStates;
  // The phase that receives the message.
  Type PhaseToExecute;

  bool CheckState(State s) const override;
  std::vector<State> GetExpectedStates() const override { return ExpectedStates; }
  Type GetPhaseLookup() const override { return PhaseAtSource; }
  Type GetReturnPhase() const override { return PhaseToExecute; }
  // phase.Responce{PhaseAtSource: '<type>', PhaseToExecute:'<type>',
  // ExpectedStates: {'<state>', '<state>'}}
  std::string String() const override;
};

std::shared_ptr<const Response> NewResponse(ResponseDefinition def);

using ResponseMap = std::unordered_map<std::string, std::shared_ptr<const Response>>;

}  // namespace corvane::phase
