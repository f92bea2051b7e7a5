// boatd as a process, its messages, and its GPIO trace read back.
#include "boatd.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "board.h"

namespace kit {

// The host comes separately from the broker, so boatd can be given another name for it, or a list
// of them. extra lands right after the [broker] keys, so its lines still belong to that section
// until it opens one of its own. An empty username leaves out the password too. Mode 0600 is there
// because the file may hold a password.
void write_settings(const std::string& dir, const Broker& broker, const std::string& host, const std::string& extra) {
  std::string text = "[broker]\nhost = " + host + "\nport = " + std::to_string(broker.port) + "\n";
  if (!broker.username.empty()) text += "username = " + broker.username + "\npassword = " + broker.password + "\n";
  write_file(dir + "/boatd.conf", text + extra, 0600);
}

// Returns as soon as the process is spawned, without waiting for a connection: follow with
// wait_connected or wait_commands_taken before relying on boatd. The program's prefix goes ahead
// of its path in argv, so a wrapper command can run it.
Boatd start_boatd(const Program& program, const std::string& dir, const std::vector<std::string>& env,
                  const std::vector<std::string>& args) {
  Boatd boatd;
  boatd.dir = dir;
  boatd.out_path = dir + "/stdout";
  boatd.err_path = dir + "/stderr";
  boatd.trace_path = dir + "/trace";
  std::vector<std::string> entries{"GPIO_SIM_TRACE=" + boatd.trace_path};
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<std::string> argv = program.prefix;
  argv.push_back(program.path);
  argv.insert(argv.end(), args.begin(), args.end());
  boatd.pid = spawn(argv, dir, environment_with(entries), boatd.out_path, boatd.err_path);
  return boatd;
}

// Gives -1 when there is no process to stop. Clearing pid afterwards makes a second call harmless:
// a reaped pid may be reused by the system, and a signal to it would hit a stranger.
int stop_boatd(Boatd& boatd, int sig, std::chrono::milliseconds timeout) {
  if (boatd.pid <= 0) return -1;
  int status = stop_process(boatd.pid, sig, timeout);
  boatd.pid = -1;
  return status;
}

bool running(const Boatd& boatd) {
  // Left for stop_boatd to reap.
  return boatd.pid > 0 && !exited(boatd.pid);
}

// The wait also ends when boatd exits, so a failed start does not use up the whole timeout. That
// is why the result is the flag and not the end of the wait.
bool wait_connected(const Boatd& boatd, std::chrono::milliseconds timeout) {
  bool connected = false;
  wait_for(
      [&] {
        // Output is looked at before the exit check, so a boatd that connected and then exited
        // still counts as connected.
        connected = boatd.out().find("Connected to broker\n") != std::string::npos;
        return connected || exited(boatd.pid);
      },
      timeout);
  return connected;
}

// What boatd prints on handling the probe; wait_commands_taken looks for it and after_probe cuts
// at it, so both depend on its exact text.
const char* const kProbeLine = "message_type: 9\n";
const char* const kConnectingLine = "boatd: connecting to broker ";

bool wait_commands_taken(const Boatd& boatd, Client& publisher, const std::string& topic,
                         std::chrono::milliseconds timeout) {
  bool taken = false;
  wait_for(
      [&] {
        // Published anew in each round, because a probe that arrives within the quiet period is
        // dropped and would never be answered.
        publisher.publish(kProbe, topic);
        // Without a network thread of its own, the client moves its traffic only when serviced
        // here.
        if (!publisher.has_network_thread()) publisher.service();
        taken = boatd.out().find(kProbeLine) != std::string::npos;
        return taken || exited(boatd.pid);
      },
      timeout, 100ms);
  return taken;
}

namespace {

// The [broker] section of boatd's settings file: key to value.
std::map<std::string, std::string> broker_settings(const Boatd& boatd) {
  std::map<std::string, std::string> values;
  std::istringstream in(read_file(boatd.dir + "/boatd.conf"));
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      // For "[broker]" the bracket is found at 7, so 6 characters from index 1 give "broker".
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t equals = line.find('=');
    if (section != "broker" || equals == std::string::npos) continue;
    // A text of blanks only becomes empty: the first erase removes everything, and the second then
    // starts at npos + 1, which is 0.
    auto trim = [](std::string text) {
      text.erase(0, text.find_first_not_of(" \t"));
      text.erase(text.find_last_not_of(" \t\r") + 1);
      return text;
    };
    // The split is at the first equals sign, so a value such as a password may contain more of
    // them. A key given twice keeps its last value.
    values[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
  }
  return values;
}

// Sets the broker and client options for boatd's broker from its settings
// file; the topic of boatd's commands.
std::string probe_settings(const Boatd& boatd, Broker* broker, ClientOptions* options) {
  // A null broker means that the caller brings its own: the connection options then keep their
  // defaults, and only the topic is taken from the settings.
  auto settings = broker_settings(boatd);
  auto value = [&](const std::string& key, const std::string& otherwise = "") {
    auto found = settings.find(key);
    return found == settings.end() ? otherwise : found->second;
  };
  if (broker != nullptr) {
    broker->port = std::stoi(value("port", "1883"));
    broker->username = value("username");
    broker->password = value("password");
    options->host = value("host", "127.0.0.1");
    // A list of brokers: the one boatd connected to last, by its line.
    if (options->host.find(',') != std::string::npos) {
      std::string err = boatd.err();
      // Searched from the end, since boatd may have tried several brokers in turn and the latest
      // attempt is the one that counts.
      size_t line = err.rfind(kConnectingLine);
      if (line != std::string::npos) {
        size_t at = line + std::strlen(kConnectingLine);
        std::string label = err.substr(at, err.find('\n', at) - at);
        // The last colon separates the port, as an IPv6 host has colons itself: "[::1]:1883"
        // splits into "[::1]" and 1883, and the brackets are then stripped to leave "::1".
        size_t colon = label.rfind(':');
        options->host = label.substr(0, colon);
        if (options->host.size() > 1 && options->host.front() == '[')
          options->host = options->host.substr(1, options->host.size() - 2);
        broker->port = std::stoi(label.substr(colon + 1));
      }
    }
    options->cafile = value("cafile");
    options->capath = value("capath");
    options->certfile = value("certfile");
    options->keyfile = value("keyfile");
  }
  options->topics = {};
  return value("topic", command_topic());
}

// Connected within timeout, then taking commands within as long again: the
// quiet period runs from boatd's start, which came before its connect.
bool probe_through(const Boatd& boatd, const Broker* via, std::chrono::milliseconds timeout) {
  // Must come before probe_settings: with a list of brokers, that reads the chosen one from the
  // line boatd writes when connecting.
  if (!wait_connected(boatd, timeout)) return false;
  Broker broker;
  ClientOptions options;
  std::string topic = probe_settings(boatd, via == nullptr ? &broker : nullptr, &options);
  Client publisher(via == nullptr ? broker : *via, options);
  return wait_commands_taken(boatd, publisher, topic, timeout);
}

}  // namespace

bool wait_commands_taken(const Boatd& boatd, std::chrono::milliseconds timeout) {
  return probe_through(boatd, nullptr, timeout);
}

bool wait_commands_taken(const Boatd& boatd, const Broker& via, std::chrono::milliseconds timeout) {
  return probe_through(boatd, &via, timeout);
}

// Drops everything up to and including the first probe line, so that a test sees only what its own
// commands caused. Output without a probe line comes back whole.
std::string after_probe(const std::string& out) {
  size_t at = out.find(kProbeLine);
  return at == std::string::npos ? out : out.substr(at + std::strlen(kProbeLine));
}

// Mode 1, val 50 and seq 7 give
// {"head":{"message_type":3,"seq":7},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":50}]}}}.
// Without a seq the member is absent, not null.
std::string motor_command(int mode, int val, std::optional<int> seq) {
  std::string head = R"({"message_type":3)" + (seq ? R"(,"seq":)" + std::to_string(*seq) : std::string()) + "}";
  return R"({"head":)" + head + R"(,"body":{"pwm_ctrl_req":{"data":[{"mode":)" + std::to_string(mode) + R"(,"val":)" +
         std::to_string(val) + "}]}}}";
}

std::string pin_command(int pin, int val) {
  return R"({"head":{"message_type":4},"body":{"pin_ctrl_req":{"data":[{"pin":)" + std::to_string(pin) + R"(,"val":)" +
         std::to_string(val) + "}]}}}";
}

// Modes 1 and 3 belong to the left motor, any other to the right. The text has to match boatd's
// output to the character, line end included.
std::string driven_line(int mode, int val) {
  bool left = mode == 1 || mode == 3;
  return left ? "gLeftPwmPin pin:" + std::to_string(kLeftPwmPin) + " ,gLeftPwm:" + std::to_string(val) + "\n"
              : "gRightPwmPin pin:" + std::to_string(kRightPwmPin) + " ,gRightPwm:" + std::to_string(val) + "\n";
}

// The checksum is the XOR of the bytes between "$" and "*", so body is passed without either: "AB"
// gives 0x41 ^ 0x42 = 0x03 and "$AB*03". lower_case affects only the hex digits of the checksum.
std::string nmea_sentence(const std::string& body, bool lower_case) {
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  char tail[8];
  std::snprintf(tail, sizeof tail, lower_case ? "*%02x\r\n" : "*%02X\r\n", sum);
  return "$" + body + tail;
}

std::string good_fix_sentences(double latitude, double longitude) {
  // NMEA writes degrees and minutes run together: 48.5 with two degree digits becomes
  // "4830.00000", and -122.25 with three becomes "12215.00000". The sign is dropped here because
  // the hemisphere letter carries it.
  auto field = [](double degrees, int degree_digits) {
    double whole = std::floor(std::fabs(degrees));
    char text[32];
    std::snprintf(text, sizeof text, "%0*d%08.5f", degree_digits, static_cast<int>(whole),
                  (std::fabs(degrees) - whole) * 60);
    return std::string(text);
  };
  // The clock is read once, so both sentences and the date describe the same instant, even across
  // a second or midnight.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char time[16], date[8];
  std::strftime(time, sizeof time, "%H%M%S", &utc);
  std::strftime(date, sizeof date, "%d%m%y", &utc);
  char hundredths[8];
  std::snprintf(hundredths, sizeof hundredths, "%02d", static_cast<int>(now.tv_nsec / 10'000'000 % 100));
  const std::string when = std::string(time) + "." + hundredths;
  const std::string where = field(latitude, 2) + "," + (latitude < 0 ? "S" : "N") + "," + field(longitude, 3) + "," +
                            (longitude < 0 ? "W" : "E");
  return nmea_sentence("GNGGA," + when + "," + where + ",1,12,0.8,10.0,M,40.0,M,,") +
         nmea_sentence("GNRMC," + when + ",A," + where + ",0.0,," + date + ",,,A");
}

// members is raw JSON text without its outer braces, and no stamp is added, so a test can leave
// out or forge the id and the sent time.
std::string bare_pilot_request(const std::string& members) {
  return R"({"head":{"message_type":5},"body":{"pilot_req":{)" + members + "}}}";
}

std::string request_stamp(const std::string& id, int64_t sent_ms) {
  return R"("id":")" + id + R"(","sent":)" + std::to_string(sent_ms);
}

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string pilot_request(const std::string& members) {
  // Shared by all callers in the process and atomic, so no two requests get the same id, even from
  // different threads. members must not be empty, since a comma follows it.
  static std::atomic<int> count{0};
  return bare_pilot_request(members + "," + request_stamp("kit-" + std::to_string(++count), unix_ms()));
}

// A line reads as time, operation, then integers: "1200 pwmWrite 1 50" gives ns 1200 and args {1,
// 50}. Lines without a time and an operation are skipped, and arguments end at the first that is
// not an integer.
std::vector<TraceLine> parse_trace(const std::string& text) {
  std::vector<TraceLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    TraceLine entry;
    if (!(fields >> entry.ns >> entry.operation)) continue;
    for (long long arg = 0; fields >> arg;) entry.args.push_back(arg);
    lines.push_back(std::move(entry));
  }
  return lines;
}

