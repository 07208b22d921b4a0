// A trusted proxy is an address or a network, read by the system's address
// rules ("10.0.0.7", "10.0.0.0/8", "fd00::/8", "::ffff:10.0.0.7"), and a
// peer is matched by the address it has, not by how it was spelt: an IPv4
// peer seen on a dual-stack socket as "::ffff:10.0.0.7" is 10.0.0.7.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::server {

// An address range in the IPv6 space, IPv4 taken as its mapped form.
struct ProxyNetwork {
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 128;  // leading bits that must match
};

// The range an entry names: an address (its single address) or a network,
// host bits below the prefix ignored ("10.0.0.1/8" is 10.0.0.0/8); nothing
// for any other text (a host name, "10.1", "10.0.0.0/33", blanks around it).
std::optional<ProxyNetwork> proxy_network(std::string_view entry);

// Whether `address` (a peer's or a forwarding hop's text) is an address
// inside `network`; a text that is no address is inside none.
bool network_holds(const ProxyNetwork& network, std::string_view address);

// The address a forwarding hop (an X-Forwarded-For item, an X-Real-IP) or
// a peer names, in the one spelling a client is counted by: a port written
// after it is dropped ("198.18.5.5:4000", "[2001:db8::9]:4000", and the
// bracketed "[2001:db8::9]"), as is an IPv6 zone, and an IPv4 address in
// its mapped form is the IPv4 one. Nothing for a text that names no
// address (a host name, "unknown", a port that is no number).
std::optional<std::string> hop_address(std::string_view text);

// Whether two texts are addresses and the same one, however spelt
// ("::ffff:10.0.0.7" and "10.0.0.7", "0:0:0:0:0:0:0:1" and "::1"). Texts
// that are no address are the same as nothing.
bool same_address(std::string_view a, std::string_view b);

}  // namespace qorv::server
