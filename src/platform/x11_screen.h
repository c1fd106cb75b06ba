#pragma once

// What the X screen is like, asked of the server: its pixel format, its size
// and the extensions capture uses (only src/platform includes this).

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

#include "platform/platform_error.h"

namespace corvala::x11 {

// The error of a display that cannot be opened.
PlatformError display_unavailable();

// Why the root window's pixels are not 32-bit little-endian BGRX; empty when they are.
std::string root_format_problem(Display* display);

struct ServerFeatures {
  bool shm = false;
  bool damage = false;
  int damage_event = 0;
  bool fixes = false;
  int fixes_event = 0;
  bool randr = false;
  int randr_event = 0;
};

ServerFeatures query_features(Display* display);

struct RootSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RootSize&) const = default;
};

RootSize root_size(Display* display);

}  // namespace corvala::x11
