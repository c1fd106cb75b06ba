#include "hevc_engine/hevc_transform_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "common/bgra_to_nv12.h"
#include "common/thread_name.h"

namespace corvala {
namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr std::uint64_t BACKPRESSURE_BYTES = 4'194'304;
constexpr std::uint64_t OVERFLOW_BYTES = 8'384'513;  // 8 MiB - 4,095
constexpr std::size_t MAX_TRACKED_FRAMES = 8;
constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;

double millis_between(MonotonicInstant from, MonotonicInstant to) {
  if (to < from) return 0.0;
  return Milliseconds(to - from).count();
}

// One frame slot in 100 ns units: input k is stamped k times this.
std::uint64_t frame_ticks(std::uint32_t fps) {
  return static_cast<std::uint32_t>(TICKS_PER_SECOND) / std::max<std::uint32_t>(fps, 1);
}

// The slot of an output time. An encoder may carry times in a time base of its
// own (90 kHz, say) and give back k * duration rounded to that base, a little
// below or above it: the nearest slot is the input's, a truncating division
// would name the slot before it.
std::uint64_t slot_of(std::int64_t time, std::uint64_t duration) {
  return (static_cast<std::uint64_t>(time) + duration / 2) / duration;
}

bool more_than_five_seconds(MonotonicInstant from, MonotonicInstant to) {
  return to - from > std::chrono::seconds(5);
}

std::string with_description(std::string_view step, const TransformError& error) {
  return std::string(step) + ": " + error.description();
}

// Upper-cases for the name rules: ASCII letters, and the few characters whose
// full upper-case mapping yields ASCII letters.
std::string upper_case_for_rules(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      continue;
    }
    switch (c) {
      case 0x0131: out += "I"; break;    // dotless i
      case 0x017F: out += "S"; break;    // long s
      case 0x00DF: out += "SS"; break;   // sharp s
      case 0x0149: out += "\u02BCN"; break;
      case 0x01F0: out += "J\u030C"; break;
      case 0x1E96: out += "H\u0331"; break;
      case 0x1E97: out += "T\u0308"; break;
      case 0x1E98: out += "W\u030A"; break;
      case 0x1E99: out += "Y\u030A"; break;
      case 0x1E9A: out += "A\u02BE"; break;
      case 0xFB00: out += "FF"; break;
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      default: out += "\x01"; break;  // no ASCII letter can come of it
    }
  }
  return out;
}

