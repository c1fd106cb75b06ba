#pragma once

// The build text: sent as "build" in the host's identity and shown in the
// GUI host's header. Kept apart from the server so that the window can show it
// without the server's headers.

#include <string_view>

namespace corvala {

inline constexpr std::string_view BUILD_LABEL =
    "GPU-NV12 experimental v1 · fMP4 no-JPEG fallback 2026-10-11 build 1791731796.319670ad.dirty";

}  // namespace corvala
