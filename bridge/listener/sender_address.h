#pragma once
// The sender text that owners are keyed by: dotted IPv4, also for an IPv4 sender seen through
// a dual-stack socket (::ffff:a.b.c.d); empty for a genuine IPv6 sender, which is answered and
// not dispatched.

#include <string>

#include <boost/asio/ip/address.hpp>

namespace listener {

std::string DispatchAddress(const boost::asio::ip::address& address);

}  // namespace listener
