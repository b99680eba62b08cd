// The error values that stream inputs and adapters return. Each is made once
// at start-up, carries the stack where it was made, and is compared by
// identity: err.Is(services::ErrTypeAssert).
#pragma once

#include "base/error.h"

namespace corvane::services {

// "type assert failed": a stream or cryptop is not of the expected kind.
extern const Error ErrTypeAssert;
// "cyclic int is outside of the prescribed group": an incoming value is not
// an element of the group.
extern const Error ErrIntOutsideGroup;
// "cyclic int is outside of the prescribed batch": an index is outside the
// stream's buffers.
extern const Error ErrIntOutsideBatch;

}  // namespace corvane::services
