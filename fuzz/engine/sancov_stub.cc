// The coverage callbacks that g++'s -fsanitize-coverage=trace-pc,trace-cmp
// instrumentation calls, as no-ops, for the programs of a coverage build
// that are not fuzz targets (the tests). Weak, so a fuzz target's engine
// shim takes their place; the sanitizer runtime already has weak no-op
// forms of the integer comparison callbacks.
#include <cstdint>

#define CORVANE_NO_INSTRUMENT __attribute__((weak, no_sanitize_coverage, no_sanitize("address", "undefined")))

extern "C" {
CORVANE_NO_INSTRUMENT void __sanitizer_cov_trace_pc() {}
CORVANE_NO_INSTRUMENT void __sanitizer_cov_trace_cmpf(float, float) {}
CORVANE_NO_INSTRUMENT void __sanitizer_cov_trace_cmpd(double, double) {}
}
