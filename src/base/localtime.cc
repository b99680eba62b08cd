/*
 * Turns a timestamp into local calendar fields, running tzset once before localtime_r.
 */
#include "base/localtime.h"

#include <mutex>

namespace corvane {

bool LocalTime(std::time_t t, std::tm& out) {
  static std::once_flag loaded;
  std::call_once(loaded, [] { ::tzset(); });
  return ::localtime_r(&t, &out) != nullptr;
}

}  // namespace corvane
