#include "bridge/listener/sender_address.h"

#include <array>

namespace listener {

namespace {

// Dotted text of four bytes; written by hand because the library's way goes through printf,
// once for every connection.
std::string Dotted(const std::array<unsigned char, 4>& bytes) {
  std::string text;
  text.reserve(15);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text.push_back('.');
    unsigned value = bytes[i];
    if (value >= 100) text.push_back(static_cast<char>('0' + value / 100));
    if (value >= 10) text.push_back(static_cast<char>('0' + value / 10 % 10));
    text.push_back(static_cast<char>('0' + value % 10));
  }
  return text;
}

}  // namespace

std::string DispatchAddress(const boost::asio::ip::address& address) {
  if (address.is_v4()) return Dotted(address.to_v4().to_bytes());
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return Dotted(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
  return {};
}

}  // namespace listener
