// The check of a pilot request's id and sent time against the boat's clocks,
// and the bounded memory of the ids taken.
#include "request_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Runs request_check with made-up clocks and a RequestMemory that each test owns, then checks the
// log line made from its result and the parser that turns a receiver's ISO time into UTC
// milliseconds. A request's age is judged in UTC, while the memory of ids also follows a monotonic
// time, so the tests pass the two separately and can move them apart. Order matters wherever a
// memory is shared: a request taken by one check decides the verdict of the next. This constant is
// the common "now", small enough for a double to hold exactly.
constexpr int64_t kNow = 1'798'076'271'000;  // 2026-12-24T01:37:51Z
// The LL keeps the product, 31,536,000,000 ms, from overflowing a 32-bit int.
constexpr int64_t kYear = 365LL * 86'400'000;

BoatClocks receiver_at(int64_t utc_ms, int64_t monotonic_ms = 0) {
  BoatClocks clocks;
  clocks.has_receiver = true;
  clocks.receiver_ms = utc_ms;
  clocks.monotonic_ms = monotonic_ms;
  return clocks;
}

// Leaves the receiver's fields at their defaults, so the system clock is the only candidate and
// the flag decides whether it counts.
BoatClocks system_at(int64_t utc_ms, bool synchronised, int64_t monotonic_ms = 0) {
  BoatClocks clocks;
  clocks.system_ms = utc_ms;
  clocks.system_synchronised = synchronised;
  clocks.monotonic_ms = monotonic_ms;
  return clocks;
}

// For tests that need only the verdict. It passes the address of its own copy of sent, so the sent
// time is never missing here; a test of a missing one has to call request_check itself.
RequestVerdict check(RequestMemory& memory, const char* id, double sent, const BoatClocks& clocks) {
  return request_check(&memory, id, &sent, clocks).verdict;
}

