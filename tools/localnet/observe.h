// What the local network shows of itself beyond its table: a Prometheus
// server scraping every node for the run, and rounds.svg, a picture of
// where each round's time went on every node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/localnet/process.h"

namespace corvane::localrun {

// Debian's prometheus (/usr/bin/prometheus), started on 127.0.0.1 with its
// data and configuration under `dir`, scraping `targets` ("HOST:PORT" of
// the nodes' metrics listeners, job "corvane") every second. Stopped (by
// its id) when dropped.
class PrometheusServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/prometheus";
  // Errors: the binary is missing, no free port, it did not answer
  // /-/ready within `readyLimit` (the last lines of its log follow).
  static Result<std::unique_ptr<PrometheusServer>> Start(const std::string& dir,
                                                         const std::vector<std::string>& targets,
                                                         std::chrono::milliseconds readyLimit = std::chrono::seconds(30));
  ~PrometheusServer();
  // "http://127.0.0.1:PORT".
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  void Stop();

 private:
  PrometheusServer() = default;
  Child child_;
  int port_ = 0;
  std::string log_;
};

// One phase of one round on one node, in seconds since the picture's start.
struct PhaseSpan {
  int Node = 0;  // row
  std::uint64_t Round = 0;
  std::string Phase;  // PrecompGeneration ... RealPermute
  double Start = 0, End = 0;
};

// The spans of every round from the metrics files the rounds' first nodes
// wrote (`files`, JSON arrays of round records), with the nodes' rows
// given by `rowOf` (node identifier text to row; unknown nodes are left
// out). A phase spans its first to its last event. Files that cannot be
// read are passed over; the error lists them.
struct SpansRead {
  std::vector<PhaseSpan> Spans;
  std::vector<std::string> Unreadable;
};
SpansRead ReadMetricsFiles(const std::vector<std::string>& files,
                           const std::function<int(const std::string& nodeId)>& rowOf);

// The picture: one row per node (`rowNames`), each phase a coloured span on
// a shared time axis in seconds, each round's precomputation and realtime
// bracketed above the rows, a legend of the phase colours.
std::string RoundsSvg(const std::vector<PhaseSpan>& spans, const std::vector<std::string>& rowNames);

}  // namespace corvane::localrun
