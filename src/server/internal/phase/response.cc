/*
 * Checks a state against a rule's accepted states, prints the rule and wraps it in a shared
 * pointer to const.
 */
#include "server/internal/phase/response.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::phase {

// An empty list accepts no state.
bool ResponseDefinition::CheckState(State s) const {
  return std::find(ExpectedStates.begin(), ExpectedStates.end(), s) != ExpectedStates.end();
}

std::string ResponseDefinition::String() const {
  std::string states = "{";
  for (std::size_t i = 0; i < ExpectedStates.size(); ++i) {
    if (i > 0) states += ", ";
    states += "'" + phase::String(ExpectedStates[i]) + "'";
  }
  states += "}";
  // Doubled braces are fmt's escape for literal ones; those inside states arrive as an argument
  // and need none.
  return fmt::format("phase.Responce{{PhaseAtSource: '{}', PhaseToExecute:'{}', ExpectedStates: {}}}",
                     PhaseAtSource, PhaseToExecute, states);
}

std::shared_ptr<const Response> NewResponse(ResponseDefinition def) {
  return std::make_shared<const ResponseDefinition>(std::move(def));
}

}  // namespace corvane::phase
