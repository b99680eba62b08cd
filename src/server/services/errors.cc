/*
 * Creates the shared stream errors during static initialisation, whose order across source files
 * is unspecified, so other globals' initialisers must not use them.
 */
#include "server/services/errors.h"

namespace corvane::services {

const Error ErrTypeAssert = Error::New("type assert failed");
const Error ErrIntOutsideGroup = Error::New("cyclic int is outside of the prescribed group");
const Error ErrIntOutsideBatch = Error::New("cyclic int is outside of the prescribed batch");

}  // namespace corvane::services
