// A "frame" request of the desktop on desktop-like content, against a bare
// tjCompress2 of the same pixels at the same quality.
//
//   build-desktop/bench/frame_request_bench
//
// The request covers the capture readback (padded rows packed into the newest
// frame), scaling to the width cap when the screen is wider, the JPEG encode
// and the time comment.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "desktop/jpeg_frame.h"
#include "desktop/windows_desktop.h"
#include "hevc_engine/fake_encoder_service.h"
#include "platform/fake_clock.h"
#include "platform/fake_input_injector.h"
#include "platform/fake_screen_capture.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t QUALITY = 75;
constexpr std::uint32_t WIDTH_CAP = 1920;

// A desktop: a gradient wallpaper, windows with title bars, and lines of
// text-like strokes on white.
std::vector<std::uint8_t> desktop_pixels(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      put(x, y, std::uint8_t(120 + 100 * y / height), std::uint8_t(60 + 80 * x / width), 40);
    }
  }
  std::mt19937 random(7);
  const std::uint32_t windows[][4] = {{width / 20, height / 12, width / 2, height * 2 / 3},
                                      {width * 2 / 5, height / 4, width * 17 / 20, height * 9 / 10},
                                      {width * 3 / 5, height / 20, width * 19 / 20, height / 3}};
  for (const auto& w : windows) {
    for (std::uint32_t y = w[1]; y < w[3]; ++y) {
      for (std::uint32_t x = w[0]; x < w[2]; ++x) {
        if (y < w[1] + 32) {
          put(x, y, 90, 60, 30);  // title bar
        } else {
          put(x, y, 255, 255, 255);
        }
      }
    }
    // Lines of "text": short dark strokes of random length.
    for (std::uint32_t y = w[1] + 48; y + 12 < w[3]; y += 20) {
      std::uint32_t x = w[0] + 12;
      while (x + 40 < w[2]) {
        const std::uint32_t word = 8 + random() % 40;
        for (std::uint32_t dy = 0; dy < 10; ++dy) {
          for (std::uint32_t dx = 0; dx < word; ++dx) {
            if ((dx + dy * 3 + random() % 3) % 4 != 0) put(x + dx, y + dy, 30, 30, 30);
          }
        }
        x += word + 6;
      }
    }
  }
  return px;
}

struct Desktop {
  explicit Desktop(std::uint32_t width, std::uint32_t height) {
    screen->set_monitor_size(width, height);
    desktop = new_windows_desktop_with(
        DesktopSettings{WIDTH_CAP, QUALITY, 60, EncoderPreference::Auto, true, std::nullopt},
        DesktopPlatform{screen, std::make_shared<FakeInputInjector>(), clock,
                        std::make_shared<FakeWallClock>(), std::make_shared<FakeEncoderService>(clock),
                        std::make_shared<HevcProbeCache>()});
    frame = FakeFrameSpec::packed(width, height, desktop_pixels(width, height));
    frame.row_padding = 256;  // like a mapped texture's row pitch
    if (!desktop->handle_request(R"({"type":"begin"})")) std::abort();
    (void)desktop->handle_request(R"({"type":"frame"})");  // records the demand for frames
  }

  std::size_t request() {
    clock->advance(100ms);
    if (!screen->pump_frame(frame)) std::abort();
    auto reply = desktop->handle_request(R"({"type":"frame"})");
    if (!reply || reply->empty()) std::abort();
    return reply->size();
  }

  std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<WindowsDesktop> desktop;
  FakeFrameSpec frame;
};

// One desktop per screen size for the whole run, so that the runs measure the
// steady state (buffers recycled) rather than the first frames.
Desktop& desktop_of(std::uint32_t width, std::uint32_t height) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<Desktop>> desktops;
  auto& desktop = desktops[{width, height}];
  if (!desktop) desktop = std::make_unique<Desktop>(width, height);
  return *desktop;
}

void frame_request(benchmark::State& state) {
  Desktop& desktop = desktop_of(static_cast<std::uint32_t>(state.range(0)),
                                static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(desktop.request());
}

// The bare encode of the picture the request sends (1080p, already packed).
void bare_tj_compress(benchmark::State& state) {
  const std::uint32_t width = WIDTH_CAP;
  const std::uint32_t height = 1080;
  static std::map<std::int64_t, std::vector<std::uint8_t>> pictures;
  std::vector<std::uint8_t>& pixels = pictures[state.range(0)];
  if (pixels.empty() && state.range(0) == 1920) {
    pixels = desktop_pixels(width, height);
  } else if (pixels.empty()) {
    const auto source = desktop_pixels(static_cast<std::uint32_t>(state.range(0)),
                                       static_cast<std::uint32_t>(state.range(1)));
    pixels = scale_nearest(source, static_cast<std::uint32_t>(state.range(0)),
                           static_cast<std::uint32_t>(state.range(1)), width, height);
  }
  tjhandle handle = tjInitCompress();
  for (auto _ : state) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(handle, pixels.data(), int(width), 0, int(height), TJPF_BGRA, &jpeg, &size,
                    TJSAMP_420, QUALITY, 0) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(size);
    tjFree(jpeg);
  }
  tjDestroy(handle);
}

BENCHMARK(frame_request)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);
BENCHMARK(bare_tj_compress)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace corvala

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corvala::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"1920/1080", "2560/1440"}) {
    const std::string request = std::string("frame_request/") + size;
    const std::string bare = std::string("bare_tj_compress/") + size;
    if (reporter.times.contains(request) && reporter.times.contains(bare)) {
      std::printf("frame request %s vs bare tjCompress2 of the 1080p picture: %.2fx\n", size,
                  reporter.times[request] / reporter.times[bare]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
