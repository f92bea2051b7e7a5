// Figures: what a test or a benchmark measured, each under a key, and the
// order statistics of a sample.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kit {

struct Figure {
  std::string key, value, unit;
};
// "value" with decimals digits after the point.
std::string fixed(double value, int decimals);
// Notes a figure; each also goes to the sink, when one is set.
void figure(const std::string& key, const std::string& value, const std::string& unit = "");
void figure(const std::string& key, double value, int decimals, const std::string& unit = "");
// A test's figure: three decimals and its unit.
void figure(const std::string& key, double value, const std::string& unit);
std::vector<Figure> figures();
// The tests print each figure as a "figure:" line and record it for CTest's log.
void set_figure_sink(std::function<void(const Figure&)> sink);
// Writes "key<TAB>value" lines of every figure so far.
void write_figures(const std::string& path);

// Order statistics of a sample; zeros for an empty one.
struct Summary {
  size_t count = 0;
  double min = 0, median = 0, p99 = 0, max = 0, mean = 0;
};
Summary summarize(std::vector<double> values);
// When and where a measure was taken, for its table: the date (UTC), the
// CPU model and the count of CPUs.
std::string measured_on();
// Writes "value fraction-above" lines, sorted, for a tail plot.
void write_tail(const std::string& path, std::vector<double> values);

}  // namespace kit
