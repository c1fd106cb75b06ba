#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

// Reply of one desktop request: JSON text, one JPEG image, one video packet, or
// nothing (empty); or the user-facing error text.
using DesktopReply = std::expected<std::vector<std::uint8_t>, std::string>;

// The desktop as the server and the hosts see it. Shared by reference counting
// (std::shared_ptr) between the host that built it and the server.
class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  // Carries out one request text (a JSON object tagged by "type").
  virtual DesktopReply handle_request(std::string_view request) = 0;

  // The stream formats the host can serve: ["jpeg"] or ["jpeg","hevc-fmp4"].
  virtual std::vector<std::string> offered_formats() = 0;
};

}  // namespace corvala
