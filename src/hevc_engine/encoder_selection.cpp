#include "hevc_engine/encoder_selection.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "hevc_engine/hevc_encoder.h"
#include "hevc_engine/transform_error_text.h"

namespace corvala {
namespace {

constexpr std::uint32_t POINTER_CODE = 0x80004003u;       // success without the object
constexpr std::uint32_t NO_INTERFACE_CODE = 0x80004002u;  // the object lacks the interface
constexpr std::uint32_t NVIDIA_VENDOR_ID = 0x10DE;
constexpr std::uint32_t OUTPUT_TYPES_TRIED = 24;

// The size, rate and bit rate an encoder is set up for.
struct StreamShape {
  std::uint32_t width = 0, height = 0, fps = 0, bitrate = 0;
};

using Step = std::expected<void, std::string>;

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

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Activation and the transform's asynchronous, low-latency attributes.
std::expected<std::shared_ptr<EncoderTransform>, std::string> activate_async(TransformActivation& activation) {
  (void)activation.set_async_unlock();
  auto transform = activation.activate();
  if (!transform || !*transform) {
    return std::unexpected(with_description("ActivateObject", missing_or(transform, POINTER_CODE)));
  }
  auto attributes = (*transform)->attributes();
  if (!attributes || !*attributes) {
    return std::unexpected(with_description("GetAttributes", missing_or(attributes, POINTER_CODE)));
  }
  auto async = (*attributes)->get_u32(TransformAttribute::Async);
  if (!async || *async != 1) return std::unexpected(std::string("不是异步 MFT"));
  if (auto unlocked = (*attributes)->set_u32(TransformAttribute::AsyncUnlock, 1); !unlocked) {
    return std::unexpected(with_description("解锁异步", unlocked.error()));
  }
  (void)(*attributes)->set_u32(TransformAttribute::LowLatency, 1);
  return *transform;
}

// The low-latency codec properties the transform supports; a transform
// without the codec interface skips them.
Step set_codec_properties(CodecApi* codec, std::uint32_t fps) {
  if (codec == nullptr) return {};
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
  return {};
}

// The first HEVC type among the transform's first output types, else a new one.
std::expected<std::shared_ptr<MediaType>, std::string> hevc_output_type(EncoderTransformPlatform& platform,
                                                                        EncoderTransform& transform) {
  for (std::uint32_t index = 0; index < OUTPUT_TYPES_TRIED; ++index) {
    auto available = transform.output_available_type(index);
    if (!available || !*available) break;
    auto subtype = (*available)->get_guid(MediaKey::Subtype);
    if (subtype && *subtype == MediaGuid::Hevc) return *available;
  }
  auto created = platform.create_media_type();
  if (!created || !*created) {
    return std::unexpected(with_description("MFCreateMediaType(输出)", missing_or(created, POINTER_CODE)));
  }
  if (auto set = (*created)->set_guid(MediaKey::MajorType, MediaGuid::Video); !set) {
    return std::unexpected(with_description("out major", set.error()));
  }
  if (auto set = (*created)->set_guid(MediaKey::Subtype, MediaGuid::Hevc); !set) {
    return std::unexpected(with_description("out HEVC", set.error()));
  }
  return *created;
}

std::expected<std::shared_ptr<MediaType>, std::string> set_hevc_output(EncoderTransformPlatform& platform,
                                                                       EncoderTransform& transform,
                                                                       const StreamShape& shape) {
  auto output_type = hevc_output_type(platform, transform);
  if (!output_type) return output_type;
  if (auto configured = configure_hevc_output_type(**output_type, shape.width, shape.height, shape.fps,
                                                   shape.bitrate);
      !configured) {
    return std::unexpected(configured.error());
  }
  if (auto set = transform.set_output_type(*output_type); !set) {
    return std::unexpected(with_description("SetOutputType(HEVC)", set.error()));
  }
  return output_type;
}

// NV12 frames in system memory, progressive, of the stream's size and rate.
Step set_nv12_input(EncoderTransformPlatform& platform, EncoderTransform& transform, const StreamShape& shape) {
  auto created = platform.create_media_type();
  if (!created || !*created) {
    return std::unexpected(with_description("MFCreateMediaType(输入)", missing_or(created, POINTER_CODE)));
  }
  MediaType& input = **created;
  const std::uint64_t frame_size = (std::uint64_t{shape.width} << 32) | shape.height;
  const std::uint64_t frame_rate = (std::uint64_t{shape.fps} << 32) | 1;
  const std::array<std::pair<std::string_view, std::function<TransformResult<void>()>>, 5> steps = {{
      {"SetGUID(MAJOR)", [&] { return input.set_guid(MediaKey::MajorType, MediaGuid::Video); }},
      {"SetGUID(NV12)", [&] { return input.set_guid(MediaKey::Subtype, MediaGuid::Nv12); }},
      {"SetUINT32(INTERLACE)", [&] { return input.set_u32(MediaKey::InterlaceMode, 2); }},
      {"SetUINT64(FRAME_SIZE)", [&] { return input.set_u64(MediaKey::FrameSize, frame_size); }},
      {"SetUINT64(FRAME_RATE)", [&] { return input.set_u64(MediaKey::FrameRate, frame_rate); }},
  }};
  for (const auto& [step, set] : steps) {
    if (auto done = set(); !done) return std::unexpected(with_description(step, done.error()));
  }
  if (auto set = transform.set_input_type(*created); !set) {
    return std::unexpected(with_description("SetInputType(NV12 系统内存)", set.error()));
  }
  return {};
}

// The engine around a configured transform: its output buffer needs and events.
std::expected<HevcEngine, std::string> engine_of(std::shared_ptr<EncoderTransform> transform,
                                                 std::shared_ptr<MediaType> output_type,
                                                 std::shared_ptr<CodecApi> codec, const StreamShape& shape) {
  auto info = transform->output_stream_info();
  if (!info) return std::unexpected(with_description("GetOutputStreamInfo", info.error()));
  auto events = transform->event_source();
  if (!events || !*events) {
    return std::unexpected(with_description("cast IMFMediaEventGenerator", missing_or(events, NO_INTERFACE_CODE)));
  }
  HevcEngine engine;
  engine.transform = std::move(transform);
  engine.output_type = std::move(output_type);
  engine.events = *events;
  engine.codec_api = std::move(codec);
  engine.output_buffer_size = std::max<std::uint32_t>(info->size, 4096);
  engine.transform_provides_samples = (info->flags & OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
  engine.mux.width = shape.width;
  engine.mux.height = shape.height;
  engine.mux.fps = shape.fps;
  engine.mux.bitrate = shape.bitrate;
  return engine;
}

// One candidate's trial; the engine or the failing step's text.
std::expected<HevcEngine, std::string> try_candidate(EncoderTransformPlatform& platform,
                                                     const EncoderCandidate& candidate, const StreamShape& shape) {
  auto transform = activate_async(*candidate.activation);
  if (!transform) return std::unexpected(transform.error());
  auto codec = (*transform)->codec_api();
  if (auto set = set_codec_properties(codec.get(), shape.fps); !set) return std::unexpected(set.error());
  auto output_type = set_hevc_output(platform, **transform, shape);
  if (!output_type) return std::unexpected(output_type.error());
  if (auto input = set_nv12_input(platform, **transform, shape); !input) return std::unexpected(input.error());
  return engine_of(std::move(*transform), std::move(*output_type), std::move(codec), shape);
}

// The candidates found through NVIDIA adapters, the one found last first,
// ahead of `candidates`.
void add_adapter_candidates(EncoderTransformPlatform& platform, std::vector<EncoderCandidate>& candidates) {
  for (const GpuAdapter& adapter : platform.adapters()) {
    if (adapter.vendor_id != NVIDIA_VENDOR_ID) continue;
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

// Every candidate for the preference, in the order they are tried.
std::expected<std::vector<EncoderCandidate>, std::string> ordered_candidates(EncoderTransformPlatform& platform,
                                                                            EncoderPreference preference) {
  auto listed = platform.enumerate_hardware_encoders();
  if (!listed) return std::unexpected(with_description("MFTEnumEx(硬件 HEVC)", listed.error()));
  std::vector<EncoderCandidate> candidates;
  collect_encoder_candidates(*listed, preference, candidates);
  if (preference != EncoderPreference::Intel) add_adapter_candidates(platform, candidates);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const EncoderCandidate& a, const EncoderCandidate& b) { return a.priority < b.priority; });
  return candidates;
}

std::string chosen_line(const std::string& name, const StreamShape& shape) {
  return "hevc: 硬件编码器 " + name + ", " + std::to_string(shape.width) + "x" + std::to_string(shape.height) +
         "@" + std::to_string(shape.fps) + ", " + std::to_string(shape.bitrate) + "bps\n";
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
    auto name = utf8_from_utf16(*name16);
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

std::expected<HevcEngine, std::string> create_hevc_mft(EncoderTransformPlatform& platform, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t fps,
                                                       std::uint32_t bitrate, EncoderPreference preference,
                                                       const std::function<void(std::string_view)>& line) {
  auto candidates = ordered_candidates(platform, preference);
  if (!candidates) return std::unexpected(candidates.error());
  const StreamShape shape{width, height, fps, bitrate};
  std::vector<std::string> failures;
  for (const EncoderCandidate& candidate : *candidates) {
    auto engine = try_candidate(platform, candidate, shape);
    if (!engine) {
      failures.push_back(candidate.name + ": " + engine.error());
      continue;
    }
    engine->chosen_name = candidate.name;
    engine->description =
        failures.empty() ? candidate.name : candidate.name + "（优先候选不可用：" + join(failures, " | ") + "）";
    if (line) line(chosen_line(candidate.name, shape));
    return engine;
  }
  return std::unexpected(std::string(NO_HARDWARE_ENCODER) + join(failures, " | "));
}

}  // namespace corvala
