// The list of brokers of [broker] host: what each element gives, what is
// refused, and the order the link tries them in.
#include "broker_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kDefault = 1883;

struct ListCase {
  const char* text;
  std::vector<std::string> labels;  // broker_label of each, in order; empty: refused
  BrokerListFault fault = BrokerListFault::kNone;
};

std::vector<std::string> labels_of(const BrokerList& list) {
  std::vector<std::string> labels;
  for (const BrokerAddress& broker : list.brokers) labels.push_back(broker_label(broker));
  return labels;
}

std::string many(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + ("n" + std::to_string(i));
  return text;
}

}  // namespace

TEST(ParseBrokerList, EachElementItsHostAndPortInOrder) {
  const ListCase cases[] = {
      // One host, as the setting has always been: the port of the settings.
      {"192.168.1.10", {"192.168.1.10:1883"}},
      {"broker.example.org", {"broker.example.org:1883"}},
      {"::1", {"[::1]:1883"}},  // a bare IPv6 address takes no port
      {"fd00::1:2", {"[fd00::1:2]:1883"}},
      {"a:1884", {"a:1884"}},
      {"[::1]:1884", {"[::1]:1884"}},
      {"[fd00::7]", {"[fd00::7]:1883"}},
      {"a:p1", {}, BrokerListFault::kBadPort},
      // The cluster's form, and spaces around elements.
      {"a:4001,b:4002,c:4003", {"a:4001", "b:4002", "c:4003"}},
      {" a , b:2 ,[::1]:3", {"a:1883", "b:2", "[::1]:3"}},
      {"a:1,a:1", {"a:1", "a:1"}},  // the same twice is tried twice in turn
      // Refused.
      {"a,", {}, BrokerListFault::kEmptyElement},
      {",a", {}, BrokerListFault::kEmptyElement},
      {"a,,b", {}, BrokerListFault::kEmptyElement},
      {"a, ,b", {}, BrokerListFault::kEmptyElement},
      {"a:", {}, BrokerListFault::kBadPort},
      {"a:0", {}, BrokerListFault::kBadPort},
      {"a:65536", {}, BrokerListFault::kBadPort},
      {"a:65535", {"a:65535"}},
      {"a:+1", {}, BrokerListFault::kBadPort},
      {"a:1x", {}, BrokerListFault::kBadPort},
      {"a: 1", {}, BrokerListFault::kBadPort},
      {"[::1]:", {}, BrokerListFault::kBadPort},
      {":1883", {}, BrokerListFault::kBadHost},
      {"[]:1883", {}, BrokerListFault::kBadHost},
      {"[::1", {}, BrokerListFault::kBadHost},
      {"[::1]x", {}, BrokerListFault::kBadHost},
      {"[host]:1883", {}, BrokerListFault::kBadHost},  // brackets only around IPv6
      {"a b:1883", {}, BrokerListFault::kBadHost},
      {"a]:1", {}, BrokerListFault::kBadHost},
  };
  for (const ListCase& c : cases) {
    BrokerList list = parse_broker_list(c.text, kDefault);
    EXPECT_EQ(list.fault, c.fault) << c.text;
    EXPECT_EQ(labels_of(list), c.labels) << c.text;
  }
}

TEST(ParseBrokerList, AtMostTheBoundOfBrokers) {
  EXPECT_EQ(parse_broker_list(many(kMaxBrokers), kDefault).brokers.size(), kMaxBrokers);
  BrokerList over = parse_broker_list(many(kMaxBrokers + 1), kDefault);
  EXPECT_EQ(over.fault, BrokerListFault::kTooMany);
  EXPECT_TRUE(over.brokers.empty());
  // Every refusal has its words; the bound's are the bound.
  for (BrokerListFault fault : {BrokerListFault::kEmptyElement, BrokerListFault::kBadPort, BrokerListFault::kBadHost,
                                BrokerListFault::kTooMany})
    EXPECT_STRNE(broker_list_fault_text(fault), "");
  EXPECT_NE(std::string(broker_list_fault_text(BrokerListFault::kTooMany)).find(std::to_string(kMaxBrokers)),
            std::string::npos);
}

TEST(NextBroker, TheListWrapsAndOneBrokerIsAlwaysItself) {
  struct Case {
    size_t index, count, next;
  } cases[] = {{0, 1, 0}, {0, 3, 1}, {1, 3, 2}, {2, 3, 0}, {15, 16, 0}};
  for (const Case& c : cases) EXPECT_EQ(next_broker(c.index, c.count), c.next) << c.index << " of " << c.count;
}