std::vector<PwmWrite> pwm_writes_of(const std::vector<TraceLine>& trace, int pin) {
  std::vector<PwmWrite> writes;
  for (const auto& line : trace)
    if (line.operation == "pwmWrite" && line.args.size() == 2 && line.args[0] == pin)
      writes.push_back({line.ns, line.args[1]});
  return writes;
}

std::vector<PwmWrite> pwm_writes_of(const Boatd& boatd, int pin) {
  return pwm_writes_of(parse_trace(boatd.trace()), pin);
}

std::vector<long long> values_of(const std::vector<PwmWrite>& writes) {
  std::vector<long long> values;
  for (const auto& write : writes) values.push_back(write.value);
  return values;
}

// A binary search, so writes must be in time order. A write exactly at ns counts: with writes at
// 10, 20 and 30, ns 20 gives index 1. When none is left the result is writes.size(), which callers
// must check before indexing.
size_t first_write_after(const std::vector<PwmWrite>& writes, int64_t ns) {
  return static_cast<size_t>(
      std::lower_bound(writes.begin(), writes.end(), ns, [](const PwmWrite& w, int64_t t) { return w.ns < t; }) -
      writes.begin());
}

// Both ends of the span from ns to limit_ns are included.
std::optional<size_t> first_write_of(const std::vector<PwmWrite>& writes, int64_t ns, long long value,
                                     int64_t limit_ns) {
  for (size_t i = first_write_after(writes, ns); i < writes.size() && writes[i].ns <= limit_ns; ++i)
    if (writes[i].value == value) return i;
  return std::nullopt;
}

