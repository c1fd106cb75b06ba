#pragma once

// The video encoder transform facility: hardware encoders found by friendly
// name, activated, given codec properties and media types, then driven
// asynchronously: the transform raises NeedInput / HaveOutput / DrainComplete
// events that the caller polls without blocking, takes input samples and gives
// back output samples. Times are in 100 ns units and come back as given.
// Failures carry an HRESULT-style code and the system's message for it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

// Result codes the callers tell apart.
inline constexpr std::uint32_t TRANSFORM_OK = 0;
inline constexpr std::uint32_t NO_EVENTS_AVAILABLE_CODE = 0xC00D3E80u;     // nothing to poll
inline constexpr std::uint32_t TRANSFORM_STREAM_CHANGE_CODE = 0xC00D6D61u; // renegotiate the output
inline constexpr std::uint32_t TRANSFORM_NEED_MORE_INPUT_CODE = 0xC00D6D72u;
inline constexpr std::uint32_t NOT_ACCEPTING_CODE = 0xC00D36B5u;           // not ready for input
inline constexpr std::uint32_t ATTRIBUTE_NOT_FOUND_CODE = 0xC00D36E6u;
inline constexpr std::uint32_t NOT_IMPLEMENTED_CODE = 0x80004001u;
inline constexpr std::uint32_t INVALID_ARGUMENT_CODE = 0x80070057u;
inline constexpr std::uint32_t UNEXPECTED_CODE = 0x8000FFFFu;
inline constexpr std::uint32_t GENERIC_FAILURE_CODE = 0x80004005u;

// A failed call: its code and the system's message for it (may be empty).
struct TransformError {
  std::uint32_t code = GENERIC_FAILURE_CODE;
  std::string message;

  // "{message} (0xXXXXXXXX)", or the code alone without a message.
  std::string description() const;
};

template <typename T>
using TransformResult = std::expected<T, TransformError>;

// The message text of a code this layer knows, else empty.
std::string_view transform_code_message(std::uint32_t code);
// A failure of `code` with its known message.
TransformError transform_error(std::uint32_t code);

// Messages the caller sends to a transform.
enum class TransformMessage : std::uint32_t {
  CommandFlush = 0,
  CommandDrain = 1,
  NotifyBeginStreaming = 0x10000000,
  NotifyEndOfStream = 0x10000002,
  NotifyStartOfStream = 0x10000003,
};

inline constexpr std::uint32_t EVENT_NEED_INPUT = 601;
inline constexpr std::uint32_t EVENT_HAVE_OUTPUT = 602;
inline constexpr std::uint32_t EVENT_DRAIN_COMPLETE = 603;

inline constexpr std::uint32_t OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr std::uint32_t OUTPUT_DATA_BUFFER_FORMAT_CHANGE = 0x100;

// One polled event. Reading its status or type may fail; a status with the top
// bit set is a failure the transform reports.
struct TransformEvent {
  TransformResult<std::uint32_t> status = TRANSFORM_OK;
  TransformResult<std::uint32_t> type = 0;
  std::string status_message;  // the system's message for a failure status
};

// Memory of one picture or one output. A 2D buffer (pitch > 0) holds NV12: the
// Y rows, then the interleaved chroma rows, `pitch` bytes apart.
struct MediaBuffer {
  std::vector<std::uint8_t> data;  // capacity in bytes = data.size()
  std::size_t current_length = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;

  // A 2D NV12 buffer with rows padded to a multiple of 64 bytes.
  static std::shared_ptr<MediaBuffer> nv12(std::uint32_t width, std::uint32_t height);
  static std::shared_ptr<MediaBuffer> memory(std::size_t capacity);
};

struct MediaSample {
  std::vector<std::shared_ptr<MediaBuffer>> buffers;
  std::optional<std::int64_t> time;      // presentation time, 100 ns units
  std::optional<std::int64_t> duration;  // 100 ns units
  std::optional<std::uint64_t> decode_time;
};

// Keys of media types and attribute stores.
enum class MediaKey : std::uint8_t {
  MajorType, Subtype, AvgBitrate, FrameSize, FrameRate, InterlaceMode, Profile, MaxKeyframeSpacing,
  // The colour description the stream carries (values below).
  VideoPrimaries, TransferFunction, YuvMatrix, NominalRange,
};
// Values of the colour keys: BT.709 primaries, transfer and matrix, and the
// limited (16..235) range.
inline constexpr std::uint32_t VIDEO_PRIMARIES_BT709 = 2;
inline constexpr std::uint32_t TRANSFER_FUNCTION_709 = 5;
inline constexpr std::uint32_t YUV_MATRIX_BT709 = 1;
inline constexpr std::uint32_t NOMINAL_RANGE_16_235 = 2;
enum class MediaGuid : std::uint8_t { Video, Hevc, Nv12, Other };

