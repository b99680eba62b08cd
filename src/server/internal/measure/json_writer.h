// The measurement records are written with the node's one byte-exact JSON
// writer (primitives/json), in its measurement form (\b and \f short).
#pragma once

#include "primitives/json/writer.h"

namespace corvane::measure {

using JSONWriter = json::Writer;
using json::AppendQuoted;
using json::FormatDouble;

}  // namespace corvane::measure
