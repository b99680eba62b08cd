/*
 * Runs a Prometheus server for the network and turns the nodes' metrics files into an SVG
 * timeline. ReadMetricsFiles reduces the JSON records to one span per phase, in Unix seconds, and
 * RoundsSvg draws such spans. PlotOf first fixes the scale and the row positions, and the drawing
 * helpers all take that one Plot, which is what keeps brackets, rows, axis and legend in line. The
 * server part shares no state with the picture.
 */
#include "tools/localnet/observe.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "primitives/json/time.h"
#include "tools/localnet/ports.h"

namespace corvane::localrun {
namespace {

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Each input character is mapped once, so the ampersand of an escape is not escaped again. The
// apostrophe passes unchanged: the result fits element text and double-quoted attributes, not
// single-quoted ones.
std::string escapeXml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The phases in round order with their colours (precomputation in blues
// and greens, realtime in oranges).
struct PhaseStyle {
  const char* name;
  const char* colour;
};
constexpr PhaseStyle kPhases[] = {
    {"PrecompGeneration", "#9ecae1"}, {"PrecompShare", "#4292c6"},  {"PrecompDecrypt", "#08519c"},
    {"PrecompPermute", "#41ab5d"},    {"PrecompReveal", "#006d2c"}, {"RealDecrypt", "#fd8d3c"},
    {"RealPermute", "#d94801"},
};

const char* colourOf(const std::string& phase) {
  for (const auto& p : kPhases) {
    if (phase == p.name) return p.colour;
  }
  // A phase missing from kPhases is still drawn, in grey, but has no entry in the legend.
  return "#969696";
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test. Any
// other name, the empty one included, counts as precomputation in RoundBrackets.
bool isRealtime(const std::string& phase) { return phase.rfind("Real", 0) == 0; }

// A step of 1, 2 or 5 times a power of ten giving about `ticks` ticks.
double niceStep(double range, int ticks) {
  // The logarithm below needs a positive number.
  if (range <= 0) return 1;
  const double raw = range / ticks;
  // The power of ten at or below the raw step. For a range of 7.3 and 10 ticks, raw is 0.73 and p
  // is 0.1; 0.1, 0.2 and 0.5 are too small, so the step becomes 1.
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  // Reached only when rounding in log10 or pow leaves ten times p just under raw.
  return 10 * p;
}

}  // namespace

Result<std::unique_ptr<PrometheusServer>> PrometheusServer::Start(const std::string& dir,
                                                                  const std::vector<std::string>& targets,
                                                                  std::chrono::milliseconds readyLimit) {
  if (::access(kBinary, X_OK) != 0) {
    return Fail(Errorf("{} is not installed (Debian package prometheus; scripts/bootstrap installs it)", kBinary));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir + "/data", ec);
  if (ec) return Fail(Errorf("cannot make {}/data: {}", dir, ec.message()));
  std::string config =
      "global:\n"
      "  scrape_interval: 1s\n"
      "  scrape_timeout: 1s\n"
      "  evaluation_interval: 1s\n"
      "scrape_configs:\n"
      "  - job_name: corvane\n"
      "    static_configs:\n"
      "      - targets: [";
  // Gives a list such as "a:1", "b:2". The targets are pasted in unescaped, so they must hold no
  // quotes or backslashes.
  for (std::size_t i = 0; i < targets.size(); ++i) config += (i ? ", \"" : "\"") + targets[i] + "\"";
  config += "]\n";
  if (!writeText(dir + "/prometheus.yml", config)) return Fail(Errorf("cannot write {}/prometheus.yml", dir));

  std::unique_ptr<PrometheusServer> p(new PrometheusServer());
  p->log_ = dir + "/prometheus.log";
  std::string lastWhy;
  // The port is only known to be free when it is picked, and the server binds it later, so each
  // attempt picks a new one. Each attempt also gets the whole readyLimit.
  for (int attempt = 0; attempt < 3; ++attempt) {
    p->port_ = FreeLoopbackPort();
    if (p->port_ == 0) return Fail("no free loopback port for Prometheus");
    auto child = Child::Spawn({kBinary, "--config.file=" + dir + "/prometheus.yml",
                               "--storage.tsdb.path=" + dir + "/data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(p->port_), "--log.level=warn"},
                              p->log_, dir);
    if (!child) return Fail(Wrap(child.error(), "Prometheus"));
    p->child_ = *child;
    httplib::Client c("127.0.0.1", p->port_);
    c.set_connection_timeout(1);
    c.set_read_timeout(1);
    const auto end = std::chrono::steady_clock::now() + readyLimit;
    // Watching the child as well ends the wait at once when the server dies at startup, rather
    // than at the limit. The one-second timeouts of the client bound how far a hanging request can
    // overrun the limit.
    while (std::chrono::steady_clock::now() < end && !p->child_.Exited()) {
      auto r = c.Get("/-/ready");
      if (r && r->status == 200) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The log and the reason are taken before the Stop below: afterwards the child would have
    // ended in either case, and shutdown messages could push the cause out of the last ten lines.
    const std::string tail = Tail(p->log_, 10);
    lastWhy = p->child_.Exited() ? "it ended: " + DescribeStatus(p->child_.Status().value_or(0))
                                 : fmt::format("not ready within {} ms", readyLimit.count());
    p->child_.Stop(std::chrono::seconds(5));
    // Only a port taken meanwhile is worth another try.
    if (tail.find("address already in use") == std::string::npos) {
      return Fail(Errorf("Prometheus on 127.0.0.1:{}: {}; its log {}:\n{}", p->port_, lastWhy, p->log_, tail));
    }
  }
  return Fail(Errorf("Prometheus: {}", lastWhy));
}

void PrometheusServer::Stop() {
  // Start drops a server that has no child yet when no port is free or the spawn fails, and the
  // destructor then comes through here.
  if (child_.Started()) child_.Stop(std::chrono::seconds(10));
}

PrometheusServer::~PrometheusServer() { Stop(); }

SpansRead ReadMetricsFiles(const std::vector<std::string>& files,
                           const std::function<int(const std::string& nodeId)>& rowOf) {
  SpansRead out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    // With exceptions off, a missing file and broken JSON both give a discarded value, so both end
    // up in Unreadable. Bad records inside a good array are skipped without a trace.
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
      out.Unreadable.push_back(f);
      continue;
    }
    for (const auto& rec : doc) {
      if (!rec.is_object() || !rec.contains("NodeID") || !rec["NodeID"].is_string()) continue;
      const int row = rowOf(rec["NodeID"].get<std::string>());
      if (row < 0) continue;
      // A record without a RoundID is put under round 0.
      const std::uint64_t round = rec.value("RoundID", std::uint64_t{0});
      if (!rec.contains("PhaseMetrics") || !rec["PhaseMetrics"].is_array()) continue;
      for (const auto& ph : rec["PhaseMetrics"]) {
        if (!ph.is_object() || !ph.contains("Metrics") || !ph["Metrics"].is_object()) continue;
        const auto& events = ph["Metrics"]["Events"];
        if (!events.is_array()) continue;
        // The flag marks whether a timestamp was seen; without it the initial 0 would win every
        // minimum. Events may come in any order, and a phase with a single event gets a span of
        // length zero.
        double lo = 0, hi = 0;
        bool any = false;
        for (const auto& e : events) {
          if (!e.is_object() || !e.contains("Timestamp") || !e["Timestamp"].is_string()) continue;
          auto t = json::ParseRFC3339(e["Timestamp"].get<std::string>());
          if (!t) continue;
          // 12 s and 250000000 ns become 12.25. At present-day Unix times a double still resolves
          // well under a microsecond, ample for a picture labelled in tenths of a millisecond.
          const double s = static_cast<double>(t->UnixSeconds) + t->Nanos / 1e9;
          lo = any ? std::min(lo, s) : s;
          hi = any ? std::max(hi, s) : s;
          any = true;
        }
        if (!any) continue;
        out.Spans.push_back({row, round, ph.value("PhaseName", std::string()), lo, hi});
      }
    }
  }
  return out;
}

namespace {

// Where the picture puts things: rows of nodes below the rounds' brackets,
// time from left to right.
struct Plot {
  static constexpr double kWidth = 1200, kLeft = 150, kRight = 30, kTop = 70, kRow = 30, kGap = 8;
  double plotW = kWidth - kLeft - kRight;
  double rowsBottom = 0, height = 0;
  double t0 = 0, t1 = 1, range = 1;

  // The plot is 1200 - 150 - 30 = 1020 wide. With t0 = 100 and a range of 10, time 105 lands at
  // 150 + 0.5 * 1020 = 660.
  double x(double t) const { return kLeft + (t - t0) / range * plotW; }
  // Row 2 starts at 70 + 2 * 38 = 146.
  double rowY(double row) const { return kTop + row * (kRow + kGap); }
};

Plot PlotOf(const std::vector<PhaseSpan>& spans, std::size_t rowCount) {
  Plot p;
  // At least one row's height is kept, so a picture without nodes still has room between the
  // brackets and the axis.
  const double rows = static_cast<double>(std::max<std::size_t>(rowCount, 1));
  p.rowsBottom = Plot::kTop + rows * (Plot::kRow + Plot::kGap);
  // The 90 below the rows hold the tick labels and the legend, which ends 54 under rowsBottom;
  // more content there needs a larger value.
  p.height = p.rowsBottom + 90;
  if (!spans.empty()) {
    p.t0 = spans.front().Start;
    p.t1 = spans.front().End;
    for (const auto& s : spans) {
      p.t0 = std::min(p.t0, s.Start);
      p.t1 = std::max(p.t1, s.End);
    }
  }
  // x() divides by the range, so spans that all fall on one instant must not make it zero. t1 is
  // left alone, and the title still shows the true duration.
  p.range = std::max(p.t1 - p.t0, 1e-3);
  return p;
}

// The document's start, its white ground and its title line.
std::string Heading(const Plot& p, const std::vector<PhaseSpan>& spans, const std::vector<std::string>& rowNames) {
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n",
      Plot::kWidth, p.height);
  std::set<std::uint64_t> rounds;
  for (const auto& s : spans) rounds.insert(s.Round);
  // Without spans t0 and t1 keep their defaults of 0 and 1, which would read as one second; hence
  // the explicit 0.0.
  svg += fmt::format("<text x=\"{}\" y=\"20\" font-size=\"15\" font-weight=\"bold\">{}</text>\n", Plot::kLeft,
                     escapeXml(fmt::format("Rounds by node: {} rounds, {} nodes, {:.3f} s", rounds.size(),
                                           rowNames.size(), spans.empty() ? 0.0 : p.t1 - p.t0)));
  return svg;
}

using RoundExtents = std::map<std::uint64_t, std::pair<double, double>>;

// One bracket per round from its first to its last span of the kind.
std::string Brackets(const Plot& p, const RoundExtents& m, double y, const char* colour, const char* what) {
  std::string svg;
  for (const auto& [r, span] : m) {
    // A very short round still gets a bracket one unit wide; its tooltip gives the unwidened
    // duration.
    const double a = p.x(span.first), b = std::max(p.x(span.second), a + 1);
    svg += fmt::format(
        "<g><title>{}</title><line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
        "stroke-width=\"3\"/><line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\"/>"
        "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\"/>",
        escapeXml(fmt::format("round {} {}: {:.3f} s", r, what, span.second - span.first)), a, y, b, y, colour, a,
        y - 4, a, y + 4, colour, b, y - 4, b, y + 4, colour);
    // Narrow brackets go without a label, which would run into the next round's. With a range of
    // 10 s the threshold of 40 units is about 0.39 s.
    if (b - a > 40) {
      svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" fill=\"{}\">R{} {}</text>", a + 2, y - 5,
                         colour, r, what);
    }
    svg += "</g>\n";
  }
  return svg;
}

// Each round's precomputation and realtime, over every node.
std::string RoundBrackets(const Plot& p, const std::vector<PhaseSpan>& spans) {
  RoundExtents pre, real;
  for (const auto& s : spans) {
    // The two kinds keep separate extents, each merged over the nodes. Precomputation spans of 1.0
    // to 2.0 on one node and 1.5 to 2.6 on another give a bracket from 1.0 to 2.6.
    auto& m = isRealtime(s.Phase) ? real : pre;
    auto it = m.find(s.Round);
    if (it == m.end()) {
      m[s.Round] = {s.Start, s.End};
    } else {
      it->second.first = std::min(it->second.first, s.Start);
      it->second.second = std::max(it->second.second, s.End);
    }
  }
  std::string svg;
  svg += fmt::format("<text x=\"8\" y=\"{}\" fill=\"#08519c\">precomputation</text>\n", Plot::kTop - 32);
  svg += fmt::format("<text x=\"8\" y=\"{}\" fill=\"#d94801\">realtime</text>\n", Plot::kTop - 12);
  // The brackets lie at heights 34 and 54, above the first row at 70. The captions sit 4 lower, as
  // a text's y is its baseline.
  svg += Brackets(p, pre, Plot::kTop - 36, "#08519c", "precomp");
  svg += Brackets(p, real, Plot::kTop - 16, "#d94801", "realtime");
  return svg;
}

// A grey row per node, and each phase a coloured span on its node's row.
std::string RowsAndSpans(const Plot& p, const std::vector<PhaseSpan>& spans, const std::vector<std::string>& rowNames) {
  std::string svg;
  // SVG paints later elements over earlier ones, so the grey rows have to be written before the
  // spans.
  for (std::size_t i = 0; i < rowNames.size(); ++i) {
    const double y = p.rowY(static_cast<double>(i));
    svg += fmt::format("<rect x=\"{}\" y=\"{:.1f}\" width=\"{}\" height=\"{}\" fill=\"#f4f4f4\"/>\n", Plot::kLeft, y,
                       p.plotW, Plot::kRow);
    svg += fmt::format("<text x=\"8\" y=\"{:.1f}\">{}</text>\n", y + Plot::kRow / 2 + 4, escapeXml(rowNames[i]));
  }
  for (const auto& s : spans) {
    // Node must not be negative, since it also indexes rowNames below; ReadMetricsFiles drops such
    // rows. A row past the names is drawn under the others and labelled with a question mark.
    const double y = p.rowY(s.Node);
    const double a = p.x(s.Start), w = std::max(p.x(s.End) - a, 1.0);
    svg += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{}\" fill=\"{}\"><title>{}</title></rect>\n", a, y,
        w, Plot::kRow, colourOf(s.Phase),
        escapeXml(fmt::format("round {} {} on {}: {:.1f} ms", s.Round, s.Phase,
                              s.Node < static_cast<int>(rowNames.size()) ? rowNames[static_cast<std::size_t>(s.Node)] : "?",
                              (s.End - s.Start) * 1000)));
  }
  return svg;
}

// The time axis below the rows.
std::string TimeAxis(const Plot& p) {
  const double step = niceStep(p.range, 10);
  std::string svg = fmt::format("<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"#333\"/>\n",
                                Plot::kLeft, p.rowsBottom, Plot::kLeft + p.plotW, p.rowsBottom);
  // The small allowance keeps the last tick when repeated addition overshoots the range by a
  // rounding error. Labels count from the earliest span, not from the clock.
  for (double t = 0; t <= p.range + step / 1000; t += step) {
    const double px = p.x(p.t0 + t);
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#333\"/>"
        "<text x=\"{0:.1f}\" y=\"{3:.1f}\" text-anchor=\"middle\" font-size=\"10\">{4}</text>\n",
        px, p.rowsBottom, p.rowsBottom + 5, p.rowsBottom + 17, fmt::format("{:g} s", t));
  }
  return svg;
}

// The phases' colours.
std::string Legend(const Plot& p) {
  std::string svg;
  double lx = Plot::kLeft;
  const double ly = p.rowsBottom + 40;
  // The entries start at 150 and are 140 apart, so the seventh starts at 990. An eighth would
  // start at 1130, with only 70 left to the picture's edge.
  for (const auto& ph : kPhases) {
    svg += fmt::format("<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"14\" height=\"14\" fill=\"{}\"/>"
                       "<text x=\"{:.1f}\" y=\"{:.1f}\">{}</text>\n",
                       lx, ly, ph.colour, lx + 18, ly + 11, ph.name);
    lx += 140;
  }
  return svg;
}

}  // namespace

std::string RoundsSvg(const std::vector<PhaseSpan>& spans, const std::vector<std::string>& rowNames) {
  const Plot p = PlotOf(spans, rowNames.size());
  // Each part is placed by the Plot alone, so a part can change without moving the rest; the order
  // here decides what paints over what.
  return Heading(p, spans, rowNames) + RoundBrackets(p, spans) + RowsAndSpans(p, spans, rowNames) + TimeAxis(p) +
         Legend(p) + "</svg>\n";
}

}  // namespace corvane::localrun
