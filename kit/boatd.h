// boatd as a process in a scratch directory of its own, the messages it
// takes, and what the GPIO stand-in's trace says it did: its PWM writes and
// its drive windows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"
#include "client.h"
#include "process.h"

namespace kit {

// boatd run with dir as its working directory, where it finds boatd.conf and
// the GNSS device link "gnss" (built with those relative paths).
struct Boatd {
  std::string dir;
  pid_t pid = -1;
  std::string out_path, err_path, trace_path;
  std::string out() const { return read_file(out_path); }
  std::string err() const { return read_file(err_path); }
  std::string trace() const { return read_file(trace_path); }
};

// Writes dir/boatd.conf for the broker at host, mode 0600; extra: more lines for [broker].
void write_settings(const std::string& dir, const Broker& broker, const std::string& host = "127.0.0.1",
                    const std::string& extra = "");
// The boatd program to start: its path, and words run in front of it (an
// emulator, chrt, ip netns exec), each of which execs the next.
struct Program {
  std::string path;
  std::vector<std::string> prefix{};
};
// Starts the program in dir with the GPIO stand-in's trace in dir/trace.
// env: "NAME=value" entries set on top ("GPIO_SIM_TRACE=" for no trace);
// args: command-line arguments, which boatd ignores.
Boatd start_boatd(const Program& program, const std::string& dir, const std::vector<std::string>& env = {},
                  const std::vector<std::string>& args = {});
// Sends sig (if not 0) and waits up to timeout; the exit status, 128+signal
// when killed by one, or -1 when it did not end (it is then killed).
int stop_boatd(Boatd& boatd, int sig, std::chrono::milliseconds timeout = 20s);
bool running(const Boatd& boatd);
// With a list of brokers boatd names each before it connects, on standard
// error: this, then HOST:PORT ([IPV6]:PORT) and a line feed.
extern const char* const kConnectingLine;
// Waits until boatd says it is connected, or ends; true when it connected.
bool wait_connected(const Boatd& boatd, std::chrono::milliseconds timeout = 20s);

// The probe (kProbe, client.h) shows boatd takes commands: once boatd's quiet
// period after its start is over it prints only kProbeLine for it; while the
// period lasts, the stale message's text ("正在处理过期消息") instead.
extern const char* const kProbeLine;
// Publishes the probe on topic (the client's own when empty) every 100 ms
// until boatd prints kProbeLine; false on timeout or when boatd ends.
bool wait_commands_taken(const Boatd& boatd, Client& publisher, const std::string& topic = "",
                         std::chrono::milliseconds timeout = 20s);
// The same with a client of its own, made from boatd's settings file (host,
// port, user, password, topic, TLS files; with a list of brokers the one
// boatd named last, kConnectingLine), once boatd says it is connected
// (within timeout; the probe then has as long again).
bool wait_commands_taken(const Boatd& boatd, std::chrono::milliseconds timeout = 20s);
// The same through another listener of boatd's broker (a test that counts
// the connections on boatd's own), on the topic of boatd's settings.
bool wait_commands_taken(const Boatd& boatd, const Broker& via, std::chrono::milliseconds timeout = 20s);
// The console from the probe's line that ended the wait on, for a test that
// counts texts the probes also print ("正在处理过期消息", "message_type: ").
std::string after_probe(const std::string& out);

// A motor command with one element, and a pin command; seq, when given, goes into the head.
std::string motor_command(int mode, int val, std::optional<int> seq = std::nullopt);
std::string pin_command(int pin, int val);
// The console line boatd prints for a motor command of mode (1 to 4) and val.
std::string driven_line(int mode, int val);
// A sentence with its checksum (XOR of the characters between "$" and "*",
// two hex digits, upper case unless lower_case) and its CR LF.
std::string nmea_sentence(const std::string& body, bool lower_case = false);
// A good fix at a point as a receiver reports it now, by this machine's
// clock: its GGA (GPS, 12 satellites, HDOP 0.8), then its RMC with the date,
// so the pilot takes it and checks a request's age by it.
std::string good_fix_sentences(double latitude, double longitude);

// Pilot requests (message type 5): one with exactly these members, the
// members that make one decidable (an id, and when it was sent in Unix ms),
// and one as the page sends it, with an id of its own and sent now.
std::string bare_pilot_request(const std::string& members);
std::string request_stamp(const std::string& id, int64_t sent_ms);
int64_t unix_ms();
std::string pilot_request(const std::string& members);

// One line of the GPIO stand-in's trace: "<CLOCK_MONOTONIC ns> <operation> <args>".
struct TraceLine {
  long long ns = 0;
  std::string operation;
  std::vector<long long> args;
};
std::vector<TraceLine> parse_trace(const std::string& text);
struct PwmWrite {
  int64_t ns;
  long long value;
};
// The pwmWrite calls on pin, in order.
std::vector<PwmWrite> pwm_writes_of(const std::vector<TraceLine>& trace, int pin);
// The same from boatd's trace file as it is now.
std::vector<PwmWrite> pwm_writes_of(const Boatd& boatd, int pin);
std::vector<long long> values_of(const std::vector<PwmWrite>& writes);
// First write at or after ns; first write of value at or after ns, looking no further than limit_ns.
size_t first_write_after(const std::vector<PwmWrite>& writes, int64_t ns);
std::optional<size_t> first_write_of(const std::vector<PwmWrite>& writes, int64_t ns, long long value,
                                     int64_t limit_ns);

// A drive window, read from the trace: the board's kDriveWindowTicks ticks, one either
// way. The handler resets the motor's counter and then stores its level, a
// worker's tick may fall anywhere among those writes: before the reset it
// still writes the running level (one tick more after the command's
// direction writes), between the reset and the store it writes the old level
// (one tick fewer of the new one).
constexpr int kWindowRaceTicks = 1;
bool is_one_window(long long ticks);
// True once writes hold one window of value and end at 0.
bool one_window(const std::vector<long long>& writes, long long value);

// The PWM pin after a command, found by its last direction write (of
// direction_level to direction_pin): ticks driven, when the first 0 after
// them was written, then whether only 0 followed.
struct DriveAfterCommand {
  bool found = false;
  int driven_ticks = 0;
  long long command_ns = 0, zero_ns = 0;
  bool zero_written = false;
  bool only_zero_after = true;
};
DriveAfterCommand drive_after_last_command(const std::vector<TraceLine>& trace, int direction_pin, int direction_level,
                                           int pwm_pin);

}  // namespace kit