// A media type: a bag of attributes, each may be refused.
class MediaType {
 public:
  virtual ~MediaType() = default;
  virtual TransformResult<void> set_guid(MediaKey key, MediaGuid value);
  virtual TransformResult<void> set_u32(MediaKey key, std::uint32_t value);
  virtual TransformResult<void> set_u64(MediaKey key, std::uint64_t value);
  TransformResult<MediaGuid> get_guid(MediaKey key) const;
  TransformResult<std::uint32_t> get_u32(MediaKey key) const;
  TransformResult<std::uint64_t> get_u64(MediaKey key) const;

 private:
  std::map<MediaKey, MediaGuid> guids_;
  std::map<MediaKey, std::uint64_t> numbers_;
};

enum class TransformAttribute : std::uint8_t { Async, AsyncUnlock, LowLatency };

class TransformAttributes {
 public:
  virtual ~TransformAttributes() = default;
  virtual TransformResult<std::uint32_t> get_u32(TransformAttribute key) = 0;
  virtual TransformResult<void> set_u32(TransformAttribute key, std::uint32_t value) = 0;
};

enum class CodecProperty : std::uint8_t {
  LowLatencyMode, CommonRealTime, DefaultBPictureCount, GopSize, ForceKeyFrame,
};
// The property's identifier as 8-4-4-4-12 upper-case hexadecimal digits.
std::string_view codec_property_guid(CodecProperty property);

struct CodecValue {
  enum class Kind : std::uint8_t { Bool, U32 } kind = Kind::U32;
  std::uint32_t value = 0;  // Bool: 0 or 1
};

class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual bool is_supported(CodecProperty property) = 0;
  virtual TransformResult<void> set_value(CodecProperty property, CodecValue value) = 0;
};

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;  // bytes of one output buffer the caller should offer
};

struct OutputDataBuffer {
  std::shared_ptr<MediaSample> sample;  // offered by the caller, or set by the transform
  std::uint32_t status = 0;
};

class TransformEventSource {
 public:
  virtual ~TransformEventSource() = default;
  // With `no_wait` an empty queue fails with NO_EVENTS_AVAILABLE_CODE at once.
  virtual TransformResult<TransformEvent> get_event(bool no_wait) = 0;
};

class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  virtual TransformResult<std::shared_ptr<TransformAttributes>> attributes() = 0;
  virtual std::shared_ptr<CodecApi> codec_api() = 0;  // none when the transform has none
  virtual TransformResult<std::shared_ptr<MediaType>> output_available_type(std::uint32_t index) = 0;
  virtual TransformResult<void> set_output_type(const std::shared_ptr<MediaType>& type) = 0;
  virtual TransformResult<void> set_input_type(const std::shared_ptr<MediaType>& type) = 0;
  virtual TransformResult<OutputStreamInfo> output_stream_info() = 0;
  virtual TransformResult<std::shared_ptr<TransformEventSource>> event_source() = 0;
  virtual TransformResult<void> process_message(TransformMessage message) = 0;
  virtual TransformResult<void> process_input(const std::shared_ptr<MediaSample>& sample) = 0;
  // On a stream change or a failure, `output.status` may still carry flags.
  virtual TransformResult<void> process_output(OutputDataBuffer& output) = 0;
};

// One enumerated encoder, not yet activated.
class TransformActivation {
 public:
  virtual ~TransformActivation() = default;
  // The friendly name as UTF-16; fails when it is absent or unreadable.
  virtual TransformResult<std::u16string> friendly_name() = 0;
  virtual TransformResult<void> set_async_unlock() = 0;
  virtual TransformResult<std::shared_ptr<EncoderTransform>> activate() = 0;
};

using ActivationList = std::vector<std::shared_ptr<TransformActivation>>;

struct GpuAdapter {
  std::uint32_t vendor_id = 0;
  std::uint64_t luid = 0;
};

// Finds the machine's encoders. Thread-safe.
class EncoderTransformPlatform {
 public:
  virtual ~EncoderTransformPlatform() = default;
  // Every hardware video encoder of any type, in the system's order.
  virtual TransformResult<ActivationList> enumerate_hardware_encoders() = 0;
  // The display adapters, at most 16, in the system's order.
  virtual std::vector<GpuAdapter> adapters() = 0;
  // The hardware video encoders of one adapter.
  virtual TransformResult<ActivationList> enumerate_adapter_encoders(std::uint64_t luid) = 0;
  virtual TransformResult<std::shared_ptr<MediaType>> create_media_type() = 0;
};

// This machine's encoders through libavcodec: NVIDIA and Intel candidates where
// their device exists, nothing else.
std::shared_ptr<EncoderTransformPlatform> libav_encoder_platform();

// The same, plus a libx265 software candidate that only tests and benchmarks
// reach. Fails when the build leaves it out (CORVALA_TEST_SOFTWARE_HEVC off).
std::expected<std::shared_ptr<EncoderTransformPlatform>, std::string>
libav_encoder_platform_with_software_encoder();

// The friendly name of the software candidate.
inline constexpr std::string_view SOFTWARE_HEVC_ENCODER_NAME = "libx265 HEVC Encoder (software, test only)";

}  // namespace corvala
