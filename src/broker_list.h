// The brokers a boat may reach, from [broker] host: one or more, each HOST or
// HOST:PORT, tried in their order, the next after each failure. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Past this many a list is more likely a mistake than a cluster.
constexpr size_t kMaxBrokers = 16;

struct BrokerAddress {
  std::string host;  // a name or an address; an IPv6 one without its brackets
  int port = 0;
};

enum class BrokerListFault { kNone, kEmptyElement, kBadPort, kBadHost, kTooMany };

struct BrokerList {
  std::vector<BrokerAddress> brokers;  // empty unless fault is kNone
  BrokerListFault fault = BrokerListFault::kNone;
};

// Splits text at its commas; spaces around an element are dropped. An element
// is HOST, HOST:PORT, [IPV6] or [IPV6]:PORT, or a bare IPv6 address (two
// colons or more, no port); one without a port takes default_port.
BrokerList parse_broker_list(std::string_view text, int default_port);
// The setting's words for a fault, for the refusal's line.
const char* broker_list_fault_text(BrokerListFault fault);
// The broker to try after the one at index, of count: the list wraps.
size_t next_broker(size_t index, size_t count);
// HOST:PORT, or [IPV6]:PORT, as the console names a broker.
std::string broker_label(const BrokerAddress& broker);
