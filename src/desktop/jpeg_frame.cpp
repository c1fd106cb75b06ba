#include "desktop/jpeg_frame.h"
#include "common/parallel_rows.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include <turbojpeg.h>

namespace corvala {
namespace {

constexpr std::uint32_t MAX_JPEG_SIDE = 65535;

constexpr std::uint32_t ROWS_PER_TASK = 32;

// The encoder and its output buffer of one thread, reused across requests.
// The buffer is sized for the worst case and the library is told never to
// replace it: a buffer the library replaced would stay remembered by the
// handle and be freed by it again on its next growth.
class Compressor {
 public:
  ~Compressor() {
    if (buffer_) tjFree(buffer_);
    if (handle_) tjDestroy(handle_);
  }

  // The JPEG bytes, valid until the next call on this thread.
  std::expected<std::span<const std::uint8_t>, std::string> compress(
      std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
      std::uint8_t quality) {
    if (!handle_) handle_ = tjInitCompress();
    if (!handle_) return std::unexpected(std::string("JPEG 编码失败：") + tjGetErrorStr2(nullptr));
    const std::uint64_t needed = std::uint64_t{width} * height * 4;
    if (pixels.size() < needed) return std::unexpected(std::string("JPEG 编码失败：像素数据不足"));
    const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
    const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsampling);
    if (worst == static_cast<unsigned long>(-1)) {
      return std::unexpected(std::string("JPEG 编码失败：") + tjGetErrorStr2(nullptr));
    }
    if (worst > static_cast<unsigned long>(INT_MAX)) {
      return std::unexpected(std::string("JPEG 编码失败：画面过大"));
    }
    if (capacity_ < worst) {
      if (buffer_) tjFree(buffer_);
      buffer_ = tjAlloc(static_cast<int>(worst));
      capacity_ = buffer_ ? worst : 0;
      if (!buffer_) return std::unexpected(std::string("JPEG 编码失败：内存不足"));
    }
    unsigned long size = capacity_;
    const int failed = tjCompress2(handle_, pixels.data(), static_cast<int>(width), 0,
                                   static_cast<int>(height), TJPF_BGRA, &buffer_, &size,
                                   subsampling, quality, TJFLAG_NOREALLOC);
    if (failed != 0) return std::unexpected(std::string("JPEG 编码失败：") + tjGetErrorStr2(handle_));
    return std::span<const std::uint8_t>(buffer_, size);
  }

 private:
  tjhandle handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

Compressor& thread_compressor() {
  thread_local Compressor compressor;
  return compressor;
}

}  // namespace

void scale_nearest_into(std::span<const std::uint8_t> source, std::uint32_t source_width,
                        std::uint32_t source_height, std::uint32_t target_width,
                        std::uint32_t target_height, std::vector<std::uint8_t>& target) {
  target.resize(std::size_t{target_width} * target_height * 4);
  std::vector<std::size_t> columns(target_width);
  for (std::uint32_t x = 0; x < target_width; ++x) {
    columns[x] = std::uint64_t{x} * source_width / target_width * 4;
  }
  const std::size_t source_row = std::size_t{source_width} * 4;
  const std::size_t target_row = std::size_t{target_width} * 4;
  parallel_rows(
      target_height, ROWS_PER_TASK,
      [&](std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t y = begin; y != end; ++y) {
          const std::uint8_t* row =
              source.data() + std::uint64_t{y} * source_height / target_height * source_row;
          std::uint8_t* out = target.data() + target_row * y;
          for (std::uint32_t x = 0; x < target_width; ++x, out += 4) {
            std::memcpy(out, row + columns[x], 4);
          }
        }
      });
}

std::vector<std::uint8_t> scale_nearest(std::span<const std::uint8_t> source,
                                        std::uint32_t source_width, std::uint32_t source_height,
                                        std::uint32_t target_width, std::uint32_t target_height) {
  std::vector<std::uint8_t> target;
  scale_nearest_into(source, source_width, source_height, target_width, target_height, target);
  return target;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_jpeg(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality) {
  auto jpeg = thread_compressor().compress(pixels, width, height, quality);
  if (!jpeg) return std::unexpected(jpeg.error());
  return std::vector<std::uint8_t>(jpeg->begin(), jpeg->end());
}

std::vector<std::uint8_t> with_frame_time_comment(std::span<const std::uint8_t> jpeg,
                                                  std::uint64_t unix_millis) {
  // Sized up front and filled in place: the comment goes right after the
  // start-of-image marker (the first two bytes).
  std::vector<std::uint8_t> image(jpeg.size() + FRAME_TIME_COMMENT_SIZE);
  const std::size_t head = std::min<std::size_t>(2, jpeg.size());
  auto out = std::copy_n(jpeg.begin(), head, image.begin());
  constexpr std::uint8_t COMMENT_HEAD[8] = {0xFF, 0xFE, 0x00, 0x0E, 'Q', 'O', 'R', 'T'};
  out = std::copy(std::begin(COMMENT_HEAD), std::end(COMMENT_HEAD), out);
  for (int shift = 56; shift >= 0; shift -= 8) *out++ = static_cast<std::uint8_t>(unix_millis >> shift);
  std::copy(jpeg.begin() + head, jpeg.end(), out);
  return image;
}

std::uint32_t capped_jpeg_height(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  const double scaled = std::round(height * (static_cast<double>(max_width) / width));
  return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, static_cast<double>(MAX_JPEG_SIDE)));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_frame_jpeg(const BgraFrame& frame,
                                                                        std::uint32_t max_width,
                                                                        std::uint8_t quality,
                                                                        std::uint64_t unix_millis) {
  // The shared buffer is never changed once stored, so frames that need no
  // resizing are encoded straight from it.
  std::span<const std::uint8_t> pixels(*frame.pixels);
  std::uint32_t width = frame.width;
  std::uint32_t height = frame.height;
  thread_local std::vector<std::uint8_t> scaled;  // reused: its pixels live for one request
  if (width > max_width) {
    height = capped_jpeg_height(width, height, max_width);
    scale_nearest_into(pixels, frame.width, frame.height, max_width, height, scaled);
    width = max_width;
    pixels = scaled;
  }
  if (width > MAX_JPEG_SIDE || height > MAX_JPEG_SIDE) {
    return std::unexpected(std::string("画面尺寸超出 JPEG 编码范围"));
  }
  auto jpeg = thread_compressor().compress(pixels, width, height, quality);
  if (!jpeg) return std::unexpected(jpeg.error());
  return with_frame_time_comment(*jpeg, unix_millis);
}

}  // namespace corvala
