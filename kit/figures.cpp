// Figures and the order statistics of a sample.
#include "figures.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <ctime>
#include <iterator>

namespace kit {

namespace {

// Collects measured values in one process-wide list and reduces samples to a few numbers. The
// numeric figure overloads format through fixed and end in the text one, which appends to gFigures
// and hands the figure to the sink; write_figures later writes out a copy of the list.
// gFiguresLock guards both the list and the sink slot. summarize, write_tail and measured_on touch
// none of that shared state.
std::mutex gFiguresLock;
std::vector<Figure> gFigures;

// Built on first use: a test's static object may set the sink before this
// unit's own statics are constructed.
std::function<void(const Figure&)>& sink_slot() {
  static std::function<void(const Figure&)> sink;
  return sink;
}

// Value at fraction q of a sorted, non-empty sample, nearest rank.
double nearest_rank(const std::vector<double>& sorted, double q) {
  // Ranks count from 1: for 10 values, q 0.5 gives rank 5 (index 4) and q 0.99 gives ceil(9.9) =
  // 10, the largest. The result is a value of the sample, not one interpolated between two.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void figure(const std::string& key, const std::string& value, const std::string& unit) {
  Figure taken{key, value, unit};
  std::function<void(const Figure&)> sink;
  {
    std::lock_guard lock(gFiguresLock);
    gFigures.push_back(taken);
    // Copied under the lock and called after its release, so a sink may itself call figure or
    // figures without deadlocking on the non-recursive mutex.
    sink = sink_slot();
  }
  if (sink) sink(taken);
}

void figure(const std::string& key, double value, int decimals, const std::string& unit) {
  figure(key, fixed(value, decimals), unit);
}

void figure(const std::string& key, double value, const std::string& unit) { figure(key, value, 3, unit); }

std::vector<Figure> figures() {
  std::lock_guard lock(gFiguresLock);
  return gFigures;
}

void set_figure_sink(std::function<void(const Figure&)> sink) {
  std::lock_guard lock(gFiguresLock);
  sink_slot() = std::move(sink);
}

void write_figures(const std::string& path) {
  std::ofstream tsv(path);
  // figures() returns a copy, so the lock is not held while the file is written.
  for (const auto& f : figures()) tsv << f.key << '\t' << f.value << '\n';
  if (!tsv) throw std::runtime_error("cannot write " + path);
}

Summary summarize(std::vector<double> values) {
  Summary s;
  // front, back and the ranks below need at least one value.
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = values.size();
  s.min = values.front();
  s.max = values.back();
  s.median = nearest_rank(values, 0.5);
  s.p99 = nearest_rank(values, 0.99);
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / static_cast<double>(values.size());
  return s;
}

void write_tail(const std::string& path, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::ofstream out(path);
  const double n = static_cast<double>(values.size());
  // In ascending order, so 4 values get the fractions 0.75, 0.5, 0.25 and then 0.125, where the
  // plain formula would give 0.
  for (size_t i = 0; i < values.size(); ++i) {
    // Fraction of the sample above this value; the last point stays on a log axis.
    double above = std::max((n - static_cast<double>(i) - 1) / n, 0.5 / n);
    out << values[i] << ' ' << above << '\n';
  }
}

std::string measured_on() {
  char date[32];
  time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
  std::string model = "unknown CPU";
  std::ifstream file("/proc/cpuinfo");
  std::string cpuinfo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The first processor's entry stands for the whole machine; without one the model stays "unknown
  // CPU".
  size_t at = cpuinfo.find("model name");
  if (at != std::string::npos && (at = cpuinfo.find(": ", at)) != std::string::npos)
    model = cpuinfo.substr(at + 2, cpuinfo.find('\n', at) - at - 2);
  return std::string(date) + ", " + model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs";
}

}  // namespace kit
