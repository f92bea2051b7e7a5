// Whether a pilot request may be carried out: its id and the time it was
// sent, against the boat's clocks and the ids already taken. Pure: values in,
// a verdict out, no I/O, no globals; the caller keeps the memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// A request sent longer ago than this, by the boat's UTC, is refused: a link
// that held it back (a broker, a bridge resending its retained messages)
// must not start the boat on an old wish. One sent further ahead than the
// other bound comes from a sender whose clock is wrong.
constexpr int64_t kRequestMaxAgeMs = 20'000;
constexpr int64_t kRequestMaxAheadMs = 5'000;
// An id is remembered this long (monotonic) after it was taken: by then any
// copy of it is older than kRequestMaxAgeMs, plus a second of margin for the
// receiver's time, which comes a moment after the fix it dates.
constexpr int64_t kRequestMemoryMs = kRequestMaxAgeMs + kRequestMaxAheadMs + 1'000;
// Ids taken within kRequestMemoryMs that fit. When it is full, a request is
// refused, never an id forgotten early: a person sends a few a minute, and
// stop, which needs no id, is always taken.
constexpr size_t kRequestsRemembered = 256;
// An id: 1 to this many printable ASCII characters, no blank (a UUID fits).
constexpr size_t kRequestIdMaxChars = 40;
// A sent time: Unix time in ms, after 2001 and before 2286 (13 digits).
constexpr double kRequestSentMinMs = 1e12;
constexpr double kRequestSentMaxMs = 1e13;

// The boat's clocks when a request comes.
struct BoatClocks {
  // The receiver's UTC: the latest fix with a date, its time plus its age.
  bool has_receiver = false;
  int64_t receiver_ms = 0;
  // The system clock, and whether the kernel says it is synchronised (NTP):
  // a board without a real-time clock boots with a wrong date.
  bool system_synchronised = false;
  int64_t system_ms = 0;
  int64_t monotonic_ms = 0;
};

// The clock a request is checked against: the receiver's UTC when there is
// one, else the system clock when synchronised, else none.
enum class BoatClock { kNone, kReceiver, kSystem };

// The ids taken, each with when (monotonic) and its sent time.
struct RequestMemory {
  struct Entry {
    std::string id;
    int64_t sent_ms = 0;
    int64_t taken_ms = 0;
  };
  std::array<Entry, kRequestsRemembered> entries;
  size_t count = 0;
};

enum class RequestVerdict {
  kTake,     // carry it out; its id is remembered
  kNoId,     // no id, or not a short text
  kNoSent,   // no sent time, or not Unix time in ms
  kNoClock,  // nothing to check its age against
  kStale,    // sent longer ago than kRequestMaxAgeMs
  kAhead,    // sent further ahead than kRequestMaxAheadMs
  kRepeat,   // its id was taken within kRequestMemoryMs
  kFull,     // kRequestsRemembered ids taken within kRequestMemoryMs
};

struct RequestCheck {
  RequestVerdict verdict = RequestVerdict::kNoId;
  BoatClock clock = BoatClock::kNone;
  int64_t age_ms = 0;  // by that clock; negative when sent ahead of it
};

// The check of one request: id null when absent or not a text, sent null when
// absent or not a number. Forgets the ids whose time is over, and on kTake
// remembers this one.
RequestCheck request_check(RequestMemory* memory, const char* id, const double* sent_ms, const BoatClocks& clocks);
// The one console line for a verdict other than kTake, ending in a line feed;
// id as the request gave it (printed only when it passed the check of its form).
std::string request_check_line(const RequestCheck& check, const char* id);

// Unix time in ms from an ISO 8601 UTC text as a fix carries it
// ("2026-12-24T01:37:51.00Z"); false when it is not one.
bool utc_ms_from_iso(const std::string& text, int64_t* ms);
