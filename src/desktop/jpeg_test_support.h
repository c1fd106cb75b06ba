#pragma once

// Decodes a reply image back to BGRA with libjpeg-turbo, for tests.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace corvala {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> bgra;

  const std::uint8_t* pixel(int x, int y) const { return &bgra[(std::size_t(y) * width + x) * 4]; }
};

inline DecodedJpeg decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  DecodedJpeg out;
  tjhandle handle = tjInitDecompress();
  int colorspace = 0;
  const bool header = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height,
                                          &out.subsampling, &colorspace) == 0;
  EXPECT_TRUE(header) << tjGetErrorStr2(handle);
  if (header) {
    out.bgra.resize(std::size_t(out.width) * out.height * 4);
    EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), out.bgra.data(), out.width, 0,
                            out.height, TJPF_BGRA, 0),
              0)
        << tjGetErrorStr2(handle);
  }
  tjDestroy(handle);
  return out;
}

}  // namespace corvala