// Strict UTF-16 to UTF-8: none for an unpaired surrogate.
std::optional<std::string> utf8_of(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// One candidate's trial; the engine or the failing step's text.
std::expected<TransformEngine, std::string> try_candidate(EncoderTransformPlatform& platform,
                                                          const EncoderCandidate& candidate, std::uint32_t width,
                                                          std::uint32_t height, std::uint32_t fps,
                                                          std::uint32_t bitrate) {
  (void)candidate.activation->set_async_unlock();
  auto transform = candidate.activation->activate();
  if (!transform || !*transform) {
    return std::unexpected(with_description("ActivateObject", transform ? transform_error(0x80004003u) : transform.error()));
  }
  auto attributes = (*transform)->attributes();
  if (!attributes || !*attributes) {
    return std::unexpected(with_description("GetAttributes", attributes ? transform_error(0x80004003u) : attributes.error()));
  }
  auto async = (*attributes)->get_u32(TransformAttribute::Async);
  if (!async || *async != 1) return std::unexpected(std::string("不是异步 MFT"));
  if (auto unlocked = (*attributes)->set_u32(TransformAttribute::AsyncUnlock, 1); !unlocked) {
    return std::unexpected(with_description("解锁异步", unlocked.error()));
  }
  (void)(*attributes)->set_u32(TransformAttribute::LowLatency, 1);

  auto codec = (*transform)->codec_api();
  if (codec) {
    const struct {
      CodecProperty property;
      CodecValue value;
    } table[] = {
        {CodecProperty::LowLatencyMode, {CodecValue::Kind::Bool, 1}},
        {CodecProperty::CommonRealTime, {CodecValue::Kind::Bool, 1}},
        {CodecProperty::DefaultBPictureCount, {CodecValue::Kind::U32, 0}},
        {CodecProperty::GopSize, {CodecValue::Kind::U32, fps}},
    };
    for (const auto& row : table) {
      if (!codec->is_supported(row.property)) continue;
      if (auto set = codec->set_value(row.property, row.value); !set) {
        return std::unexpected("低延迟编码属性 " + std::string(codec_property_guid(row.property)) + ": " +
                               set.error().description());
      }
    }
  }

  std::shared_ptr<MediaType> output_type;
  for (std::uint32_t index = 0; index < 24; ++index) {
    auto available = (*transform)->output_available_type(index);
    if (!available || !*available) break;
    auto subtype = (*available)->get_guid(MediaKey::Subtype);
    if (subtype && *subtype == MediaGuid::Hevc) {
      output_type = *available;
      break;
    }
  }
  if (!output_type) {
    auto created = platform.create_media_type();
    if (!created || !*created) {
      return std::unexpected(with_description("MFCreateMediaType(输出)", created ? transform_error(0x80004003u) : created.error()));
    }
    output_type = *created;
    if (auto set = output_type->set_guid(MediaKey::MajorType, MediaGuid::Video); !set) {
      return std::unexpected(with_description("out major", set.error()));
    }
    if (auto set = output_type->set_guid(MediaKey::Subtype, MediaGuid::Hevc); !set) {
      return std::unexpected(with_description("out HEVC", set.error()));
    }
  }
  if (auto configured = configure_hevc_output_type(*output_type, width, height, fps, bitrate); !configured) {
    return std::unexpected(configured.error());
  }
  if (auto set = (*transform)->set_output_type(output_type); !set) {
    return std::unexpected(with_description("SetOutputType(HEVC)", set.error()));
  }

  auto input = platform.create_media_type();
  if (!input || !*input) {
    return std::unexpected(with_description("MFCreateMediaType(输入)", input ? transform_error(0x80004003u) : input.error()));
  }
  const std::uint64_t frame_size = (std::uint64_t{width} << 32) | height;
  const std::uint64_t frame_rate = (std::uint64_t{fps} << 32) | 1;
  if (auto set = (*input)->set_guid(MediaKey::MajorType, MediaGuid::Video); !set) {
    return std::unexpected(with_description("SetGUID(MAJOR)", set.error()));
  }
  if (auto set = (*input)->set_guid(MediaKey::Subtype, MediaGuid::Nv12); !set) {
    return std::unexpected(with_description("SetGUID(NV12)", set.error()));
  }
  if (auto set = (*input)->set_u32(MediaKey::InterlaceMode, 2); !set) {
    return std::unexpected(with_description("SetUINT32(INTERLACE)", set.error()));
  }
  if (auto set = (*input)->set_u64(MediaKey::FrameSize, frame_size); !set) {
    return std::unexpected(with_description("SetUINT64(FRAME_SIZE)", set.error()));
  }
  if (auto set = (*input)->set_u64(MediaKey::FrameRate, frame_rate); !set) {
    return std::unexpected(with_description("SetUINT64(FRAME_RATE)", set.error()));
  }
  if (auto set = (*transform)->set_input_type(*input); !set) {
    return std::unexpected(with_description("SetInputType(NV12 系统内存)", set.error()));
  }
  auto info = (*transform)->output_stream_info();
  if (!info) return std::unexpected(with_description("GetOutputStreamInfo", info.error()));
  auto events = (*transform)->event_source();
  if (!events || !*events) {
    return std::unexpected(with_description("cast IMFMediaEventGenerator", events ? transform_error(0x80004002u) : events.error()));
  }

  TransformEngine engine;
  engine.transform = *transform;
  engine.output_type = output_type;
  engine.events = *events;
  engine.codec_api = codec;
  engine.output_buffer_size = std::max<std::uint32_t>(info->size, 4096);
  engine.transform_provides_samples = (info->flags & OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
  engine.mux.width = width;
  engine.mux.height = height;
  engine.mux.fps = fps;
  engine.mux.bitrate = bitrate;
  return engine;
}

}  // namespace

std::uint32_t hevc_bitrate(const std::optional<std::string>& percent) {
  constexpr std::uint32_t DEFAULT = 2'000'000;
  if (!percent) return DEFAULT;
  std::string_view text = *percent;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return DEFAULT;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return DEFAULT;
  }
  const std::uint64_t clamped = std::clamp<std::uint64_t>(value, 25, 100);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(clamped * 20'000, 800'000));
}

void collect_encoder_candidates(const ActivationList& activations, EncoderPreference preference,
                                std::vector<EncoderCandidate>& candidates) {
  for (const auto& activation : activations) {
    if (!activation) continue;
    auto name16 = activation->friendly_name();
    if (!name16) continue;
    auto name = utf8_of(*name16);
    if (!name) continue;
    const std::string upper = upper_case_for_rules(*name16);
    if (preference == EncoderPreference::Nvidia && !contains(upper, "NVIDIA")) continue;
    if (preference == EncoderPreference::Intel && !contains(upper, "INTEL")) continue;
    if (!contains(upper, "HEVC") && !contains(upper, "H265") && !contains(upper, "H.265")) continue;
    const std::uint8_t priority = contains(upper, "NVIDIA") ? 0 : contains(upper, "INTEL") ? 1 : 2;
    candidates.push_back(EncoderCandidate{std::move(*name), priority, activation});
  }
}

