// A pseudo-terminal whose slave stands in for the GNSS port.
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "process.h"

namespace kit {

namespace {

// A deadline is looked at at least this often while the port is full.
constexpr int kFullPollMs = 100;

}  // namespace

Pty open_pty(const std::string& dir) {
  Pty pty;
  char name[256] = {};
  if (openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
  fcntl(pty.master, F_SETFD, FD_CLOEXEC);
  // Without this, a write to a full port would block and write_port could not keep its deadline.
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  pty.slave_path = name;
  pty.link = dir + "/gnss";
  // create_symlink fails on an existing name, so a leftover link goes first; remove takes the
  // link, not its target.
  std::filesystem::remove(pty.link);
  std::filesystem::create_symlink(pty.slave_path, pty.link);
  return pty;
}

bool write_port(const Pty& pty, const std::string& bytes, int64_t deadline_ns) {
  size_t done = 0;
  while (done < bytes.size()) {
    // May take only part of the bytes; done marks where the next attempt goes on.
    ssize_t n = write(pty.master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // Looked at only when a write made no progress. Less than 1 ms left counts as passed.
    int64_t left_ms = (deadline_ns - now_ns()) / 1'000'000;
    if (left_ms <= 0) return false;
    pollfd p{pty.master, POLLOUT, 0};
    // With 250 ms left and the port still full, the waits are about 100, 100 and 50 ms.
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, kFullPollMs)));
  }
  return true;
}

int port_waiting(const Pty& pty) {
  int waiting = -1;
  if (pty.slave < 0 || ioctl(pty.slave, FIONREAD, &waiting) != 0) return -1;
  return waiting;
}

void close_pty(Pty& pty) {
  std::error_code error;
  // A link that is gone reads as an empty path, which does not match.
  if (!pty.link.empty() && std::filesystem::read_symlink(pty.link, error) == pty.slave_path)
    std::filesystem::remove(pty.link, error);
  pty.link.clear();
  if (pty.master >= 0) close(pty.master);
  if (pty.slave >= 0) close(pty.slave);
  // With the link cleared as well, a second call does nothing.
  pty.master = pty.slave = -1;
}

}  // namespace kit
