/*
 * Turns a relative timeout into the absolute deadline a gRPC client context needs, and renders the
 * same timeout as text for the debug log.
 */
#include "comms/connect/context.h"

#include <string>

#include <fmt/format.h>

#include "primitives/log/log.h"

namespace corvane::connect {

std::chrono::system_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::system_clock;
  const auto now = Clock::now();
  if (timeout.count() <= 0) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // A longer timeout would overflow the clock's tick count when added to now, so it becomes the
  // latest representable time.
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padding to three digits keeps leading zeros: 1050 ms gives "050", trimmed to "05", hence
  // "1.05s" and not "1.5s".
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::unique_ptr<grpc::ClientContext> ConnectionContext(std::chrono::milliseconds timeout) {
  log::Debugf("Timing out in: {}", DurationText(timeout));
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(DeadlineAfter(timeout));
  return ctx;
}

std::unique_ptr<grpc::ClientContext> StreamingContext() { return std::make_unique<grpc::ClientContext>(); }

}  // namespace corvane::connect
