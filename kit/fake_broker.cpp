// A stand-in broker for the link's error paths: scripted answers to CONNECT
// and SUBSCRIBE on 127.0.0.1.
#include "fake_broker.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "broker.h"

namespace kit {

namespace {

// MQTT 3.1.1, 2.2: packet types in the fixed header's high nibble.
constexpr int kConnect = 1;
constexpr int kSubscribe = 8;
constexpr int kPingreq = 12;
constexpr int kDisconnect = 14;
const std::string kPingresp("\xD0\x00", 2);
// The remaining length takes at most four bytes (2.2.3).
constexpr size_t kMaxLengthBytes = 4;
// How often the server thread looks at the stop flag.
constexpr int kPollMs = 20;
constexpr size_t kReadSize = 4096;

// The whole first packet's type and size in in, or false while it is not all there.
// A length field longer than the protocol allows counts as a packet of its own bytes.
bool whole_packet(const std::string& in, int* type, size_t* size) {
  if (in.empty()) return false;
  size_t length = 0, multiplier = 1, at = 1;
  for (;; ++at) {
    if (at >= in.size()) return false;
    unsigned char byte = static_cast<unsigned char>(in[at]);
    length += (byte & 0x7F) * multiplier;
    multiplier *= 128;
    if ((byte & 0x80) == 0) break;
    if (at == kMaxLengthBytes) {
      *type = -1;
      *size = in.size();
      return true;
    }
  }
  if (in.size() < at + 1 + length) return false;
  *type = static_cast<unsigned char>(in[0]) >> 4;
  *size = at + 1 + length;
  return true;
}

void send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client has gone: nothing more to say to it
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

std::string connack(int return_code) { return std::string{'\x20', '\x02', '\x00', static_cast<char>(return_code)}; }

std::string suback(int message_id, int granted) {
  return std::string{'\x90', '\x03', static_cast<char>(message_id >> 8), static_cast<char>(message_id & 0xFF),
                     static_cast<char>(granted)};
}

FakeBroker::FakeBroker(FakeBrokerScript script, int port) : script_(std::move(script)) {
  port_ = port != 0 ? port : free_port();
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

void FakeBroker::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  for (const Connection& connection : connections_) close(connection.fd);
  connections_.clear();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void FakeBroker::run() {
  while (!stop_.load()) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const Connection& connection : connections_) fds.push_back({connection.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.push_back({fd, {}});
    }
    // The connections polled are the first fds.size() - 1; one accepted just now comes next turn.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || serve(connections_[i - 1])) continue;
      close(connections_[i - 1].fd);
      connections_.erase(connections_.begin() + static_cast<long>(i - 1));
    }
  }
}

bool FakeBroker::serve(Connection& connection) {
  char buffer[kReadSize];
  ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  connection.in.append(buffer, static_cast<size_t>(n));
  int type = 0;
  size_t size = 0;
  while (whole_packet(connection.in, &type, &size)) {
    connection.in.erase(0, size);
    if (type == kConnect) {
      ++connects_;
      send_all(connection.fd, script_.on_connect);
    } else if (type == kSubscribe) {
      ++subscribes_;
      send_all(connection.fd, script_.on_subscribe);
    } else if (type == kPingreq) {
      send_all(connection.fd, kPingresp);
    } else if (type == kDisconnect || type < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace kit