std::expected<void, std::string> configure_hevc_output_type(MediaType& type, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps,
                                                            std::uint32_t bitrate) {
  if (auto set = type.set_u32(MediaKey::AvgBitrate, bitrate); !set) {
    return std::unexpected(with_description("AVG_BITRATE", set.error()));
  }
  if (auto set = type.set_u64(MediaKey::FrameSize, (std::uint64_t{width} << 32) | height); !set) {
    return std::unexpected(with_description("FRAME_SIZE", set.error()));
  }
  if (auto set = type.set_u64(MediaKey::FrameRate, (std::uint64_t{fps} << 32) | 1); !set) {
    return std::unexpected(with_description("FRAME_RATE", set.error()));
  }
  if (auto set = type.set_u32(MediaKey::InterlaceMode, 2); !set) {
    return std::unexpected(with_description("INTERLACE", set.error()));
  }
  if (auto set = type.set_u32(MediaKey::Profile, 1); !set) {
    return std::unexpected(with_description("PROFILE", set.error()));
  }
  if (auto set = type.set_u32(MediaKey::MaxKeyframeSpacing, fps); !set) {
    return std::unexpected(with_description("KEYFRAME_SPACING", set.error()));
  }
  // The input frames are converted with BT.709 at limited range: without this
  // description decoders take BT.601 and shift every colour. A transform that
  // refuses it still encodes, so a refusal costs the colours, not the candidate.
  (void)type.set_u32(MediaKey::VideoPrimaries, VIDEO_PRIMARIES_BT709);
  (void)type.set_u32(MediaKey::TransferFunction, TRANSFER_FUNCTION_709);
  (void)type.set_u32(MediaKey::YuvMatrix, YUV_MATRIX_BT709);
  (void)type.set_u32(MediaKey::NominalRange, NOMINAL_RANGE_16_235);
  return {};
}

