// The list of brokers of [broker] host: parsed, named, and the next one.
#include "broker_list.h"

#include <charconv>

namespace {

// Turns the text of the host setting into an ordered list of host and port pairs, or into one
// fault and no brokers. The text is cut at commas, each piece is trimmed and split into host and
// port, and the first bad piece ends the parse. The other functions word a fault, step round the
// list and print a broker back in a form the parser reads. Nothing here keeps state between calls.
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;
constexpr std::string_view kSpaces = " \t";
static_assert(kMaxBrokers == 16, "the refusal's line names the bound");

std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpaces);
  return text.substr(first, last - first + 1);
}

// The whole text must be digits that fit: from_chars stops at the x of "1883x", so stop differs
// from end, and an overflowing number sets error. On failure *port is left as it was.
bool parse_port(std::string_view text, int* port) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end || value < kMinPort || value > kMaxPort) return false;
  *port = value;
  return true;
}

// A host name or address holds no space, comma, bracket or control character.
bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  // The cast keeps bytes above 0x7f, negative where char is signed, from counting as control
  // characters.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']' || c == 0x7f) return false;
  return true;
}

BrokerListFault parse_element(std::string_view element, int default_port, BrokerAddress* broker) {
  if (element.empty()) return BrokerListFault::kEmptyElement;
  std::string_view host = element;
  std::string_view port;
  bool has_port = false;
  if (element.front() == '[') {
    size_t close = element.find(']');
    if (close == std::string_view::npos) return BrokerListFault::kBadHost;
    // For "[::1]:1883" close is 4, so host is "::1" and rest is ":1883".
    host = element.substr(1, close - 1);
    std::string_view rest = element.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return BrokerListFault::kBadHost;
      port = rest.substr(1);
      has_port = true;
    }
    if (host.find(':') == std::string_view::npos) return BrokerListFault::kBadHost;  // brackets are IPv6's
  } else {
    size_t colon = element.find(':');
    // Two colons or more: a bare IPv6 address, which can carry no port.
    if (colon != std::string_view::npos && element.find(':', colon + 1) == std::string_view::npos) {
      host = element.substr(0, colon);
      port = element.substr(colon + 1);
      has_port = true;
    }
  }
  // Tested before the port, so ":1883" is a bad host, while "name:" passes here and fails as a bad
  // port.
  if (!plain_host(host)) return BrokerListFault::kBadHost;
  broker->host = std::string(host);
  broker->port = default_port;
  if (has_port && !parse_port(port, &broker->port)) return BrokerListFault::kBadPort;
  return BrokerListFault::kNone;
}

}  // namespace

BrokerList parse_broker_list(std::string_view text, int default_port) {
  BrokerList list;
  for (size_t at = 0;;) {
    size_t comma = text.find(',', at);
    // After a trailing comma, at equals the text's size, which substr allows: the empty element is
    // then refused, as is an empty text.
    std::string_view element = trimmed(text.substr(at, comma == std::string_view::npos ? text.npos : comma - at));
    // Looked at before parsing, so a 17th element gives kTooMany even when it is malformed itself.
    if (list.brokers.size() == kMaxBrokers) {
      list.fault = BrokerListFault::kTooMany;
      break;
    }
    BrokerAddress broker;
    list.fault = parse_element(element, default_port, &broker);
    if (list.fault != BrokerListFault::kNone) break;
    list.brokers.push_back(std::move(broker));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (list.fault != BrokerListFault::kNone) list.brokers.clear();
  return list;
}

const char* broker_list_fault_text(BrokerListFault fault) {
  switch (fault) {
    case BrokerListFault::kEmptyElement:
      return "host in [broker] has an empty broker in its list";
    case BrokerListFault::kBadPort:
      return "host in [broker]: a broker's port must be a number from 1 to 65535";
    case BrokerListFault::kBadHost:
      return "host in [broker] must be HOST, HOST:PORT or [IPV6]:PORT, comma-separated";
    case BrokerListFault::kTooMany:
      return "host in [broker] lists more than 16 brokers";
    case BrokerListFault::kNone:
      break;
  }
  return "";
}

// From index 15 of 16 the next is 0; the test for count 0 avoids a division by zero.
size_t next_broker(size_t index, size_t count) { return count == 0 ? 0 : (index + 1) % count; }

std::string broker_label(const BrokerAddress& broker) {
  bool ipv6 = broker.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + broker.host + "]" : broker.host) + ":" + std::to_string(broker.port);
}
