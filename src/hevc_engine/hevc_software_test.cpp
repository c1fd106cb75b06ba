// Real libx265 output through the whole encoder: two media epochs of a moving
// picture, each epoch's fMP4 bytes checked with ffprobe and decoded by ffmpeg
// to the same frames as the encoder's raw Annex-B stream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hevc_engine/encoder_loop.h"
#include "hevc_engine/output_drain.h"
#include "protocol/video_packet_validation.h"

// libx265 keeps a few of its own allocations past encoder_close; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace corvala {
namespace {

using namespace std::chrono_literals;

// Passes every call through and keeps a copy of each output access unit.
class RecordingTransform final : public EncoderTransform {
 public:
  explicit RecordingTransform(std::shared_ptr<EncoderTransform> inner) : inner_(std::move(inner)) {}
  TransformResult<std::shared_ptr<TransformAttributes>> attributes() override { return inner_->attributes(); }
  std::shared_ptr<CodecApi> codec_api() override { return inner_->codec_api(); }
  TransformResult<std::shared_ptr<MediaType>> output_available_type(std::uint32_t i) override {
    return inner_->output_available_type(i);
  }
  TransformResult<void> set_output_type(const std::shared_ptr<MediaType>& t) override { return inner_->set_output_type(t); }
  TransformResult<void> set_input_type(const std::shared_ptr<MediaType>& t) override { return inner_->set_input_type(t); }
  TransformResult<OutputStreamInfo> output_stream_info() override { return inner_->output_stream_info(); }
  TransformResult<std::shared_ptr<TransformEventSource>> event_source() override { return inner_->event_source(); }
  TransformResult<void> process_message(TransformMessage m) override { return inner_->process_message(m); }
  TransformResult<void> process_input(const std::shared_ptr<MediaSample>& s) override { return inner_->process_input(s); }
  TransformResult<void> process_output(OutputDataBuffer& output) override {
    auto result = inner_->process_output(output);
    if (result && output.sample && !output.sample->buffers.empty()) {
      const MediaBuffer& buffer = *output.sample->buffers[0];
      std::lock_guard lock(mutex);
      units.push_back({Bytes(buffer.data.begin(), buffer.data.begin() + static_cast<std::ptrdiff_t>(buffer.current_length)),
                       static_cast<std::uint64_t>(*output.sample->time) / (10'000'000 / 30)});
    }
    return result;
  }
  std::mutex mutex;
  std::vector<AccessUnit> units;

 private:
  std::shared_ptr<EncoderTransform> inner_;
};

class RecordingActivation final : public TransformActivation {
 public:
  RecordingActivation(std::shared_ptr<TransformActivation> inner, std::shared_ptr<RecordingTransform>& out)
      : inner_(std::move(inner)), out_(out) {}
  TransformResult<std::u16string> friendly_name() override { return inner_->friendly_name(); }
  TransformResult<void> set_async_unlock() override { return inner_->set_async_unlock(); }
  TransformResult<std::shared_ptr<EncoderTransform>> activate() override {
    auto made = inner_->activate();
    if (!made) return made;
    out_ = std::make_shared<RecordingTransform>(*made);
    return std::static_pointer_cast<EncoderTransform>(out_);
  }

 private:
  std::shared_ptr<TransformActivation> inner_;
  std::shared_ptr<RecordingTransform>& out_;
};

class RecordingPlatform final : public EncoderTransformPlatform {
 public:
  explicit RecordingPlatform(std::shared_ptr<EncoderTransformPlatform> inner) : inner_(std::move(inner)) {}
  TransformResult<ActivationList> enumerate_hardware_encoders() override {
    auto listed = inner_->enumerate_hardware_encoders();
    if (!listed) return listed;
    ActivationList wrapped;
    for (auto& activation : *listed) wrapped.push_back(std::make_shared<RecordingActivation>(activation, transform));
    return wrapped;
  }
  std::vector<GpuAdapter> adapters() override { return {}; }
  TransformResult<ActivationList> enumerate_adapter_encoders(std::uint64_t) override { return ActivationList{}; }
  TransformResult<std::shared_ptr<MediaType>> create_media_type() override { return inner_->create_media_type(); }
  std::shared_ptr<RecordingTransform> transform;

 private:
  std::shared_ptr<EncoderTransformPlatform> inner_;
};

// A bar sweeping over a gradient: every frame differs.
class MovingPicture final : public FrameProvider {
 public:
  ProvidedFrame provide() override {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{W} * H * 4);
    const std::uint32_t bar = (frame_++ * 7) % W;
    for (std::uint32_t y = 0; y < H; ++y) {
      for (std::uint32_t x = 0; x < W; ++x) {
        std::uint8_t* p = &(*pixels)[(std::size_t{y} * W + x) * 4];
        const bool in_bar = x >= bar && x < bar + 24;
        p[0] = in_bar ? 0x20 : static_cast<std::uint8_t>(x);
        p[1] = in_bar ? 0xE0 : static_cast<std::uint8_t>(y);
        p[2] = in_bar ? 0x30 : static_cast<std::uint8_t>(x + y);
        p[3] = 0xFF;
      }
    }
    return ProvidedFrame{ProvidedFrame::Kind::Bgra, pixels, W, H};
  }
  static constexpr std::uint32_t W = 320, H = 240;

