// The pilot's state file: its text from a table of good and damaged ones,
// the track's times across a restart and a reboot, and the file itself.
#include "pilot_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The one home position used here. The load test expects it printed to six decimals, so changing
// it means changing that line too.
const GeoPoint kHome{53.5640, 10.0070};

// Leaving out boot means the same boot as the one that wrote the file, because the saved states
// are stamped with this default. Passing another id plays a reboot.
StateClock clock_at(double mono_s, double wall_s, const std::string& boot = "boot-a") {
  return StateClock{mono_s, wall_s, boot};
}

// Home and three points, the newest 10 s before the write at mono 1000.
PilotMemory sample() {
  PilotMemory memory;
  memory.has_home = true;
  memory.home = kHome;
  // At mono 1000 these times are ages of 900, 500 and 10 s, oldest first, the order the decoder
  // insists on.
  memory.track.points = {{{53.5641, 10.0071}, 100}, {{53.5650, 10.0072}, 500}, {{53.5660, 10.0073}, 990}};
  return memory;
}

// A file that cannot be opened reads as an empty string, so callers compare against text that is
// not empty.
std::string read_all(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A directory of its own for each test, removed with whatever is left in it when the test ends,
// also after a failed ASSERT.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pilot-state-XXXXXX").string();
    // mkdtemp fills in the X's in pattern's own buffer, so pattern holds the real name afterwards.
    // On failure path stays empty, which each test asserts against before using it.
    path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  // The error_code overload reports instead of throwing, as an exception leaving a destructor
  // would end the whole test run.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TEST(DecodePilotState, TheTrackKeepsItsAgesAcrossARestartAndAReboot) {
  // Encoded once and decoded under each clock below, so only the time of reading differs between
  // cases.
  const std::string text = encode_pilot_state(sample(), clock_at(1000, 5000));
  struct Case {
    const char* what;
    StateClock now;
    // After the reboot 60 s later the oldest point is 900 + 60 = 960 s old, so at mono 20 its time
    // is 20 - 960 = -940. Times before the new boot are negative, and that is valid.
    std::vector<double> t_s;  // the points' times in now's monotonic seconds
  } cases[] = {
      // The same boot: the monotonic clock goes on, the times are the same.
      {"restart 30 s later", clock_at(1030, 9999), {100, 500, 990}},
      // The first point passes the hour.
      {"restart an hour later", clock_at(100 + 3600 + 1, 0), {500, 990}},
      // Another boot: the monotonic clock starts again, the wall clock says how long ago.
      {"reboot 60 s later", clock_at(20, 5060, "boot-b"), {20 - 960, 20 - 560, 20 - 70}},
      {"reboot two hours later", clock_at(20, 5000 + 7200, "boot-b"), {}},
      // A wall clock not yet set after a reboot: the ages are unknown, the track goes.
      {"reboot, the wall clock behind", clock_at(20, 4000, "boot-b"), {}},
      {"boot id unknown now", clock_at(1030, 5030, ""), {100, 500, 990}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PilotMemory memory;
    std::string why;
    ASSERT_TRUE(decode_pilot_state(text, c.now, &memory, &why)) << why;
    EXPECT_TRUE(memory.has_home) << "home never ages";
    EXPECT_DOUBLE_EQ(memory.home.latitude, kHome.latitude);
    EXPECT_DOUBLE_EQ(memory.home.longitude, kHome.longitude);
    // Must be an ASSERT: the loop below indexes the decoded points by the expected count and would
    // read past the end if fewer came back.
    ASSERT_EQ(memory.track.points.size(), c.t_s.size());
    for (size_t i = 0; i < c.t_s.size(); ++i) {
      EXPECT_NEAR(memory.track.points[i].t_s, c.t_s[i], 1e-6) << i;
      // Holds for each kept point. An hour later, at mono 3701, the point from 100 is 3601 s old
      // and gone, while the one from 500 is 3201 s old and stays.
      EXPECT_LE(c.now.mono_s - memory.track.points[i].t_s, kTrackSpanS);
    }
    // back() on an empty track is undefined, and two cases expect no points. Where any survive,
    // the newest is still last.
    if (!c.t_s.empty()) {
      EXPECT_DOUBLE_EQ(memory.track.points.back().point.latitude, 53.5660);
    }
  }
  // A state with neither home nor track is valid too and must come back just as empty.
  PilotMemory none;
  std::string why;
  ASSERT_TRUE(decode_pilot_state(encode_pilot_state(PilotMemory{}, clock_at(1, 2)), clock_at(3, 4), &none, &why));
  EXPECT_FALSE(none.has_home);
  EXPECT_TRUE(none.track.points.empty());
}

TEST(DecodePilotState, RefusesAnythingButAWholeValidState) {
  // An opened object with valid clocks, left unclosed after its comma, so that each case using it
  // adds only the part under test.
  const std::string head = R"({"version":1,"boot":"boot-a","mono_s":1000,"wall_s":5000,)";
  std::string many = head + R"("home":null,"track":[)";
  // The <= makes one point more than the limit. Each point is valid by itself, leaving the count
  // as the reason to refuse.
  for (size_t i = 0; i <= kTrackMaxPoints; ++i) many += std::string(i ? "," : "") + "[53.5,10.0," + "1]";
  many += "]}";
  // Whole, valid JSON padded with trailing spaces, which JSON allows, so only its size can be the
  // reason.
  std::string big = head + R"("home":null,"track":[]})" + std::string(kPilotStateMaxBytes, ' ');
  struct Case {
    // A std::string and not a const char*, since one case carries a NUL byte in its middle that
    // would cut a C string short.
    std::string text;
    const char* why;
  } cases[] = {
      {"", "not a JSON object"},
      {head.substr(0, head.size() - 1), "not a JSON object"},  // cut short: a write torn
      {head + R"("home":null,"track":[]} {})", "not a JSON object"},
      {std::string(R"({"version":1})") + '\0' + "}", "a NUL byte"},
      {"[1,2]", "not a JSON object"},
      {R"({"version":2,"boot":"","mono_s":0,"wall_s":0,"home":null,"track":[]})", "not version 1"},
      {R"({"version":1,"mono_s":0,"wall_s":0,"home":null,"track":[]})", "no clocks"},
      {R"({"version":1,"boot":"","mono_s":"0","wall_s":0,"home":null,"track":[]})", "no clocks"},
      {head + R"("track":[]})", "home is not null nor a point on earth"},
      {head + R"("home":[91,10],"track":[]})", "home is not null nor a point on earth"},
      {head + R"("home":[53.5,1e999],"track":[]})", "home is not null nor a point on earth"},
      {head + R"("home":[53.5,"10"],"track":[]})", "home is not null nor a point on earth"},
      {head + R"("home":[53.5,10,3],"track":[]})", "home is not null nor a point on earth"},
      {head + R"("home":null})", "no track"},
      {head + R"("home":null,"track":{}})", "no track"},
      {head + R"("home":null,"track":[[53.5,10]]})", "a track point is not [latitude, longitude, age]"},
      {head + R"("home":null,"track":[[53.5,181,1]]})", "a track point is not [latitude, longitude, age]"},
      {head + R"("home":null,"track":[[53.5,10,-1]]})", "a track point is not [latitude, longitude, age]"},
      {head + R"("home":null,"track":[[53.5,10,1e999]]})", "a track point is not [latitude, longitude, age]"},
      {head + R"("home":null,"track":[[53.5,10,5],[53.6,10,6]]})", "track points not oldest first"},
      {many, "more than 500 track points"},
      {big, "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    // Starts filled, so that the three points still there at the end prove the decoder left its
    // output untouched.
    PilotMemory memory = sample();
    std::string why;
    EXPECT_FALSE(decode_pilot_state(c.text, clock_at(1000, 5000), &memory, &why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(memory.track.points.size(), 3u) << "nothing of a refused file is taken";
  }
}

TEST(LoadPilotState, NoFileIsAFirstStartAndADamagedOneIsRefusedWithOneLine) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/pilot.state";
  PilotMemory memory;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A missing file is not an error: neither stream gets a word, which sets it apart from a refused
  // one.
  EXPECT_EQ(load_pilot_state(path, clock_at(1000, 5000), &memory), StateLoad::kNoFile);
  EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");

  ASSERT_TRUE(write_file_atomically(path, encode_pilot_state(sample(), clock_at(1000, 5000))));
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_pilot_state(path, clock_at(1001, 5001), &memory), StateLoad::kLoaded);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "boatd: pilot state from " + path + ": home 53.564000,10.007000, 3 track points\n");

  struct Case {
    const char* what;
    // The oversized text is also no JSON, yet the size is the reason expected: it is judged before
    // the content is parsed.
    std::string text;
    std::string line;
  } cases[] = {
      {"torn", R"({"version":1,"boot":"boot-a",)", "not a JSON object"},
      {"oversized", std::string(kPilotStateMaxBytes + 10, '{'), "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomically(path, c.text));
    // Filled again before each load, so the empty memory checked below is the loader's doing.
    // Unlike the decoder, which keeps what was there, a refused load clears it.
    memory = sample();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_pilot_state(path, clock_at(1001, 5001), &memory), StateLoad::kRefused);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "boatd: pilot state file " + path + " refused: " + c.line + "; not used\n");
    EXPECT_FALSE(memory.has_home);
    EXPECT_TRUE(memory.track.points.empty());
  }
  testing::internal::CaptureStderr();
  // A path that exists but is a directory counts as refused, not as a first start.
  EXPECT_EQ(load_pilot_state(dir.path, clock_at(1001, 5001), &memory), StateLoad::kRefused);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "boatd: pilot state file " + dir.path + " refused: not a regular file; not used\n");
}

