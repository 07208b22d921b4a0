/*
 * Brings address texts to one 16-byte IPv6 form, so that matching is a comparison of bytes
 * whatever the spelling. proxy_network turns an entry into such bytes and a prefix, which
 * network_holds then tests a peer against; hop_address goes the other way, back to a single text
 * form. Text that does not parse ends as nullopt or false, not as an exception.
 */
#include "qorv/server/trusted_proxies.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace qorv::server {

namespace ip = boost::asio::ip;

namespace {

constexpr int kMappedPrefix = 96;  // ::ffff:a.b.c.d

std::array<std::uint8_t, 16> mapped_bytes(const ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
}

std::optional<ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_port(std::string_view text) {
  // The five-character limit and the digit test come before std::stoi, which therefore cannot
  // throw or accept a sign; 65536 gets that far and is refused by the range.
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(text)) <= 65535;
}

}  // namespace

std::optional<std::string> hop_address(std::string_view text) {
  std::optional<ip::address> address;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return std::nullopt;
    address = address_of(text.substr(1, close - 1));
    if (address && !address->is_v6()) return std::nullopt;  // brackets hold an IPv6 address only
  } else {
    address = address_of(text);
    // One colon cannot be IPv6's: it sets a port after an IPv4 address.
    const auto colon = text.find(':');
    if (!address && colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
        is_port(text.substr(colon + 1))) {
      address = address_of(text.substr(0, colon));
      if (address && !address->is_v4()) return std::nullopt;
    }
  }
  if (!address) return std::nullopt;
  // The 16 bytes have no room for a zone, so going through them drops it.
  const ip::address_v6 v6(mapped_bytes(*address));
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

std::optional<ProxyNetwork> proxy_network(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) {
    const auto address = address_of(entry);
    if (!address) return std::nullopt;
    return ProxyNetwork{mapped_bytes(*address), 128};
  }
  const std::string text(entry);
  boost::system::error_code ec;
  const auto v4 = ip::make_network_v4(text, ec);
  if (!ec) return ProxyNetwork{mapped_bytes(v4.address()), kMappedPrefix + v4.prefix_length()};
  ec.clear();
  const auto v6 = ip::make_network_v6(text, ec);
  if (!ec) return ProxyNetwork{v6.address().to_bytes(), v6.prefix_length()};
  return std::nullopt;
}

bool network_holds(const ProxyNetwork& network, std::string_view text) {
  const auto address = address_of(text);
  if (!address) return false;
  const auto bytes = mapped_bytes(*address);
  int bits = network.prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    // A prefix of 108 compares 13 whole bytes, then has 4 bits left: 0xff << 4 cut to a byte is
    // 0xf0. A prefix of 0 runs no round and holds every address.
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((bytes[i] & mask) != (network.bytes[i] & mask)) return false;
  }
  return true;
}

bool same_address(std::string_view a, std::string_view b) {
  const auto x = address_of(a);
  const auto y = address_of(b);
  return x && y && mapped_bytes(*x) == mapped_bytes(*y);
}

}  // namespace qorv::server
