// The measurement records' JSON form, as peers send it in RoundMetrics and
// metrics files hold it.
//
// The first input byte picks the record (an event, an event list, a
// resource sample, a round record, a list of round records). Properties: a
// record read from JSON writes JSON (unless a point in time lies outside
// the years the form can hold) that reads back to an equal record, and
// writing that record gives the same JSON, compact and indented.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz.h"
#include "server/internal/measure/measure.h"

namespace {

using corvane::fuzz::Check;
namespace measure = corvane::measure;

template <typename T, typename Read, typename Write>
void roundTrip(std::string_view json, Read read, Write write) {
  auto rec = read(json);
  if (!rec) return;
  auto out = write(*rec);
  if (!out) {
    Check(out.error().Text().find("year") != std::string::npos ||
              out.error().Text().find("time") != std::string::npos,
          "a record read from JSON cannot be written for another reason than its time");
    return;
  }
  auto back = read(*out);
  Check(back.has_value(), "written JSON does not read back");
  Check(*back == *rec, "written JSON reads back to another record");
  auto again = write(*back);
  Check(again.has_value() && *again == *out, "writing the record read back gives other JSON");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  // Points in time are written in the local zone; one fixed zone keeps runs
  // reproducible.
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  const std::uint8_t kind = in.Byte();
  const std::string rest = in.Rest();
  switch (kind % 6) {
    case 0:
      roundTrip<measure::Metric>(rest, measure::MetricFromJSON,
                                 [](const measure::Metric& m) { return measure::ToJSON(m); });
      break;
    case 1:
      roundTrip<measure::Metrics>(rest, measure::MetricsFromJSON,
                                  [](const measure::Metrics& m) { return measure::ToJSON(m); });
      break;
    case 2:
      roundTrip<measure::ResourceMetric>(rest, measure::ResourceMetricFromJSON,
                                         [](const measure::ResourceMetric& m) { return measure::ToJSON(m); });
      break;
    case 3:
      roundTrip<measure::RoundMetrics>(rest, measure::RoundMetricsFromJSON,
                                       [](const measure::RoundMetrics& m) { return measure::ToJSON(m, false); });
      break;
    case 4:
      roundTrip<measure::RoundMetrics>(rest, measure::RoundMetricsFromJSON,
                                       [](const measure::RoundMetrics& m) { return measure::ToJSON(m, true); });
      break;
    default:
      roundTrip<std::vector<measure::RoundMetrics>>(
          rest, measure::RoundMetricsListFromJSON,
          [](const std::vector<measure::RoundMetrics>& l) { return measure::ToJSON(l, (l.size() & 1) != 0); });
      break;
  }
  return 0;
}
