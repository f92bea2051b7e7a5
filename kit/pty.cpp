// A pseudo-terminal whose slave stands in for the GNSS port.
#include "pty.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "process.h"

namespace kit {

namespace {

// A deadline is looked at at least this often while the port is full.
constexpr int kFullPollMs = 100;

}  // namespace

Pty open_pty(const std::string& dir) {
  Pty pty;
  std::string error;
  if (!open_gnss_port(pty, dir + "/gnss", error)) throw std::runtime_error(error);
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

}  // namespace kit