TEST(RequestCheck, TakesAFreshRequestWithAnIdByTheBoatsClock) {
  // The receiver's UTC, and a system clock that booted a year behind with
  // no NTP: the receiver decides. Without a receiver, only a synchronised
  // system clock counts.
  BoatClocks booted_wrong = receiver_at(kNow);
  // Judged by this clock, a request sent at kNow would be a year ahead; the row expects it taken,
  // which only the receiver's time allows.
  booted_wrong.system_ms = kNow - kYear;
  BoatClocks both_right = receiver_at(kNow);
  both_right.system_ms = kNow;
  both_right.system_synchronised = true;
  // The reverse trap: by the receiver a request sent at kNow is 1 ms too old, by the synchronised
  // system clock it is fresh. Expecting kStale proves that the system clock is no second chance.
  BoatClocks receiver_stale_by = receiver_at(kNow + kRequestMaxAgeMs + 1);
  receiver_stale_by.system_ms = kNow;
  receiver_stale_by.system_synchronised = true;
  // Named strings, because the table keeps only their c_str() pointers and they must outlive the
  // loop.
  const std::string longest(kRequestIdMaxChars, 'a');
  const std::string too_long(kRequestIdMaxChars + 1, 'a');
  const struct {
    const char* what;
    const char* id;
    bool has_sent;
    // In UTC milliseconds. The row in seconds gives 1,798,076,271, which read as milliseconds is
    // about 21 days after 1970; it is expected to count as no sent time rather than as a very old
    // one.
    double sent;
    BoatClocks clocks;
    RequestVerdict verdict;
    // The clock is expected even where the id or the sent time is refused, so the result must name
    // it for those verdicts too.
    BoatClock clock;
  } cases[] = {
      {"fresh by the receiver", "a1", true, kNow - 1500, receiver_at(kNow), RequestVerdict::kTake,
       BoatClock::kReceiver},
      {"a system clock booted wrong", "a1", true, kNow, booted_wrong, RequestVerdict::kTake, BoatClock::kReceiver},
      {"both, the receiver first", "a1", true, kNow, receiver_stale_by, RequestVerdict::kStale, BoatClock::kReceiver},
      {"both right", "a1", true, kNow, both_right, RequestVerdict::kTake, BoatClock::kReceiver},
      {"a synchronised system clock", "a1", true, kNow, system_at(kNow, true), RequestVerdict::kTake,
       BoatClock::kSystem},
      {"a system clock not synchronised", "a1", true, kNow, system_at(kNow, false), RequestVerdict::kNoClock,
       BoatClock::kNone},
      {"at the age bound", "a1", true, kNow - kRequestMaxAgeMs, receiver_at(kNow), RequestVerdict::kTake,
       BoatClock::kReceiver},
      {"past it", "a1", true, kNow - kRequestMaxAgeMs - 1, receiver_at(kNow), RequestVerdict::kStale,
       BoatClock::kReceiver},
      {"a day old", "a1", true, kNow - 86'400'000, system_at(kNow, true), RequestVerdict::kStale, BoatClock::kSystem},
      {"at the ahead bound", "a1", true, kNow + kRequestMaxAheadMs, receiver_at(kNow), RequestVerdict::kTake,
       BoatClock::kReceiver},
      {"past it", "a1", true, kNow + kRequestMaxAheadMs + 1, receiver_at(kNow), RequestVerdict::kAhead,
       BoatClock::kReceiver},
      {"no id", nullptr, true, kNow, receiver_at(kNow), RequestVerdict::kNoId, BoatClock::kReceiver},
      {"an empty id", "", true, kNow, receiver_at(kNow), RequestVerdict::kNoId, BoatClock::kReceiver},
      {"an id with a blank", "a 1", true, kNow, receiver_at(kNow), RequestVerdict::kNoId, BoatClock::kReceiver},
      {"an id with a line feed", "a\n1", true, kNow, receiver_at(kNow), RequestVerdict::kNoId, BoatClock::kReceiver},
      {"the longest id", longest.c_str(), true, kNow, receiver_at(kNow), RequestVerdict::kTake, BoatClock::kReceiver},
      {"too long an id", too_long.c_str(), true, kNow, receiver_at(kNow), RequestVerdict::kNoId, BoatClock::kReceiver},
      {"no sent", "a1", false, 0, receiver_at(kNow), RequestVerdict::kNoSent, BoatClock::kReceiver},
      {"sent in seconds", "a1", true, kNow / 1000.0, receiver_at(kNow), RequestVerdict::kNoSent, BoatClock::kReceiver},
      {"sent infinite", "a1", true, std::numeric_limits<double>::infinity(), receiver_at(kNow), RequestVerdict::kNoSent,
       BoatClock::kReceiver},
      {"sent not a number", "a1", true, std::nan(""), receiver_at(kNow), RequestVerdict::kNoSent, BoatClock::kReceiver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each row: most rows use the id a1, and in a shared memory the second one taken
    // would come out as kRepeat.
    RequestMemory memory;
    RequestCheck result = request_check(&memory, c.id, c.has_sent ? &c.sent : nullptr, c.clocks);
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(result.clock, c.clock);
    EXPECT_EQ(memory.count, c.verdict == RequestVerdict::kTake ? 1u : 0u) << "only a request taken is remembered";
  }
}

TEST(RequestCheck, AnIdIsTakenOnceWhileACopyCouldStillBeFresh) {
  RequestMemory memory;
  ASSERT_EQ(check(memory, "goto-1", kNow, receiver_at(kNow, 0)), RequestVerdict::kTake);
  // A copy (a bridge resending a retained message), at once and at the
  // last moment a copy is fresh: dropped; a new id goes.
  EXPECT_EQ(check(memory, "goto-1", kNow, receiver_at(kNow, 0)), RequestVerdict::kRepeat);
  // The age is exactly kRequestMaxAgeMs, which still counts as fresh, so only the remembered id
  // stops this copy.
  EXPECT_EQ(check(memory, "goto-1", kNow, receiver_at(kNow + kRequestMaxAgeMs, kRequestMaxAgeMs)),
            RequestVerdict::kRepeat);
  EXPECT_EQ(check(memory, "goto-2", kNow + 1000, receiver_at(kNow + 1000, 1000)), RequestVerdict::kTake);
  // Its id again with a later sent time is a copy all the same.
  EXPECT_EQ(check(memory, "goto-1", kNow + 2000, receiver_at(kNow + 2000, 2000)), RequestVerdict::kRepeat);
  // Once its time is over, any copy is stale by its own sent time.
  EXPECT_EQ(check(memory, "goto-1", kNow, receiver_at(kNow + kRequestMemoryMs, kRequestMemoryMs)),
            RequestVerdict::kStale);
  // The stale check just made did the forgetting: goto-1 was taken at monotonic 0 and its time is
  // exactly over, while goto-2, taken at 1000, has 1 s left. Ids are thus cleared even by a call
  // that refuses its request.
  EXPECT_EQ(memory.count, 1u) << "goto-1 forgotten, goto-2 not yet";

  // A UTC that steps back (a synchronised system clock 30 s ahead, then the
  // receiver's) keeps an id past the monotonic time while a copy would be fresh.
  RequestMemory stepped;
  ASSERT_EQ(check(stepped, "hold-1", kNow, system_at(kNow, true, 0)), RequestVerdict::kTake);
  // One second past the memory's monotonic time, yet by the receiver the copy's age is only
  // kRequestMemoryMs less 29 s. Forgetting by monotonic time alone would let it be carried out
  // twice.
  const int64_t later = kRequestMemoryMs + 1000;
  EXPECT_EQ(check(stepped, "hold-1", kNow, receiver_at(kNow - 30'000 + later, later)), RequestVerdict::kRepeat);
}

TEST(RequestCheck, AFullMemoryRefusesUntilItsIdsAreOver) {
  RequestMemory memory;
  // All are taken at monotonic 0, so none is over at 1 and all are over together at
  // kRequestMemoryMs.
  for (size_t i = 0; i < kRequestsRemembered; ++i)
    ASSERT_EQ(check(memory, ("flood-" + std::to_string(i)).c_str(), kNow, receiver_at(kNow, 0)), RequestVerdict::kTake)
        << i;
  // A new id is refused, never an old one forgotten early: it could come again.
  EXPECT_EQ(check(memory, "new", kNow, receiver_at(kNow, 1)), RequestVerdict::kFull);
  // A known id is still named a repeat when the memory is full, so the search for it has to come
  // before the test for room.
  EXPECT_EQ(check(memory, "flood-0", kNow, receiver_at(kNow, 1)), RequestVerdict::kRepeat);
  EXPECT_EQ(memory.count, kRequestsRemembered);
  // Their time over, the memory is empty again and takes the next.
  const int64_t over = kRequestMemoryMs;
  // One call both clears the old ids and takes the new one, hence a count of 1. UTC moves on by
  // the same amount, so the request itself has age 0.
  EXPECT_EQ(check(memory, "new", kNow + over, receiver_at(kNow + over, over)), RequestVerdict::kTake);
  EXPECT_EQ(memory.count, 1u);
}

TEST(RequestCheckLine, NamesWhyInOneLine) {
  RequestMemory memory;
  // 42,000 ms before now is printed as 42.0 s. A refused request is not remembered, so the next
  // check can use the id x again without becoming a repeat.
  const double stale = kNow - 42'000;
  RequestCheck check = request_check(&memory, "x", &stale, receiver_at(kNow));
  EXPECT_EQ(request_check_line(check, "x"),
            "boatd: pilot request refused: sent 42.0 s ago by the receiver's UTC, more than 20 s\n");
  const double ahead = kNow + 7'500;
  check = request_check(&memory, "x", &ahead, system_at(kNow, true));
  EXPECT_EQ(request_check_line(check, "x"),
            "boatd: pilot request refused: sent 7.5 s ahead of the system clock, more than 5 s: is the sender's "
            "clock right?\n");
  const double fresh = kNow;
  // Has to be taken first: the same call below is then the repeat whose line is checked.
  ASSERT_EQ(request_check(&memory, "abc", &fresh, receiver_at(kNow)).verdict, RequestVerdict::kTake);
  check = request_check(&memory, "abc", &fresh, receiver_at(kNow));
  EXPECT_EQ(request_check_line(check, "abc"), "boatd: pilot request dropped: id abc was taken already\n");
  for (RequestVerdict verdict :
       {RequestVerdict::kNoId, RequestVerdict::kNoSent, RequestVerdict::kNoClock, RequestVerdict::kFull}) {
    // Built by hand with a null id, as a request without one would have, so these lines must be
    // made without reading the id.
    std::string line = request_check_line(RequestCheck{verdict, BoatClock::kNone, 0}, nullptr);
    EXPECT_EQ(line.rfind("boatd: pilot request refused: ", 0), 0u) << line;
    // The first line feed is also the last character, so the text is one whole line. An empty text
    // would pass this, as both sides wrap to npos, but fails the prefix check above.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// A fraction is read by its place, so .5 is 500 ms and .25 is 250 ms. The leap day is accepted for
// 2024 and refused for 2025, and the row of March 2000 counts on that century year having had one.
TEST(UtcMsFromIso, ReadsAFixTimeAndRefusesWhatIsNotOne) {
  const struct {
    const char* text;
    bool ok;
    int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2026-12-24T01:37:51.00Z", true, kNow},
      {"2026-12-24T01:37:51.25Z", true, kNow + 250},
      {"2026-12-24T01:37:51Z", true, kNow},
      {"2024-02-29T12:00:00.5Z", true, 1'709'208'000'500},
      {"2000-03-01T00:00:00.000Z", true, 951'868'800'000},
      {"2025-02-29T12:00:00Z", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-12-24T24:00:00Z", false, 0},
      {"2026-12-24T01:37:51", false, 0},
      {"2026-12-24T01:37:51.Z", false, 0},
      {"2026-12-24T01:37:51ZZ", false, 0},
      {"2026-12-24 01:37:51Z", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1 so that the 1970 row, whose answer is 0, passes only if the parser really wrote
    // its result.
    int64_t ms = -1;
    EXPECT_EQ(utc_ms_from_iso(c.text, &ms), c.ok);
    // The 0 in the refused rows is a filler: what ms holds after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(ms, c.ms);
    }
  }
}

}  // namespace