 private:
  std::uint32_t frame_ = 0;
};

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The frame hashes of a decode, without the time columns.
std::vector<std::string> frame_hashes(const std::string& input_options, const std::filesystem::path& file) {
  std::istringstream lines(run_command(std::string(FFMPEG_EXECUTABLE) + " -v error " + input_options + " -i '" +
                                       file.string() + "' -f framemd5 - 2>&1"));
  std::vector<std::string> hashes;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST(SoftwareEncoder, TwoEpochsDecodeToTheEncodersOwnFrames) {
  auto software = libav_encoder_platform_with_software_encoder();
  ASSERT_TRUE(software) << software.error();
  auto platform = std::make_shared<RecordingPlatform>(*software);
  EncoderRuntime runtime = system_encoder_runtime(platform);
  runtime.diagnostic_line = [](std::string_view) {};
  runtime.bitrate_percent = [] { return std::nullopt; };

  auto shared = new_encoder_shared(1, EncoderStartReason::StreamBegin, runtime.clock->now());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  EncoderThreadArgs args{std::make_shared<MovingPicture>(), 1, stop, shared, MovingPicture::W, MovingPicture::H, 30,
                         EncoderStartReason::StreamBegin, EncoderPreference::Auto};

  // The consumer: takes packets; after 12 it falls behind once (the queue is
  // filled to its limit), which makes the encoder open a second epoch.
  std::vector<Bytes> packets;
  bool overflowed = false;
  HevcEncoderHandle reader(shared, std::make_shared<std::atomic<bool>>(false));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto base_sleep = runtime.sleep_1ms;
  runtime.sleep_1ms = [&] {
    base_sleep();
    if (packets.size() >= 24 || std::chrono::steady_clock::now() > deadline) stop->store(true);
    if (overflowed) {
      // Fallen behind: take nothing until the encoder has thrown the queue away.
      std::lock_guard lock(shared->mutex);
      if (shared->state.overflow_count == 0) return;
    }
    for (;;) {
      auto next = next_encoded_packet(reader, *runtime.clock);
      if (!next || next->empty()) break;
      packets.push_back(std::move(*next));
    }
    if (packets.size() >= 12 && !overflowed) {
      std::lock_guard lock(shared->mutex);
      // Only with a frame inside the encoder: its output is what overflows.
      if (shared->state.encoder_in_flight == 0) return;
      overflowed = true;
      for (int i = 0; i < 7; ++i) shared->state.queue.push_back(EncodedPacket{Bytes(10), 0, runtime.clock->now()});
      shared->state.queued_bytes += 70;
    }
  };
  // (The stand-in packets are never delivered: the overflow drops them.)
  auto ended = run_hevc_encoder_loop(args, runtime);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_GE(packets.size(), 24u);
  ASSERT_TRUE(platform->transform);

  // Split into epochs; every packet passes the receiver's checks.
  struct Epoch {
    Bytes fmp4;
    std::uint64_t first_index = 0;
    std::size_t fragments = 0;
    std::string codec;
  };
  std::vector<Epoch> epochs;
  for (const Bytes& packet : packets) {
    auto checked = validate_video_packet(packet);
    ASSERT_TRUE(checked) << checked.error();
    if (checked->header.reset) {
      ASSERT_TRUE(checked->header.diagnostics);
      epochs.push_back({{}, checked->header.diagnostics->output_seq, 0, checked->header.codec});
    }
    ASSERT_FALSE(epochs.empty());
    epochs.back().fmp4.insert(epochs.back().fmp4.end(), checked->fmp4.begin(), checked->fmp4.end());
    epochs.back().fragments += 1;
  }
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_EQ(epochs[0].codec.substr(0, 7), "hvc1.1.");

  std::vector<AccessUnit> units;
  {
    std::lock_guard lock(platform->transform->mutex);
    units = platform->transform->units;
  }
  const auto folder = std::filesystem::temp_directory_path() / ("corvala-hevc-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (std::size_t e = 0; e < epochs.size(); ++e) {
    const Epoch& epoch = epochs[e];
    const auto mp4 = folder / ("epoch" + std::to_string(e) + ".mp4");
    const auto raw = folder / ("epoch" + std::to_string(e) + ".hevc");
    write_file(mp4, epoch.fmp4);
    // The same access units as the encoder gave them, from the epoch's key frame on.
    Bytes annexb;
    std::size_t taken = 0;
    for (const AccessUnit& unit : units) {
      if (unit.frame_index < epoch.first_index || taken == epoch.fragments) continue;
      annexb.insert(annexb.end(), unit.bytes.begin(), unit.bytes.end());
      ++taken;
    }
    ASSERT_EQ(taken, epoch.fragments);
    write_file(raw, annexb);

    const std::string probe = run_command(std::string(FFPROBE_EXECUTABLE) +
                                          " -v error -show_entries stream=codec_name,codec_tag_string,profile,width,"
                                          "height,time_base -of default=noprint_wrappers=1 '" + mp4.string() + "'");
    EXPECT_NE(probe.find("codec_name=hevc"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_tag_string=hvc1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=Main\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("time_base=1/30000"), std::string::npos) << probe;

    const auto muxed = frame_hashes("", mp4);
    EXPECT_EQ(muxed.size(), epoch.fragments) << e;
    EXPECT_EQ(muxed, frame_hashes("-f hevc", raw)) << e;
  }
  std::filesystem::remove_all(folder);
}

// Four solid quadrants: red, green, blue, white (BGRA).
class Quadrants final : public FrameProvider {
 public:
  ProvidedFrame provide() override {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{W} * H * 4);
    for (std::uint32_t y = 0; y < H; ++y) {
      for (std::uint32_t x = 0; x < W; ++x) {
        const int quadrant = (y >= H / 2 ? 2 : 0) + (x >= W / 2 ? 1 : 0);
        static constexpr std::uint8_t BGRA[4][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255},
                                                     {255, 255, 255, 255}};
        std::copy_n(BGRA[quadrant], 4, &(*pixels)[(std::size_t{y} * W + x) * 4]);
      }
    }
    return ProvidedFrame{ProvidedFrame::Kind::Bgra, pixels, W, H};
  }
  static constexpr std::uint32_t W = 256, H = 128;
};

