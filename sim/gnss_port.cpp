// The simulated receiver's serial port: a pseudo-terminal whose slave side
// stands in for the GNSS device that boatd opens.
#include "gnss_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSlavePathSize = 128;
constexpr size_t kDrainBufferSize = 512;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Replaces an existing link in one step (rename), so boatd never finds the path missing.
bool point_link(const std::string& link, const std::string& target, std::string& error) {
  struct stat existing {};
  if (lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    error = link + ": exists and is not a symbolic link";
    return false;
  }
  std::string temporary = link + ".new";
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    error = system_error(temporary);
    return false;
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    error = system_error(link);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool open_gnss_port(GnssPort& port, const std::string& link, std::string& error) {
  port.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char slave_path[kSlavePathSize];
  if (port.master < 0 || grantpt(port.master) != 0 || unlockpt(port.master) != 0 ||
      ptsname_r(port.master, slave_path, sizeof slave_path) != 0) {
    error = system_error("pseudo-terminal");
    close_gnss_port(port);
    return false;
  }
  port.slave_path = slave_path;
  port.slave = open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port.slave < 0) {
    error = system_error(port.slave_path);
    close_gnss_port(port);
    return false;
  }
  if (!point_link(link, port.slave_path, error)) {
    close_gnss_port(port);
    return false;
  }
  port.link = link;
  return true;
}

int unread_bytes(const GnssPort& port) {
  int waiting = -1;
  if (port.slave < 0 || ioctl(port.slave, FIONREAD, &waiting) != 0) return -1;
  return waiting;
}

int discard_unread(const GnssPort& port) {
  int waiting = std::max(unread_bytes(port), 0);
  // Also when the count is 0: a canonical-mode port counts only whole lines.
  tcflush(port.slave, TCIFLUSH);
  return waiting;
}

size_t write_gnss(const GnssPort& port, std::string_view bytes) {
  size_t taken = 0;
  while (taken < bytes.size()) {
    ssize_t written = write(port.master, bytes.data() + taken, bytes.size() - taken);
    if (written > 0) {
      taken += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full: the rest is lost, as on a UART whose reader is too slow
    }
  }
  return taken;
}

void drain_gnss(const GnssPort& port) {
  char bytes[kDrainBufferSize];
  while (read(port.master, bytes, sizeof bytes) > 0) {
  }
}

void close_gnss_port(GnssPort& port) {
  if (!port.link.empty()) {
    // Only our own link: another simulator may have taken the path since.
    char target[kSlavePathSize] = {};
    ssize_t length = readlink(port.link.c_str(), target, sizeof target - 1);
    if (length > 0 && port.slave_path == std::string(target, static_cast<size_t>(length))) unlink(port.link.c_str());
    port.link.clear();
  }
  if (port.slave >= 0) close(port.slave);
  if (port.master >= 0) close(port.master);
  port.slave = port.master = -1;
}