std::expected<TransformEngine, std::string> create_hevc_mft(EncoderTransformPlatform& platform, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps,
                                                            std::uint32_t bitrate, EncoderPreference preference,
                                                            const std::function<void(std::string_view)>& line) {
  auto listed = platform.enumerate_hardware_encoders();
  if (!listed) return std::unexpected(with_description("MFTEnumEx(硬件 HEVC)", listed.error()));
  std::vector<EncoderCandidate> candidates;
  collect_encoder_candidates(*listed, preference, candidates);

  if (preference != EncoderPreference::Intel) {
    for (const GpuAdapter& adapter : platform.adapters()) {
      if (adapter.vendor_id != 0x10DE) continue;
      auto found = platform.enumerate_adapter_encoders(adapter.luid);
      if (!found) continue;
      std::vector<EncoderCandidate> on_adapter;
      collect_encoder_candidates(*found, EncoderPreference::Nvidia, on_adapter);
      for (auto& candidate : on_adapter) {
        candidate.name += " [NVIDIA adapter]";
        candidate.priority = 0;
        candidates.insert(candidates.begin(), std::move(candidate));
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const EncoderCandidate& a, const EncoderCandidate& b) { return a.priority < b.priority; });

  std::vector<std::string> failures;
  for (const EncoderCandidate& candidate : candidates) {
    auto engine = try_candidate(platform, candidate, width, height, fps, bitrate);
    if (!engine) {
      failures.push_back(candidate.name + ": " + engine.error());
      continue;
    }
    engine->chosen_name = candidate.name;
    engine->description =
        failures.empty() ? candidate.name : candidate.name + "（优先候选不可用：" + join(failures, " | ") + "）";
    if (line) {
      line("hevc: 硬件编码器 " + candidate.name + ", " + std::to_string(width) + "x" + std::to_string(height) + "@" +
           std::to_string(fps) + ", " + std::to_string(bitrate) + "bps\n");
    }
    return engine;
  }
  return std::unexpected(std::string(ALL_ENCODERS_FAILED) + join(failures, " | "));
}

std::expected<DrainOutcome, std::string> drain_mft_output(EncoderTransform& transform,
                                                          const std::shared_ptr<MediaType>& output_type,
                                                          bool transform_provides_samples,
                                                          std::uint32_t output_buffer_size, std::uint32_t fps) {
  OutputDataBuffer output;
  if (!transform_provides_samples) {
    output.sample = std::make_shared<MediaSample>();
    output.sample->buffers.push_back(MediaBuffer::memory(output_buffer_size));
  }
  auto processed = transform.process_output(output);
  const std::uint64_t duration = frame_ticks(fps);
  const bool format_change = (output.status & OUTPUT_DATA_BUFFER_FORMAT_CHANGE) != 0;
  if ((!processed && processed.error().code == TRANSFORM_STREAM_CHANGE_CODE) || format_change) {
    if (auto set = transform.set_output_type(output_type); !set) {
      return std::unexpected(with_description("SetOutputType(重声明)", set.error()));
    }
    DrainOutcome outcome;
    // A sample dropped with the change still answers its input.
    if (processed && output.sample && output.sample->time && *output.sample->time >= 0 &&
        !output.sample->buffers.empty() && output.sample->buffers[0]->current_length > 0) {
      outcome.answered = slot_of(*output.sample->time, duration);
    }
    return outcome;
  }
  if (!processed) {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", processed.error().code);
    return std::unexpected("ProcessOutput [0x" + std::string(code) + "]: " + processed.error().description());
  }
  if (!output.sample) return std::unexpected(std::string("ProcessOutput 没有样本"));
  const MediaSample& sample = *output.sample;
  if (!sample.time) return std::unexpected(with_description("GetSampleTime", transform_error(ATTRIBUTE_NOT_FOUND_CODE)));
  if (*sample.time < 0) return std::unexpected(std::string("HEVC 输出时间戳为负"));
  if (sample.decode_time && static_cast<std::int64_t>(*sample.decode_time) != *sample.time) {
    return std::unexpected(std::string("HEVC 输出包含 B 帧，拒绝低延迟协议"));
  }
  const std::uint64_t index = slot_of(*sample.time, duration);
  Bytes data;
  for (const auto& buffer : sample.buffers) {
    const std::size_t length = std::min(buffer->current_length, buffer->data.size());
    data.insert(data.end(), buffer->data.begin(), buffer->data.begin() + static_cast<std::ptrdiff_t>(length));
  }
  DrainOutcome outcome;
  if (data.empty()) {
    outcome.answered = index;
  } else {
    outcome.unit = AccessUnit{std::move(data), index};
  }
  return outcome;
}

std::expected<std::shared_ptr<MediaSample>, std::string> build_input_sample(ProvidedFrame frame, std::uint32_t width,
                                                                            std::uint32_t height, std::uint32_t fps,
                                                                            std::uint64_t frame_index) {
  const std::size_t pixels = std::size_t{width} * height;
  const std::size_t length = frame.pixels ? frame.pixels->size() : 0;
  if (frame.kind == ProvidedFrame::Kind::Nv12 && (width % 2 != 0 || height % 2 != 0 || length != pixels * 3 / 2)) {
    return std::unexpected(std::string("NV12 packed frame size invalid"));
  }
  if (frame.kind != ProvidedFrame::Kind::Nv12 &&
      (frame.kind != ProvidedFrame::Kind::Bgra || width % 2 != 0 || height % 2 != 0 || length != pixels * 4)) {
    return std::unexpected(std::string("BGRA/NV12 缓冲区尺寸或步长无效"));
  }
  auto buffer = MediaBuffer::nv12(width, height);
  const std::uint8_t* source = frame.pixels->data();
  if (frame.kind == ProvidedFrame::Kind::Nv12) {
    for (std::uint32_t row = 0; row < height + height / 2; ++row) {
      std::memcpy(buffer->data.data() + row * buffer->pitch, source + std::size_t{row} * width, width);
    }
  } else {
    bgra_to_nv12(*frame.pixels, width, height, buffer->data.data(), buffer->pitch);
  }
  buffer->current_length = buffer->data.size();
  frame.pixels.reset();
  auto sample = std::make_shared<MediaSample>();
  sample->buffers.push_back(std::move(buffer));
  const std::uint64_t duration = frame_ticks(fps);
  sample->time = static_cast<std::int64_t>(frame_index * duration);
  sample->duration = static_cast<std::int64_t>(duration);
  return sample;
}

namespace {

struct TrackedFrame {
  MonotonicInstant submitted_at{};
  double source_ms = 0;
  double nv12_ms = 0;
};

class EncoderLoop {
 public:
  EncoderLoop(const EncoderThreadArgs& args, const EncoderRuntime& runtime)
      : args_(args), runtime_(runtime), clock_(*runtime.clock), packet_limit_(std::max<std::uint64_t>(args.fps / 4, 4)) {}

  std::optional<std::string> run() {
    const std::uint32_t bitrate = hevc_bitrate(runtime_.bitrate_percent ? runtime_.bitrate_percent() : std::nullopt);
    auto created = create_hevc_mft(*runtime_.platform, args_.width, args_.height, args_.fps, bitrate,
                                   args_.preference, runtime_.diagnostic_line);
    if (!created) return created.error();
    engine_ = std::move(*created);
    engine_.mux.diagnostic_line = runtime_.diagnostic_line;
    ResetBook& book = engine_.mux.resets;
    book.encoder_instance = args_.instance;
    book.encoder_start_reason = args_.start_reason;
    PendingReset start;
    start.trigger = clock_.now();
    start.reset_reason = ResetReason::EncoderStart;
    start.queue_packet_limit = packet_limit_;
    book.pending = start;
    {
      std::lock_guard lock(args_.shared->mutex);
      args_.shared->state.status = engine_.description;
    }
    if (auto begun = engine_.transform->process_message(TransformMessage::NotifyBeginStreaming); !begun) {
      return with_description("NOTIFY_BEGIN_STREAMING", begun.error());
    }
    if (auto started = engine_.transform->process_message(TransformMessage::NotifyStartOfStream); !started) {
      return with_description("NOTIFY_START_OF_STREAM", started.error());
    }
    const MonotonicInstant now = clock_.now();
    next_input_deadline_ = stall_reference_ = previous_pass_ = now;
    {
      // The owner's stall clock starts here, not when the handle was made:
      // a slow set-up is not a stall.
      std::lock_guard lock(args_.shared->mutex);
      args_.shared->state.last_activity = now;
      args_.shared->state.setting_up = false;
    }
    for (;;) {
      if (args_.stop->load()) {
        drain_and_stop();
        return std::nullopt;
      }
      if (auto failed = pass()) return failed;
    }
  }

 private:
  std::optional<std::string> pass() {
    const MonotonicInstant now = clock_.now();
    const MonotonicInstant elapsed_from = previous_pass_;
    previous_pass_ = now;
    bool backpressured = false;
    {
      std::lock_guard lock(args_.shared->mutex);
      HevcEncoderState& state = args_.shared->state;
      if (state.capture_backpressured && now > elapsed_from) state.capture_paused_ms += millis_between(elapsed_from, now);
      const std::uint64_t queued = state.queue.size();
      const std::uint64_t pending = queued + in_flight_ < queued ? UINT64_MAX : queued + in_flight_;
      backpressured = pending >= packet_limit_ - 1 || state.queued_bytes >= BACKPRESSURE_BYTES;
      if (backpressured && !state.capture_backpressured) state.capture_pause_count += 1;
      state.capture_backpressured = backpressured;
      state.encoder_in_flight = in_flight_;
      state.flow_packet_budget = packet_limit_ - 1;
      if (backpressured && in_flight_ == 0) {
        state.last_activity = now;
        stall_reference_ = now;
      }
    }
    if (!backpressured && input_credits_ > 0 && in_flight_ <= 1 && now >= next_input_deadline_) {
      if (auto failed = give_input(now)) return failed;
    }
    if (auto failed = handle_one_event()) return failed;
    if (more_than_five_seconds(stall_reference_, clock_.now())) return std::string(ENCODER_NO_OUTPUT);
    return std::nullopt;
  }

  std::optional<std::string> give_input(MonotonicInstant now) {
    const MonotonicInstant before_source = clock_.now();
    ProvidedFrame frame = args_.provider->provide();
    const double source_ms = millis_between(before_source, clock_.now());
    if (frame.kind == ProvidedFrame::Kind::None || !frame.pixels) return std::nullopt;
    if (frame.width != args_.width || frame.height != args_.height ||
        (frame.kind == ProvidedFrame::Kind::Bgra &&
         frame.pixels->size() != std::size_t{args_.width} * args_.height * 4)) {
      return std::string(CAPTURE_SIZE_CHANGED);
    }
    if (!start_instant_) {
      engine_.mux.start_wall_ms = runtime_.wall_clock->unix_millis();
      start_instant_ = now;
    }
    const double seconds = std::chrono::duration<double>(now - *start_instant_).count() * args_.fps;
    std::uint64_t slot = 0;
    if (seconds > 0 && !std::isnan(seconds)) {
      slot = seconds >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(std::floor(seconds));
    }
    if (slot > engine_.next_frame_index) {
      std::lock_guard lock(args_.shared->mutex);
      args_.shared->state.capture_skipped_slots += slot - engine_.next_frame_index;
      engine_.next_frame_index = slot;
    }
    const std::uint64_t k = engine_.next_frame_index;
    // A key frame opens every second of slots, at the first slot encoded in it:
    // when the encoder falls behind, the slot at the second's start may well be
    // skipped, and key frames must not drift apart with it.
    const std::uint64_t second = k / args_.fps;
    const bool new_second = !keyed_second_ || *keyed_second_ != second;
    keyed_second_ = second;
    if ((new_second || engine_.mux.waiting_for_keyframe) && engine_.codec_api) {
      (void)engine_.codec_api->set_value(CodecProperty::ForceKeyFrame, CodecValue{CodecValue::Kind::U32, 1});
    }
    const MonotonicInstant before_sample = clock_.now();
    auto sample = build_input_sample(std::move(frame), args_.width, args_.height, args_.fps, k);
    const double nv12_ms = millis_between(before_sample, clock_.now());
    if (!sample) return sample.error();
    tracked_[k] = TrackedFrame{now, source_ms, nv12_ms};
    while (tracked_.size() > MAX_TRACKED_FRAMES) tracked_.erase(tracked_.begin());
    const MonotonicInstant before_input = clock_.now();
    auto given = engine_.transform->process_input(*sample);
    const double input_ms = millis_between(before_input, clock_.now());
    if (!given) {
      char code[16];
      std::snprintf(code, sizeof code, "%08X", given.error().code);
      return "ProcessInput [0x" + std::string(code) + "]: " + given.error().description();
    }
    {
      std::lock_guard lock(args_.shared->mutex);
      args_.shared->state.mft_input_ms = input_ms;
    }
    engine_.next_frame_index += 1;
    next_input_deadline_ =
        *start_instant_ + std::chrono::duration_cast<MonotonicInstant::duration>(std::chrono::duration<double>(
                              static_cast<double>(engine_.next_frame_index) / args_.fps));
    input_credits_ -= 1;
    in_flight_ += 1;
    return std::nullopt;
  }

  std::optional<std::string> handle_one_event() {
    auto event = engine_.events->get_event(true);
    if (!event) {
      if (event.error().code == NO_EVENTS_AVAILABLE_CODE) {
        runtime_.sleep_1ms();
        return std::nullopt;
      }
      return with_description("GetEvent", event.error());
    }
    if (!event->status) return with_description("MFT event status", event->status.error());
    if ((*event->status & 0x80000000u) != 0) {
      return with_description("MFT event failure", TransformError{*event->status, event->status_message});
    }
    if (!event->type) return with_description("event GetType", event->type.error());
    if (*event->type == EVENT_NEED_INPUT) input_credits_ += 1;
    if (*event->type == EVENT_HAVE_OUTPUT) return take_output();
    return std::nullopt;
  }

  void retire(std::uint64_t index) {
    if (in_flight_ > 0) in_flight_ -= 1;
    tracked_.erase(index);
  }

  std::optional<std::string> take_output() {
    const MonotonicInstant before = clock_.now();
    auto drained = drain_mft_output(*engine_.transform, engine_.output_type, engine_.transform_provides_samples,
                                    engine_.output_buffer_size, args_.fps);
    const double output_ms = millis_between(before, clock_.now());
    {
      std::lock_guard lock(args_.shared->mutex);
      args_.shared->state.mft_output_ms = output_ms;
    }
    if (!drained) return drained.error();
    if (!drained->unit) {
      // An output without an access unit still answers its input: without
      // retiring it, two such outputs would stop input for good.
      if (drained->answered && tracked_.contains(*drained->answered)) retire(*drained->answered);
      return std::nullopt;
    }
    AccessUnit unit = std::move(*drained->unit);
    const MonotonicInstant now = clock_.now();
    if (in_flight_ > 0) in_flight_ -= 1;
    stall_reference_ = now;
    std::lock_guard lock(args_.shared->mutex);
    HevcEncoderState& state = args_.shared->state;
    state.last_output = state.last_activity = now;
    if (auto tracked = tracked_.find(unit.frame_index); tracked != tracked_.end()) {
      state.source_ms = tracked->second.source_ms;
      state.nv12_ms = tracked->second.nv12_ms;
      state.encode_ms = millis_between(tracked->second.submitted_at, now);
      tracked_.erase(tracked);
    }
    if (!held_) {
      held_ = std::move(unit);
      return std::nullopt;
    }
    if (unit.frame_index <= held_->frame_index || unit.frame_index - held_->frame_index > 4'294'967) {
      return std::string(OUTPUT_TIMESTAMP_INVALID);
    }
    const auto duration = static_cast<std::uint32_t>((unit.frame_index - held_->frame_index) * 1000);
    admit_held(state);
    const MonotonicInstant before_wrap = clock_.now();
    auto packet = build_video_packet(engine_.mux, held_->bytes, held_->frame_index, duration, before_wrap);
    state.fmp4_wrap_ms = millis_between(before_wrap, clock_.now());
    if (!packet) return packet.error();
    const ResetBook& book = engine_.mux.resets;
    state.resets_emitted = book.resets_emitted;
    state.overflow_count = book.overflow_count;
    state.total_dropped_packets = book.total_dropped_packets;
    state.waiting_for_keyframe = engine_.mux.waiting_for_keyframe;
    if (*packet) {
      if ((*packet)->size() > QUEUE_BYTE_LIMIT) return std::string(FRAGMENT_TOO_LARGE);
      const std::uint64_t media_epoch =
          engine_.mux.start_wall_ms + engine_.mux.epoch_base_index * 1000 / args_.fps;
      if (engine_.mux.resets.last_reset) {
        state.last_reset_reason = engine_.mux.resets.last_reset->reset_reason;
        state.last_reset_id = engine_.mux.resets.last_reset->reset_id;
        engine_.mux.resets.last_reset.reset();
      }
      state.queued_bytes += (*packet)->size();
      state.queue.push_back(EncodedPacket{std::move(**packet), media_epoch, now});
      state.queued_packets = state.queue.size();
    }
    held_ = std::move(unit);
    return std::nullopt;
  }

  // Queue admission of the held sample: an overflow empties the queue and
  // opens (or joins) a reset.
  void admit_held(HevcEncoderState& state) {
    const std::uint64_t queued = state.queue.size();
    const bool packets_hit = queued >= packet_limit_;
    const std::uint64_t held_bytes = held_->bytes.size();
    const std::uint64_t total = state.queued_bytes + held_bytes < state.queued_bytes ? UINT64_MAX
                                                                                    : state.queued_bytes + held_bytes;
    const bool bytes_hit = total >= OVERFLOW_BYTES;
    if (!packets_hit && !bytes_hit) return;
    const ResetReason reason = packets_hit && bytes_hit ? ResetReason::QueueBothLimits
                               : packets_hit            ? ResetReason::QueuePacketLimit
                                                        : ResetReason::QueueByteLimit;
    const MonotonicInstant now = clock_.now();
    ResetBook& book = engine_.mux.resets;
    book.overflow_count += 1;
    book.total_dropped_packets += queued;
    if (book.pending && book.pending->reset_reason != ResetReason::EncoderStart) {
      if (book.pending->reset_reason != reason) book.pending->reset_reason = ResetReason::QueueBothLimits;
      book.pending->dropped_packets += queued;
      book.pending->coalesced_overflows += 1;
    } else {
      PendingReset reset;
      reset.trigger = now;
      reset.trigger_output_seq = held_->frame_index;
      reset.queue_packets_before = queued;
      reset.queue_bytes_before = state.queued_bytes;
      reset.queue_oldest_ms = state.queue.empty() ? 0.0 : millis_between(state.queue.front().enqueued_at, now);
      reset.queue_packet_limit = packet_limit_;
      reset.queue_byte_limit = QUEUE_BYTE_LIMIT;
      reset.encoded_sample_bytes = held_bytes;
      reset.in_flight = in_flight_;
      reset.dequeue_gap_ms = state.last_dequeue ? millis_between(*state.last_dequeue, now) : 0.0;
      reset.source_ms = state.source_ms;
      reset.nv12_ms = state.nv12_ms;
      reset.encode_ms = state.encode_ms;
      reset.dropped_packets = queued;
      reset.coalesced_overflows = 1;
      reset.skipped_until_keyframe = 0;
      reset.reset_reason = reason;
      book.pending = reset;
    }
    state.queue.clear();
    state.queued_bytes = 0;
    engine_.mux.waiting_for_keyframe = true;
  }

  void drain_and_stop() {
    (void)engine_.transform->process_message(TransformMessage::CommandDrain);
    const MonotonicInstant started = clock_.now();
    while (clock_.now() - started < std::chrono::milliseconds(250)) {
      auto event = engine_.events->get_event(true);
      if (!event || !event->type) {
        runtime_.sleep_1ms();
        continue;
      }
      if (*event->type == EVENT_DRAIN_COMPLETE) break;
      if (*event->type == EVENT_HAVE_OUTPUT) {
        (void)drain_mft_output(*engine_.transform, engine_.output_type, engine_.transform_provides_samples,
                               engine_.output_buffer_size, args_.fps);
      }
    }
    (void)engine_.transform->process_message(TransformMessage::NotifyEndOfStream);
    (void)engine_.transform->process_message(TransformMessage::CommandFlush);
  }

  const EncoderThreadArgs& args_;
  const EncoderRuntime& runtime_;
  const MonotonicClock& clock_;
  const std::uint64_t packet_limit_;
  TransformEngine engine_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t input_credits_ = 0;
  MonotonicInstant next_input_deadline_{};
  MonotonicInstant stall_reference_{};
  MonotonicInstant previous_pass_{};
  std::optional<MonotonicInstant> start_instant_;
  std::optional<std::uint64_t> keyed_second_;  // the second of slots of the last input
  std::optional<AccessUnit> held_;
  std::map<std::uint64_t, TrackedFrame> tracked_;
};

void write_stderr(std::string_view line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

class TransformHevcEngine final : public HevcEngine {
 public:
  explicit TransformHevcEngine(EncoderRuntime runtime) : runtime_(std::make_shared<EncoderRuntime>(std::move(runtime))) {}

  std::expected<HevcEncoderHandle, std::string> start_hevc_encoder(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::shared_ptr<FrameProvider> provider,
      EncoderPreference preference, EncoderStartReason reason) override {
    const std::uint64_t instance = take_encoder_instance();
    if (!encoder_parameters_valid(width, height, fps)) {
      provider.reset();
      return std::unexpected(std::string(ENCODER_PARAMETERS_INVALID));
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = new_encoder_shared(instance, reason, runtime_->clock->now());
    shared->state.setting_up = true;  // until the thread's set-up ends
    EncoderThreadArgs args{std::move(provider), instance, stop, shared, width, height, fps, reason, preference};
    try {
      encoder_thread_started();
      std::thread([args = std::move(args), runtime = runtime_]() mutable {
        set_current_thread_name("mf-hevc-encoder");
        hevc_encoder_thread_main(std::move(args), *runtime);
        encoder_thread_ended();
      }).detach();
    } catch (const std::system_error& error) {
      encoder_thread_ended();
      return std::unexpected("无法启动 HEVC 编码线程: " + std::string(error.what()));
    }
    return HevcEncoderHandle(shared, stop);
  }

  HardwarePrecheck run_hardware_precheck(EncoderPreference preference) override {
    HardwarePrecheck result{false, std::string(PRECHECK_THREAD_FAILED)};
    try {
      std::thread trial([&] {
        try {
          auto probed = probe_hardware_encoder(*runtime_, preference);
          result = probed ? HardwarePrecheck{true, *probed} : HardwarePrecheck{false, probed.error()};
        } catch (...) {
          result = {false, std::string(PRECHECK_THREAD_FAILED)};
        }
      });
      trial.join();
    } catch (const std::system_error&) {
      // No trial thread at all: reported like one that ended abnormally.
    }
    return result;
  }

 private:
  std::shared_ptr<EncoderRuntime> runtime_;
};

}  // namespace

EncoderRuntime system_encoder_runtime(std::shared_ptr<EncoderTransformPlatform> platform) {
  EncoderRuntime runtime;
  runtime.platform = std::move(platform);
  runtime.clock = system_monotonic_clock();
  runtime.wall_clock = system_wall_clock();
  runtime.sleep_1ms = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  runtime.diagnostic_line = write_stderr;
  runtime.bitrate_percent = []() -> std::optional<std::string> {
    const char* value = std::getenv("PEBBLETON_HEVC_BITRATE_PERCENT");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return runtime;
}

std::optional<std::string> run_hevc_encoder_loop(const EncoderThreadArgs& args, const EncoderRuntime& runtime) {
  return EncoderLoop(args, runtime).run();
}

void hevc_encoder_thread_main(EncoderThreadArgs args, const EncoderRuntime& runtime) {
  std::optional<std::string> error;
  try {
    error = run_hevc_encoder_loop(args, runtime);
  } catch (const std::exception& failure) {
    error = std::string("HEVC 编码线程异常: ") + failure.what();
  } catch (...) {
    error = std::string("HEVC 编码线程异常");
  }
  if (error) {
    std::lock_guard lock(args.shared->mutex);
    args.shared->state.error = std::move(error);
  }
}

std::expected<std::string, std::string> probe_hardware_encoder(const EncoderRuntime& runtime,
                                                               EncoderPreference preference) {
  auto engine = create_hevc_mft(*runtime.platform, 1280, 720, 10, 800'000, preference, runtime.diagnostic_line);
  if (!engine) return std::unexpected(engine.error());
  return engine->description;
}

std::shared_ptr<HevcEngine> new_transform_hevc_engine(EncoderRuntime runtime) {
  return std::make_shared<TransformHevcEngine>(std::move(runtime));
}

}  // namespace corvala
