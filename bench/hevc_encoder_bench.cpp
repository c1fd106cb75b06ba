// The HEVC encoder with the libx265 software candidate on desktop-like moving
// content, at real-time pacing: per-frame conversion, encode and mux times,
// latency from the frame source to the queued packet, skipped slots, bytes per
// second next to JPEG at the same rate, CPU per frame, and the CPU per frame of
// ffmpeg's libx265 with the same settings on the same frames.
//
//   build/bench/hevc_encoder_bench [seconds per run, default 5]
//
// Needs a build with -DCORVALA_TEST_SOFTWARE_HEVC=ON and ffmpeg on the PATH.

#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "hevc_engine/encoder_loop.h"

using namespace corvala;
using namespace std::chrono_literals;

namespace {

constexpr int DISTINCT_FRAMES = 60;

// A desktop: flat background, a text-like panel, and a window that moves 8 px a frame.
std::vector<PixelBuffer> desktop_frames(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> base(std::size_t{w} * h * 4);
  std::mt19937 random(3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &base[(std::size_t{y} * w + x) * 4];
      const bool text = x > w / 10 && x < w / 2 && y > h / 8 && y < h * 7 / 8 && (y / 14) % 2 == 0;
      const std::uint8_t ink = text && random() % 5 == 0 ? 0x30 : 0xF4;
      p[0] = text ? ink : 0x90, p[1] = text ? ink : 0x60, p[2] = text ? ink : 0x30, p[3] = 0xFF;
    }
  }
  std::vector<PixelBuffer> frames;
  for (int f = 0; f < DISTINCT_FRAMES; ++f) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(base);
    const std::uint32_t left = (f * 8) % (w / 2), top = h / 4;
    for (std::uint32_t y = top; y < top + h / 3; ++y) {
      for (std::uint32_t x = left + w / 3; x < left + w / 3 + w / 4 && x < w; ++x) {
        std::uint8_t* p = &(*pixels)[(std::size_t{y} * w + x) * 4];
        p[0] = 0xFF, p[1] = static_cast<std::uint8_t>(0xF0 - (y - top) / 4), p[2] = 0xF8;
      }
    }
    frames.push_back(pixels);
  }
  return frames;
}

class Source final : public FrameProvider {
 public:
  Source(std::vector<PixelBuffer> frames, std::uint32_t w, std::uint32_t h) : frames_(std::move(frames)), w_(w), h_(h) {}
  ProvidedFrame provide() override {
    std::lock_guard lock(mutex_);
    provided_at.push_back(std::chrono::steady_clock::now());
    return {ProvidedFrame::Kind::Bgra, frames_[next_++ % frames_.size()], w_, h_};
  }
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> provided_at;