// The frames are converted with BT.709 at limited range; the stream says so, and
// a decoder that follows it gets the colours back (under BT.601 pure red would
// come out near 232, 0, 3).
TEST(SoftwareEncoder, StreamCarriesItsColourDescription) {
  auto software = libav_encoder_platform_with_software_encoder();
  ASSERT_TRUE(software) << software.error();
  EncoderRuntime runtime = system_encoder_runtime(*software);
  runtime.diagnostic_line = [](std::string_view) {};
  runtime.bitrate_percent = [] { return std::nullopt; };
  auto shared = new_encoder_shared(1, EncoderStartReason::StreamBegin, runtime.clock->now());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  EncoderThreadArgs args{std::make_shared<Quadrants>(), 1, stop, shared, Quadrants::W, Quadrants::H, 30,
                         EncoderStartReason::StreamBegin, EncoderPreference::Auto};
  Bytes fmp4;
  int fragments = 0;
  HevcEncoderHandle reader(shared, std::make_shared<std::atomic<bool>>(false));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto base_sleep = runtime.sleep_1ms;
  runtime.sleep_1ms = [&] {
    base_sleep();
    for (;;) {
      auto next = next_encoded_packet(reader, *runtime.clock);
      if (!next || next->empty()) break;
      auto checked = validate_video_packet(*next);
      if (!checked) break;
      fmp4.insert(fmp4.end(), checked->fmp4.begin(), checked->fmp4.end());
      ++fragments;
    }
    if (fragments >= 4 || std::chrono::steady_clock::now() > deadline) stop->store(true);
  };
  auto ended = run_hevc_encoder_loop(args, runtime);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_GE(fragments, 4);

  const auto file = std::filesystem::temp_directory_path() / ("corvala-colour-" + std::to_string(getpid()) + ".mp4");
  write_file(file, fmp4);
  const std::string probe = run_command(std::string(FFPROBE_EXECUTABLE) +
                                        " -v error -show_entries stream=color_range,color_space,color_transfer,"
                                        "color_primaries -of default=noprint_wrappers=1 '" + file.string() + "'");
  EXPECT_EQ(probe, "color_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");

  const std::string rgb = run_command(std::string(FFMPEG_EXECUTABLE) + " -v error -i '" + file.string() +
                                      "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  std::filesystem::remove(file);
  ASSERT_EQ(rgb.size(), std::size_t{Quadrants::W} * Quadrants::H * 3);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = reinterpret_cast<const unsigned char*>(&rgb[(std::size_t{y} * Quadrants::W + x) * 3]);
    return std::vector<int>{p[0], p[1], p[2]};
  };
  const struct {
    std::uint32_t x, y;
    std::vector<int> rgb;
  } cases[] = {{Quadrants::W / 4, Quadrants::H / 4, {255, 0, 0}},
               {Quadrants::W * 3 / 4, Quadrants::H / 4, {0, 255, 0}},
               {Quadrants::W / 4, Quadrants::H * 3 / 4, {0, 0, 255}},
               {Quadrants::W * 3 / 4, Quadrants::H * 3 / 4, {255, 255, 255}}};
  for (const auto& c : cases) {
    const auto got = pixel(c.x, c.y);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.rgb[i], 6) << c.x << "," << c.y << " channel " << i;
  }
}

}  // namespace
}  // namespace corvala
