// How long one command message holds boatd's network loop: on_message, in
// process, over motor commands of growing size, beside cJSON's parse of the
// same payload (which the handler cannot go below).
//   handler_bench [--quick] [--out DIR]
// Prints the figures; with --out, appends their rows to DIR/results.md and
// their keys to DIR/results.tsv, as boatd_bench writes them.
#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "commands.h"

namespace {

constexpr size_t kMebibyte = 1024 * 1024;

// A motor command of n elements, the two motors forward in turn.
std::string command_of(size_t n) {
  std::string text = R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[)";
  for (size_t i = 0; i < n; ++i)
    text += std::string(i == 0 ? "" : ",") + (i % 2 ? R"({"mode":2,"val":50})" : R"({"mode":1,"val":50})");
  return text + "]}}}";
}

// The fewest elements whose command is at least bytes long.
size_t elements_for(size_t bytes) {
  size_t per_element = command_of(2).size() - command_of(1).size();
  size_t n = (bytes - command_of(0).size()) / per_element;
  while (command_of(n).size() < bytes) ++n;
  return n;
}

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// Median wall time of runs calls of work, in ms.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double start = now_ms();
    work();
    times.push_back(now_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Figure {
  size_t elements = 0, bytes = 0;
  double handle_ms = 0, parse_ms = 0;
};

Figure measure(size_t elements, int runs) {
  std::string payload = command_of(elements);
  mosquitto_message message{};
  message.payload = payload.data();
  message.payloadlen = static_cast<int>(payload.size());
  Figure figure{elements, payload.size()};
  figure.handle_ms = median_ms(runs, [&] { on_message(nullptr, nullptr, &message); });
  figure.parse_ms = median_ms(runs, [&] { cJSON_Delete(cJSON_Parse(payload.c_str())); });
  return figure;
}

double us_per_element(const Figure& f) { return f.handle_ms * 1e3 / static_cast<double>(f.elements); }

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::fprintf(stderr, "usage: handler_bench [--quick] [--out DIR]\n");
      return 2;
    }
  }
  // The figures go where standard output went; the handler's console lines,
  // two per element, go to /dev/null.
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  if (report == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("handler_bench");
    return 1;
  }
  gStartMonotonic = monotonic_seconds() - 3600;  // long past the quiet period

  const int runs = quick ? 3 : 9;
  Figure small = measure(10'000, runs);
  Figure large = measure(100'000, runs);
  Figure mebibyte = measure(elements_for(kMebibyte), runs);
  double growth = us_per_element(large) / us_per_element(small);

  char row[3][512];
  std::snprintf(row[0], sizeof row[0],
                "| Command handling, per element: motor command of 10,000 elements (%zu kB) / 100,000 (%zu kB), "
                "median of %d | %.3f / %.3f µs | cJSON parse of the same payload: %.3f / %.3f µs | %.2f / %.2f |  |\n",
                small.bytes / 1000, large.bytes / 1000, runs, us_per_element(small), us_per_element(large),
                small.parse_ms * 1e3 / 10'000, large.parse_ms * 1e3 / 100'000, small.handle_ms / small.parse_ms,
                large.handle_ms / large.parse_ms);
  std::snprintf(row[1], sizeof row[1],
                "| Command handling: one 1 MiB motor command (%zu elements), network loop held | %.1f ms | cJSON "
                "parse of the same payload: %.1f ms | %.2f |  |\n",
                mebibyte.elements, mebibyte.handle_ms, mebibyte.parse_ms, mebibyte.handle_ms / mebibyte.parse_ms);
  std::snprintf(row[2], sizeof row[2],
                "| Command handling: time per element at 100,000 elements ÷ at 10,000 (1 when it grows with the "
                "size, 10 with its square) | %.2f |  |  |  |\n",
                growth);
  std::fprintf(report, "| **6. Command handling** (console to /dev/null) | | | | |\n%s%s%s", row[0], row[1], row[2]);
  std::fflush(report);

  if (!out.empty()) {
    std::ofstream md(out + "/results.md", std::ios::app);
    md << "| **6. Command handling** (console to /dev/null) | | | | |\n" << row[0] << row[1] << row[2];
    std::ofstream tsv(out + "/results.tsv", std::ios::app);
    auto key = [&](const char* name, double value) { tsv << name << '\t' << value << '\n'; };
    key("handling_10k_us_per_element", us_per_element(small));
    key("handling_100k_us_per_element", us_per_element(large));
    key("handling_growth_ratio", growth);
    key("handling_1mib_elements", static_cast<double>(mebibyte.elements));
    key("handling_1mib_ms", mebibyte.handle_ms);
    key("parse_1mib_ms", mebibyte.parse_ms);
    if (!md || !tsv) {
      std::fprintf(stderr, "handler_bench: cannot append to %s/results.md or results.tsv\n", out.c_str());
      return 1;
    }
  }
  return 0;
}
