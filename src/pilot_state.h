// What the pilot keeps across a restart of boatd: home and the track, in a
// small JSON file. The text's encoding and decoding are pure; the file is
// read once at start and written atomically by a thread of its own, so a
// slow flash never holds a step of the pilot.
#pragma once

#include <cstddef>
#include <string>

#include "navigation.h"
#include "track.h"

constexpr int kPilotStateVersion = 1;
// A state file larger than this is refused unread: 500 points take about 20 kB.
constexpr size_t kPilotStateMaxBytes = 64 * 1024;
// The file is written at most this often while the track changes (flash wear).
constexpr double kPilotStateWritePeriodS = 5;

// The clocks when the state is written or read: the monotonic seconds the
// track's times are in, the wall clock, and the kernel's boot id. Within one
// boot the monotonic clock carries the track's ages across a restart; after
// a reboot the wall clock does, and a wall clock that went back (a board
// without a clock before its time is set) drops the track, never home.
struct StateClock {
  double mono_s = 0;
  double wall_s = 0;
  std::string boot_id;  // empty: unknown
};
// The clocks now, with mono_s given (the pilot's own clock).
StateClock state_clock(double mono_s);

struct PilotMemory {
  bool has_home = false;
  GeoPoint home;
  Track track;  // times in the monotonic seconds of the clock it was decoded with
};

// The state as the file holds it, at the clocks given:
// {"version":1,"boot":"...","mono_s":...,"wall_s":...,"home":[lat,lon] or null,
//  "track":[[lat,lon,age_s],...]}, the track oldest first, each point's age
// in seconds at the write.
std::string encode_pilot_state(const PilotMemory& memory, const StateClock& now);
// The state from a file's text, at the clocks now: the track's times in now's
// monotonic seconds, points older than kTrackSpanS dropped. Refuses (false,
// *why a short text without the file's content) anything but a whole valid
// state: larger than kPilotStateMaxBytes, not JSON, another version, a point
// not on earth, more than kTrackMaxPoints, an age not a number from 0 on, or
// points not oldest first.
bool decode_pilot_state(const std::string& text, const StateClock& now, PilotMemory* memory, std::string* why);

// Reading the file at start.
enum class StateLoad {
  kNoFile,   // none there: a first start
  kLoaded,   // *memory holds it
  kRefused,  // there but damaged, unreadable or too large: one line said so, nothing of it taken
};
// Reads and decodes path; prints one line for what it found (none when there
// is no file).
StateLoad load_pilot_state(const std::string& path, const StateClock& now, PilotMemory* memory);

// Writes text to path atomically: a temporary file beside it, fsync, rename
// over path, fsync of the directory. A crash leaves the old file or the new
// one, never a part. False with errno set when a step failed.
bool write_file_atomically(const std::string& path, const std::string& text);

// The writer thread: writes the latest text handed to it to path; a failure
// prints one line, and again only after a write succeeded. Start with an
// empty path: no writer. Stop writes what is pending, then ends the thread.
// start, submit and stop from any thread; start ends a writer already running.
void state_writer_start(const std::string& path);
void state_writer_submit(std::string text);
void state_writer_stop();
