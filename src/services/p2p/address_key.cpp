/*
 * Turns an address, or text that may hold one, into the key by which peers are counted; the text
 * form parses first and hands the parsed address to the other overload.
 */
#include "services/p2p/address_key.hpp"

namespace cvx::p2p {

std::string address_key(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const auto v6 = address.to_v6();
    // Must precede the /64 cut: a mapped address has eight leading zero bytes, so all of them
    // would share "::/64".
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string address_key(std::string_view ip) {
    std::string_view inner = ip;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(inner), ec);
    if (!ec) return address_key(address);
    std::string out(inner);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace cvx::p2p
