/*
 * Carries the first round error from the thread that reports it to the one that fetches it with
 * Pending and confirms it with Sent, which releases WaitSent.
 */
#include "server/internal/instance/records.h"

#include "server/internal/instance/timing.h"

namespace corvane::internal {

void RoundErrorReport::Report(std::string text) {
  std::lock_guard lock(mu_);
  if (!error_) error_ = std::move(text);
}

std::optional<std::string> RoundErrorReport::Pending() {
  std::lock_guard lock(mu_);
  if (sent_) return std::nullopt;
  return error_;
}

bool RoundErrorReport::Has() {
  std::lock_guard lock(mu_);
  return error_.has_value();
}

void RoundErrorReport::Sent() {
  std::lock_guard lock(mu_);
  if (!error_) return;
  sent_ = true;
  cv_.notify_all();
}

bool RoundErrorReport::WaitSent(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  // The flag is tested before sleeping, so a Sent that came earlier returns true at once.
  return cv_.wait_until(lock, SaturatingAdd(std::chrono::steady_clock::now(), limit), [&] { return sent_; });
}

}  // namespace corvane::internal
