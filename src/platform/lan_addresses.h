#pragma once

// The machine's network interfaces as the LAN address list needs them.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvala {

struct InterfaceAddress {
  std::string interface_name;
  bool up = false;        // administratively up and running
  bool loopback = false;
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // network order; none for other families
};

// In the order the system lists them.
using InterfaceAddressSource = std::function<std::vector<InterfaceAddress>()>;

// getifaddrs; empty when the call fails.
std::vector<InterfaceAddress> system_interface_addresses();

}  // namespace corvala
