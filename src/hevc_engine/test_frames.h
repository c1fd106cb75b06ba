#pragma once

// A frame source for encoder tests: BGRA frames of a fixed size, each call
// counted; a script decides, per call, whether there is a frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/frame.h"

namespace corvala {

class Frames final : public FrameProvider {
 public:
  Frames(std::uint32_t w, std::uint32_t h) : width(w), height(h) {}
  ProvidedFrame provide() override {
    ++calls;
    if (available && !available()) return ProvidedFrame::none();
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4, 0x40);
    return ProvidedFrame{ProvidedFrame::Kind::Bgra, pixels, width, height};
  }
  std::uint32_t width, height;
  std::function<bool()> available;
  int calls = 0;
};


}  // namespace corvala