 private:
  std::vector<PixelBuffer> frames_;
  std::uint32_t w_, h_;
  std::size_t next_ = 0;
};

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Stats {
  double median = 0, p95 = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

void run(std::uint32_t w, std::uint32_t h, std::uint32_t fps, double seconds, EncoderRuntime runtime) {
  const auto frames = desktop_frames(w, h);
  auto source = std::make_shared<Source>(frames, w, h);
  auto shared = new_encoder_shared(1, EncoderStartReason::Probe, runtime.clock->now());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  EncoderThreadArgs args{source, 1, stop, shared, w, h, fps, EncoderStartReason::Probe, EncoderPreference::Auto};
  HevcEncoderHandle reader(shared, std::make_shared<std::atomic<bool>>(false));
  std::vector<double> nv12, encode, wrap, latency;
  std::uint64_t bytes = 0, packets = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto base_sleep = runtime.sleep_1ms;
  runtime.sleep_1ms = [&] {
    base_sleep();
    for (;;) {
      std::chrono::steady_clock::time_point enqueued;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->state.queue.empty()) break;
        enqueued = shared->state.queue.front().enqueued_at;
        nv12.push_back(shared->state.nv12_ms);
        encode.push_back(shared->state.encode_ms);
        wrap.push_back(shared->state.fmp4_wrap_ms);
      }
      auto packet = next_encoded_packet(reader, *runtime.clock);
      if (!packet || packet->empty()) break;
      bytes += packet->size();
      // The packet carries frame `packets` (the loop queues in frame order); from
      // the source call of that frame to its queuing.
      std::lock_guard lock(source->mutex_);
      if (packets < source->provided_at.size()) {
        latency.push_back(std::chrono::duration<double, std::milli>(enqueued - source->provided_at[packets]).count());
      }
      ++packets;
    }
    if (std::chrono::steady_clock::now() >= end) stop->store(true);
  };
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  auto ended = run_hevc_encoder_loop(args, runtime);
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  if (!ended) {
    std::printf("%ux%u@%u: encoder ended: %s\n", w, h, fps, ended.error().c_str());
    return;
  }
  std::uint64_t skipped = 0, submitted = 0;
  {
    std::lock_guard lock(shared->mutex);
    skipped = shared->state.capture_skipped_slots;
  }
  {
    std::lock_guard lock(source->mutex_);
    submitted = source->provided_at.size();
  }

  // JPEG of the same frames at quality 75, as the JPEG road would send them.
  tjhandle jpeg = tjInitCompress();
  std::uint64_t jpeg_bytes = 0;
  for (int f = 0; f < 10; ++f) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(jpeg, frames[f]->data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_BGRX, &out, &size,
                TJSAMP_420, 75, 0);
    jpeg_bytes += size;
    tjFree(out);
  }
  tjDestroy(jpeg);

  // ffmpeg's libx265 with the same settings on the same frames, flat out.
  const auto raw = std::filesystem::temp_directory_path() / ("corvala-bench-" + std::to_string(getpid()) + ".bgra");
  {
    std::ofstream out(raw, std::ios::binary);
    for (std::uint64_t f = 0; f < submitted; ++f) {
      out.write(reinterpret_cast<const char*>(frames[f % frames.size()]->data()),
                static_cast<std::streamsize>(frames[f % frames.size()]->size()));
    }
  }
  const std::string k = std::to_string(fps);
  const std::string command =
      "ffmpeg -v error -f rawvideo -pix_fmt bgra -s " + std::to_string(w) + "x" + std::to_string(h) + " -r " + k +
      " -i '" + raw.string() + "' -pix_fmt yuv420p -c:v libx265 -preset ultrafast -tune zerolatency -b:v 2000k -g " +
      k + " -bf 0 -x265-params log-level=error:repeat-headers=1:bframes=0:keyint=" + k + ":min-keyint=" + k +
      ":scenecut=0 -f null - ";
  const double child_before = cpu_seconds(RUSAGE_CHILDREN);
  const int status = std::system(command.c_str());
  const double ffmpeg_cpu = cpu_seconds(RUSAGE_CHILDREN) - child_before;
  std::filesystem::remove(raw);

  const Stats n = stats(nv12), e = stats(encode), m = stats(wrap), l = stats(latency);
  const double ours = cpu / std::max<std::uint64_t>(submitted, 1);
  const double theirs = ffmpeg_cpu / std::max<std::uint64_t>(submitted, 1);
  std::printf(
      "%ux%u@%u: frames %llu, packets %llu, skipped slots %llu | nv12 %.2f/%.2f ms, encode %.2f/%.2f ms, mux "
      "%.3f/%.3f ms (median/p95) | source-to-queue %.1f/%.1f ms | HEVC %.0f kB/s, JPEG %.0f kB/s | CPU %.1f "
      "ms/frame, ffmpeg %.1f ms/frame%s, ratio %.2f\n",
      w, h, fps, static_cast<unsigned long long>(submitted), static_cast<unsigned long long>(packets),
      static_cast<unsigned long long>(skipped), n.median, n.p95, e.median, e.p95, m.median, m.p95, l.median, l.p95,
      bytes / seconds / 1000, jpeg_bytes / 10.0 * fps / 1000, ours * 1000, theirs * 1000,
      status == 0 ? "" : " (ffmpeg failed)", theirs > 0 ? ours / theirs : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  auto platform = libav_encoder_platform_with_software_encoder();
  if (!platform) {
    std::fprintf(stderr, "%s\n", platform.error().c_str());
    return 1;
  }
  EncoderRuntime runtime = system_encoder_runtime(*platform);
  runtime.diagnostic_line = [](std::string_view) {};
  for (auto [w, h] : {std::pair{1920u, 1080u}, {1280u, 720u}}) {
    for (std::uint32_t fps : {30u, 60u}) run(w, h, fps, seconds, runtime);
  }
}
