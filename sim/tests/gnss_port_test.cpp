// The pseudo-terminal that stands in for the GNSS port.
#include "gnss_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// mkdtemp fills in the six X's in the array itself and returns a pointer to it; the returned
// string copies the path before the array goes out of scope.
std::string scratch() {
  char pattern[] = "/tmp/boatsim-port-XXXXXX";
  return mkdtemp(pattern);
}

// Opens the link as boatd opens its serial device, raw.
int open_as_boatd(const std::string& path) {
  // O_NONBLOCK makes a read with nothing waiting return at once, which read_some needs to keep its
  // deadline.
  int reader = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios attributes{};
  tcgetattr(reader, &attributes);
  // Outside raw mode the terminal layer may turn CR into LF on input, and the byte-for-byte
  // comparisons would fail.
  cfmakeraw(&attributes);
  tcsetattr(reader, TCSANOW, &attributes);
  return reader;
}

// Reads what arrives until want bytes are in or two seconds pass.
std::string read_some(int reader, size_t want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char bytes[256];
  // One read can take in more than want; the surplus is kept, so unexpected extra bytes show up in
  // the caller's comparison.
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(reader, bytes, sizeof bytes);
    if (n > 0) {
      got.append(bytes, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return got;
}

TEST(SimGnssPort, ReaderGetsWhatIsWrittenAndOnlyTheNewestAfterADiscard) {
  std::string dir = scratch();
  GnssPort port;
  std::string error;
  ASSERT_TRUE(open_gnss_port(port, dir + "/gnss", error)) << error;
  int reader = open_as_boatd(dir + "/gnss");
  ASSERT_GE(reader, 0);

  EXPECT_EQ(write_gnss(port, "$GNRMC,first\r\n"), 14u);
  EXPECT_EQ(read_some(reader, 14), "$GNRMC,first\r\n");

  write_gnss(port, "$GNRMC,stale\r\n");
  // The bytes reach the reader's queue on the kernel's own time: wait for them.
  int dropped = 0;
  // At most 200 waits of 5 ms, about a second, ending at the first discard that finds something.
  for (int i = 0; i < 200 && dropped == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dropped = discard_unread(port);
  }
  EXPECT_EQ(dropped, 14);
  write_gnss(port, "$GNRMC,newest\r\n");
  EXPECT_EQ(read_some(reader, 15), "$GNRMC,newest\r\n");

  close(reader);
  close_gnss_port(port);
  struct stat gone {};
  // lstat looks at the link itself. stat would also fail on a link left dangling, and so hide it.
  EXPECT_NE(lstat((dir + "/gnss").c_str(), &gone), 0) << "the link goes with the port";
  std::filesystem::remove_all(dir);
}

TEST(SimGnssPort, ReplacesAStaleLinkButNothingElse) {
  std::string dir = scratch();
  std::string link = dir + "/gnss";
  ASSERT_EQ(symlink("/dev/pts/nonexistent", link.c_str()), 0);
  GnssPort port;
  std::string error;
  ASSERT_TRUE(open_gnss_port(port, link, error)) << error;
  char target[128] = {};
  // readlink writes no terminator; the zeroed array and the byte held back supply it.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(port.slave_path, target);
  close_gnss_port(port);

  std::string file = dir + "/device";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  GnssPort refused;
  EXPECT_FALSE(open_gnss_port(refused, file, error));
  EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
  EXPECT_EQ(refused.master, -1);
  struct stat kept {};
  ASSERT_EQ(lstat(file.c_str(), &kept), 0);
  // A refusal has to leave the regular file at that path in place.
  EXPECT_TRUE(S_ISREG(kept.st_mode));
  std::filesystem::remove_all(dir);
}

}  // namespace