TEST(WriteFileAtomically, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/pilot.state";
  ASSERT_TRUE(write_file_atomically(path, "first\n"));
  ASSERT_TRUE(write_file_atomically(path, "second\n"));
  EXPECT_EQ(read_all(path), "second\n");
  // The temporary name is the target's plus .tmp; the link planted further down relies on the same
  // name.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the owner's alone";
  // A directory that is not there: the step's error, nothing left behind.
  errno = 0;
  // errno was zeroed just before, so the ENOENT checked next must come from this call and has to
  // survive its cleanup.
  EXPECT_FALSE(write_file_atomically(dir.path + "/gone/pilot.state", "x"));
  EXPECT_EQ(errno, ENOENT);
  // A temporary file that is a link is not followed.
  std::filesystem::create_symlink(dir.path + "/elsewhere", path + ".tmp");
  EXPECT_FALSE(write_file_atomically(path, "third\n"));
  // The link's target did not exist beforehand, so a write through the link would have created it.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/elsewhere"));
  EXPECT_EQ(read_all(path), "second\n") << "the old file stays whole";
}

TEST(StateWriter, WritesTheLatestTextAndWhatIsPendingAtItsStop) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/pilot.state";
  state_writer_start(path);
  // Texts may be overtaken by newer ones before they reach the disk; only the last, number 49, is
  // promised.
  for (int i = 0; i < 50; ++i) state_writer_submit("text " + std::to_string(i) + "\n");
  // Returns only once the pending text is written, which is why the file can be read straight
  // after without waiting.
  state_writer_stop();
  EXPECT_EQ(read_all(path), "text 49\n");
  state_writer_submit("after the stop\n");
  EXPECT_EQ(read_all(path), "text 49\n") << "a stopped writer takes nothing";

  // A write that fails says so, and the writer goes on.
  state_writer_start(dir.path + "/gone/pilot.state");
  testing::internal::CaptureStderr();
  state_writer_submit("x\n");
  // Stopping comes before the captured output is read: the failed attempt is over by then, and its
  // message cannot be missed.
  state_writer_stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "boatd: cannot write pilot state file " + dir.path + "/gone/pilot.state: No such file or directory\n");
}

}  // namespace
