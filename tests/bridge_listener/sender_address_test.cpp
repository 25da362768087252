// The sender text owners are keyed by.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "bridge/listener/sender_address.h"

namespace listener {
namespace {

TEST(SenderAddress, IPv4AndMappedIPv4AreDottedAndGenuineIPv6IsEmpty) {
  const struct {
    const char* address;
    const char* expected;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.100.9.199", "10.100.9.199"},
      {"::ffff:192.168.1.64", "192.168.1.64"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", ""},
      {"fe80::1", ""},
      {"::", ""},
      {"::127.0.0.1", ""},  // the old IPv4-compatible form is no IPv4 sender
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(DispatchAddress(boost::asio::ip::make_address(c.address)), c.expected);
  }
}

}  // namespace
}  // namespace listener