bool is_one_window(long long ticks) {
  return ticks >= kDriveWindowTicks - kWindowRaceTicks && ticks <= kDriveWindowTicks + kWindowRaceTicks;
}

// The motor must have ended at 0 and have held value for about one window of ticks, within
// kWindowRaceTicks either way. Writes of other values are not looked at.
bool one_window(const std::vector<long long>& writes, long long value) {
  return !writes.empty() && writes.back() == 0 && is_one_window(std::count(writes.begin(), writes.end(), value));
}

DriveAfterCommand drive_after_last_command(const std::vector<TraceLine>& trace, int direction_pin, int direction_level,
                                           int pwm_pin) {
  DriveAfterCommand drive;
  // The trace's size stands for "no such command". Later matches overwrite earlier ones, so a
  // repeated command is measured from its last direction write.
  size_t last = trace.size();
  for (size_t i = 0; i < trace.size(); ++i)
    if (trace[i].operation == "digitalWrite" && trace[i].args == std::vector<long long>{direction_pin, direction_level})
      last = i;
  if (last == trace.size()) return drive;
  drive.found = true;
  drive.command_ns = trace[last].ns;
  std::vector<TraceLine> after(trace.begin() + static_cast<long>(last) + 1, trace.end());
  std::vector<PwmWrite> writes = pwm_writes_of(after, pwm_pin);
  // An idle motor's ticks between the direction writes and the counter reset
  // write 0 before the window, one for each millisecond the command's thread
  // was kept from running: the window begins at its first level.
  size_t i = 0;
  while (i < writes.size() && writes[i].value == 0) ++i;
  // Levels 0, 0, 50, 50, 0, 0 skip two, count two driven ticks and take zero_ns from the fifth.
  // Another 50 after that would clear only_zero_after without adding to driven_ticks.
  for (; i < writes.size(); ++i) {
    if (!drive.zero_written && writes[i].value != 0) {
      ++drive.driven_ticks;
    } else if (!drive.zero_written) {
      drive.zero_written = true;
      drive.zero_ns = writes[i].ns;
    } else if (writes[i].value != 0) {
      drive.only_zero_after = false;
    }
  }
  return drive;
}

}  // namespace kit
