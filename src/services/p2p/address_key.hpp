#pragma once
// The host a peer's address stands for, as the launcher counts peers: an
// IPv4 address as itself (also when it comes mapped into IPv6), an IPv6
// address by its /64 network, which one subscriber commonly holds whole, so
// that the addresses of one network count as one host. Anything that is not
// an address (a name) stands for itself, lower-cased.
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace cvx::p2p {

// "192.0.2.7", "2001:db8:1:2::/64"; a bracketed IPv6 address is read without
// its brackets.
std::string address_key(std::string_view ip);
std::string address_key(const boost::asio::ip::address& address);

}  // namespace cvx::p2p
