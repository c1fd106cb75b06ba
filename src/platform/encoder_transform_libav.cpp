// The encoder transform on libavcodec. Each transform owns a worker thread that
// makes the send/receive calls, so that polling its events never blocks on the
// encoder: inputs queue up for the worker, outputs and events queue up for the
// caller. Times use the time base 1/10,000,000 and so come back unchanged.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
}

#include "common/thread_name.h"
#include "platform/encoder_transform.h"
#include "platform/encoder_transform_libav.h"

namespace corvala {
namespace {

constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;

// libavcodec pulls in dozens of codec libraries (some 13 MB resident once
// mapped), so it is loaded only when an encoder is looked for: a host on a
// machine without an encoder candidate never maps it.
#define CORVALA_LIBAV_CALLS(X)                                                                       \
  X(av_buffer_ref) X(av_buffer_unref) X(av_frame_alloc) X(av_frame_free) X(av_frame_get_buffer)      \
  X(av_hwdevice_ctx_create) X(av_hwframe_ctx_alloc) X(av_hwframe_ctx_init) X(av_hwframe_get_buffer)  \
  X(av_hwframe_transfer_data) X(av_log_set_level) X(av_opt_set) X(av_packet_alloc) X(av_packet_free) \
  X(av_packet_unref) X(av_strerror) X(avcodec_alloc_context3) X(avcodec_find_encoder_by_name)        \
  X(avcodec_free_context) X(avcodec_open2) X(avcodec_receive_packet) X(avcodec_send_frame)

struct Libav {
#define CORVALA_LIBAV_POINTER(name) decltype(&::name) name = nullptr;
  CORVALA_LIBAV_CALLS(CORVALA_LIBAV_POINTER)
#undef CORVALA_LIBAV_POINTER
  bool loaded = false;
};

// The libraries of the major versions this file was compiled against; kept for
// the life of the process once loaded.
Libav load_libav() {
  Libav calls;
  void* util = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  void* codec = util ? dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!codec) return calls;
  bool complete = true;
#define CORVALA_LIBAV_LOAD(name)                                                                  \
  {                                                                                               \
    void* symbol = dlsym(codec, #name);                                                           \
    if (!symbol) symbol = dlsym(util, #name);                                                     \
    calls.name = reinterpret_cast<decltype(&::name)>(symbol);                                     \
    complete = complete && symbol != nullptr;                                                     \
  }
  CORVALA_LIBAV_CALLS(CORVALA_LIBAV_LOAD)
#undef CORVALA_LIBAV_LOAD
  calls.loaded = complete;
  // The library's own chatter would interleave with the host's stderr lines.
  if (complete) calls.av_log_set_level(AV_LOG_ERROR);
  return calls;
}

// Loads the libraries at the first call; every call made through it comes after
// libav_available() was true (a transform exists only for a found encoder).
const Libav& libav() {
  static const Libav calls = load_libav();
  return calls;
}

bool libav_available() { return libav().loaded; }


std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  libav().av_strerror(code, text, sizeof text);
  return text;
}

TransformError av_failure(std::string_view call, int code) {
  return TransformError{GENERIC_FAILURE_CODE, std::string(call) + ": " + av_error_text(code)};
}

std::u16string utf16_of_ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

enum class Backend : std::uint8_t { Nvenc, Vaapi, Qsv, Software };

struct Candidate {
  std::string name;
  Backend backend = Backend::Software;
  std::string device;  // the render node of a VA-API candidate
};

const char* encoder_name(Backend backend) {
  switch (backend) {
    case Backend::Nvenc: return "hevc_nvenc";
    case Backend::Vaapi: return "hevc_vaapi";
    case Backend::Qsv: return "hevc_qsv";
    case Backend::Software: return "libx265";
  }
  return "";
}

std::optional<Backend> backend_of(std::string_view encoder) {
  for (Backend backend : {Backend::Nvenc, Backend::Vaapi, Backend::Qsv, Backend::Software}) {
    if (encoder == encoder_name(backend)) return backend;
  }
  return std::nullopt;
}

// The encoder's private options: low latency first, every candidate keeping at
// most one frame inside it (a frame held until the next one goes in would stick
// when the viewer stops pulling, and costs a frame of latency meanwhile).
std::vector<LibavOption> backend_options(Backend backend, std::uint32_t key_interval, bool bt709) {
  const std::string keyint = std::to_string(key_interval);
  switch (backend) {
    case Backend::Software: {
      std::string params = "log-level=error:repeat-headers=1:bframes=0:keyint=" + keyint + ":min-keyint=" + keyint +
                           ":scenecut=0";
      if (bt709) params += ":colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited";
      return {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}, {"profile", "main"},
              {"x265-params", params}};
    }
    case Backend::Nvenc:
      return {{"preset", "p1"},     {"tune", "ull"},        {"zerolatency", "1"},
              {"delay", "0"},       {"forced-idr", "1"},    {"profile", "main"}};
    case Backend::Qsv: return {{"forced_idr", "1"}, {"async_depth", "1"}, {"profile", "main"}};
    case Backend::Vaapi: return {{"async_depth", "1"}};
  }
  return {};
}

class Attributes final : public TransformAttributes {
 public:
  TransformResult<std::uint32_t> get_u32(TransformAttribute key) override {
    std::lock_guard lock(mutex_);
    if (key == TransformAttribute::Async) return 1;
    if (key == TransformAttribute::AsyncUnlock) return async_unlock_;
    return low_latency_;
  }
  TransformResult<void> set_u32(TransformAttribute key, std::uint32_t value) override {
    std::lock_guard lock(mutex_);
    if (key == TransformAttribute::Async) return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
    (key == TransformAttribute::AsyncUnlock ? async_unlock_ : low_latency_) = value;
    return {};
  }
  bool unlocked() {
    std::lock_guard lock(mutex_);
    return async_unlock_ != 0;
  }

 private:
  std::mutex mutex_;
  std::uint32_t async_unlock_ = 0;
  std::uint32_t low_latency_ = 0;
};

// The codec settings gathered before the encoder opens.
struct Settings {
  bool low_latency = false;
  std::uint32_t b_frames = 0;
  std::uint32_t gop = 0;
  bool force_key_frame = false;
};

class Codec final : public CodecApi {
 public:
  bool is_supported(CodecProperty) override { return true; }
  TransformResult<void> set_value(CodecProperty property, CodecValue value) override {
    std::lock_guard lock(mutex_);
    switch (property) {
      case CodecProperty::LowLatencyMode:
      case CodecProperty::CommonRealTime: settings_.low_latency = value.value != 0; break;
      case CodecProperty::DefaultBPictureCount:
        // The stream carries no B-frames: only 0 is accepted.
        if (value.value != 0) return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
        settings_.b_frames = 0;
        break;
      case CodecProperty::GopSize: settings_.gop = value.value; break;
      case CodecProperty::ForceKeyFrame: settings_.force_key_frame = value.value != 0; break;
    }
    return {};
  }
  Settings settings() {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  bool take_force_key_frame() {
    std::lock_guard lock(mutex_);
    return std::exchange(settings_.force_key_frame, false);
  }

 private:
  std::mutex mutex_;
  Settings settings_;
};

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { libav().avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { libav().av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { libav().av_packet_free(&packet); }
};
struct BufferUnref {
  void operator()(AVBufferRef* buffer) const { libav().av_buffer_unref(&buffer); }
};

class LibavTransform final : public EncoderTransform,
                             public TransformEventSource,
                             public std::enable_shared_from_this<LibavTransform> {
 public:
  explicit LibavTransform(Candidate candidate)
      : candidate_(std::move(candidate)),
        attributes_(std::make_shared<Attributes>()),
        codec_(std::make_shared<Codec>()) {}

  ~LibavTransform() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_worker_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  TransformResult<std::shared_ptr<TransformAttributes>> attributes() override { return attributes_; }
  std::shared_ptr<CodecApi> codec_api() override { return codec_; }

  TransformResult<std::shared_ptr<MediaType>> output_available_type(std::uint32_t index) override {
    if (index > 0) return std::unexpected(transform_error(0xC00D6D74u));  // no more types
    auto type = std::make_shared<MediaType>();
    type->set_guid(MediaKey::MajorType, MediaGuid::Video);
    type->set_guid(MediaKey::Subtype, MediaGuid::Hevc);
    return type;
  }

  TransformResult<void> set_output_type(const std::shared_ptr<MediaType>& type) override {
    auto subtype = type->get_guid(MediaKey::Subtype);
    auto size = type->get_u64(MediaKey::FrameSize);
    auto rate = type->get_u64(MediaKey::FrameRate);
    if (!subtype || *subtype != MediaGuid::Hevc || !size || !rate || (*rate >> 32) == 0 ||
        (*rate & 0xFFFFFFFFu) == 0) {
      return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
    }
    std::lock_guard lock(mutex_);
    if (context_) return {};  // the same type again after a stream change
    output_type_ = type;
    return {};
  }

  TransformResult<void> set_input_type(const std::shared_ptr<MediaType>& type) override {
    std::lock_guard lock(mutex_);
    if (!output_type_ || context_) return std::unexpected(transform_error(NOT_ACCEPTING_CODE));
    auto subtype = type->get_guid(MediaKey::Subtype);
    auto size = type->get_u64(MediaKey::FrameSize);
    if (!subtype || *subtype != MediaGuid::Nv12 || !size || *size != *output_type_->get_u64(MediaKey::FrameSize)) {
      return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
    }
    return open_encoder();
  }

  TransformResult<OutputStreamInfo> output_stream_info() override {
    return OutputStreamInfo{OUTPUT_STREAM_PROVIDES_SAMPLES, 0};
  }

  TransformResult<std::shared_ptr<TransformEventSource>> event_source() override {
    return std::static_pointer_cast<TransformEventSource>(shared_from_this());
  }

  TransformResult<void> process_message(TransformMessage message) override {
    std::unique_lock lock(mutex_);
    switch (message) {
      case TransformMessage::NotifyBeginStreaming:
        if (!context_) return std::unexpected(transform_error(NOT_ACCEPTING_CODE));
        if (!worker_.joinable()) worker_ = std::thread([this] { run_worker(); });
        return {};
      case TransformMessage::NotifyStartOfStream:
        if (!context_) return std::unexpected(transform_error(NOT_ACCEPTING_CODE));
        if (!worker_.joinable()) worker_ = std::thread([this] { run_worker(); });
        request_input_locked();
        return {};
      case TransformMessage::CommandDrain:
        drain_requested_ = true;
        wake_worker_.notify_all();
        return {};
      case TransformMessage::CommandFlush:
        inputs_.clear();
        outputs_.clear();
        return {};
      case TransformMessage::NotifyEndOfStream: return {};
    }
    return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
  }

  TransformResult<void> process_input(const std::shared_ptr<MediaSample>& sample) override {
    std::lock_guard lock(mutex_);
    if (!context_ || input_requests_ == 0 || drain_requested_) {
      return std::unexpected(transform_error(NOT_ACCEPTING_CODE));
    }
    if (!sample || sample->buffers.empty() || !sample->time || sample->buffers[0]->pitch == 0) {
      return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
    }
    --input_requests_;
    inputs_.push_back({sample, codec_->take_force_key_frame()});
    wake_worker_.notify_all();
    return {};
  }

  TransformResult<void> process_output(OutputDataBuffer& output) override {
    std::lock_guard lock(mutex_);
    output.status = 0;
    if (outputs_.empty()) return std::unexpected(transform_error(TRANSFORM_NEED_MORE_INPUT_CODE));
    output.sample = std::move(outputs_.front());
    outputs_.pop_front();
    return {};
  }

  TransformResult<TransformEvent> get_event(bool no_wait) override {
    std::unique_lock lock(mutex_);
    if (!no_wait) events_ready_.wait(lock, [&] { return !events_.empty(); });
    if (events_.empty()) return std::unexpected(transform_error(NO_EVENTS_AVAILABLE_CODE));
    TransformEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  struct Input {
    std::shared_ptr<MediaSample> sample;
    bool key_frame = false;
  };

  void request_input_locked() {
    ++input_requests_;
    push_event_locked(EVENT_NEED_INPUT);
  }

  void push_event_locked(std::uint32_t type, std::uint32_t status = TRANSFORM_OK, std::string message = {}) {
    TransformEvent& event = events_.emplace_back();
    event.status = status;
    event.type = type;
    event.status_message = std::move(message);
    events_ready_.notify_all();
  }

  TransformResult<void> open_encoder() {
    const AVCodec* codec = libav().avcodec_find_encoder_by_name(encoder_name(candidate_.backend));
    if (codec == nullptr) return std::unexpected(TransformError{NOT_IMPLEMENTED_CODE, "encoder not available"});
    const std::uint64_t size = *output_type_->get_u64(MediaKey::FrameSize);
    const std::uint64_t rate = *output_type_->get_u64(MediaKey::FrameRate);
    width_ = static_cast<int>(size >> 32);
    height_ = static_cast<int>(size & 0xFFFFFFFFu);
    fps_ = static_cast<int>((rate >> 32) / std::max<std::uint64_t>(rate & 0xFFFFFFFFu, 1));
    const Settings settings = codec_->settings();
    std::unique_ptr<AVCodecContext, CodecContextFree> context(libav().avcodec_alloc_context3(codec));
    if (!context) return std::unexpected(transform_error(0x8007000Eu));
    context->width = width_;
    context->height = height_;
    context->time_base = AVRational{1, static_cast<int>(TICKS_PER_SECOND)};
    context->framerate = AVRational{std::max(fps_, 1), 1};
    context->bit_rate = output_type_->get_u32(MediaKey::AvgBitrate).value_or(2'000'000);
    const std::uint32_t spacing = output_type_->get_u32(MediaKey::MaxKeyframeSpacing).value_or(0);
    context->gop_size = static_cast<int>(settings.gop != 0 ? settings.gop : spacing != 0 ? spacing : fps_);
    context->max_b_frames = 0;
    context->profile = FF_PROFILE_HEVC_MAIN;
    // Parameter sets stay in band (no global header): every key frame carries them.
    context->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
    const bool bt709 = describe_colours(*context);
    for (const LibavOption& option : backend_options(candidate_.backend, static_cast<std::uint32_t>(context->gop_size), bt709)) {
      libav().av_opt_set(context->priv_data, option.name.c_str(), option.value.c_str(), 0);
    }
    switch (candidate_.backend) {
      case Backend::Software: context->pix_fmt = AV_PIX_FMT_YUV420P; break;
      case Backend::Nvenc:
      case Backend::Qsv: context->pix_fmt = AV_PIX_FMT_NV12; break;
      case Backend::Vaapi: {
        AVBufferRef* device = nullptr;
        int made = libav().av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, candidate_.device.c_str(), nullptr, 0);
        if (made < 0) return std::unexpected(av_failure("av_hwdevice_ctx_create", made));
        hw_device_.reset(device);
        std::unique_ptr<AVBufferRef, BufferUnref> frames(libav().av_hwframe_ctx_alloc(device));
        if (!frames) return std::unexpected(transform_error(0x8007000Eu));
        auto* frames_context = reinterpret_cast<AVHWFramesContext*>(frames->data);
        frames_context->format = AV_PIX_FMT_VAAPI;
        frames_context->sw_format = AV_PIX_FMT_NV12;
        frames_context->width = width_;
        frames_context->height = height_;
        frames_context->initial_pool_size = 4;
        if (int ready = libav().av_hwframe_ctx_init(frames.get()); ready < 0) {
          return std::unexpected(av_failure("av_hwframe_ctx_init", ready));
        }
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        context->hw_frames_ctx = libav().av_buffer_ref(frames.get());
        break;
      }
    }
    if (int opened = libav().avcodec_open2(context.get(), codec, nullptr); opened < 0) {
      return std::unexpected(av_failure("avcodec_open2", opened));
    }
    context_ = std::move(context);
    return {};
  }

  // The colour description of the output type into the stream's own; true when
  // it is the BT.709 limited-range one the frames are converted with.
  bool describe_colours(AVCodecContext& context) {
    auto is = [&](MediaKey key, std::uint32_t value) { return output_type_->get_u32(key).value_or(0) == value; };
    if (is(MediaKey::VideoPrimaries, VIDEO_PRIMARIES_BT709)) context.color_primaries = AVCOL_PRI_BT709;
    if (is(MediaKey::TransferFunction, TRANSFER_FUNCTION_709)) context.color_trc = AVCOL_TRC_BT709;
    if (is(MediaKey::YuvMatrix, YUV_MATRIX_BT709)) context.colorspace = AVCOL_SPC_BT709;
    if (is(MediaKey::NominalRange, NOMINAL_RANGE_16_235)) context.color_range = AVCOL_RANGE_MPEG;
    return context.color_primaries == AVCOL_PRI_BT709 && context.color_trc == AVCOL_TRC_BT709 &&
           context.colorspace == AVCOL_SPC_BT709 && context.color_range == AVCOL_RANGE_MPEG;
  }

  // The sample's NV12 picture as the encoder's input frame.
  std::unique_ptr<AVFrame, FrameFree> frame_of(const Input& input) {
    const MediaBuffer& buffer = *input.sample->buffers[0];
    std::unique_ptr<AVFrame, FrameFree> frame(libav().av_frame_alloc());
    if (!frame) return nullptr;
    frame->width = width_;
    frame->height = height_;
    const std::uint8_t* luma = buffer.data.data();
    const std::uint8_t* chroma = luma + buffer.pitch * static_cast<std::size_t>(height_);
    if (candidate_.backend == Backend::Software) {
      frame->format = AV_PIX_FMT_YUV420P;
      if (libav().av_frame_get_buffer(frame.get(), 64) < 0) return nullptr;
      for (int row = 0; row < height_; ++row) {
        std::memcpy(frame->data[0] + row * frame->linesize[0], luma + row * buffer.pitch, width_);
      }
      for (int row = 0; row < height_ / 2; ++row) {
        const std::uint8_t* pairs = chroma + row * buffer.pitch;
        std::uint8_t* u = frame->data[1] + row * frame->linesize[1];
        std::uint8_t* v = frame->data[2] + row * frame->linesize[2];
        for (int i = 0; i < width_ / 2; ++i) {
          u[i] = pairs[2 * i];
          v[i] = pairs[2 * i + 1];
        }
      }
    } else {
      frame->format = AV_PIX_FMT_NV12;
      if (libav().av_frame_get_buffer(frame.get(), 64) < 0) return nullptr;
      for (int row = 0; row < height_; ++row) {
        std::memcpy(frame->data[0] + row * frame->linesize[0], luma + row * buffer.pitch, width_);
      }
      for (int row = 0; row < height_ / 2; ++row) {
        std::memcpy(frame->data[1] + row * frame->linesize[1], chroma + row * buffer.pitch, width_);
      }
      if (candidate_.backend == Backend::Vaapi) {
        std::unique_ptr<AVFrame, FrameFree> surface(libav().av_frame_alloc());
        if (!surface || libav().av_hwframe_get_buffer(context_->hw_frames_ctx, surface.get(), 0) < 0 ||
            libav().av_hwframe_transfer_data(surface.get(), frame.get(), 0) < 0) {
          return nullptr;
        }
        frame = std::move(surface);
      }
    }
    frame->pts = *input.sample->time;
    frame->pict_type = input.key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    return frame;
  }

  // Takes every packet the encoder has ready; false after a failure event.
  bool receive_packets(AVPacket* packet) {
    for (;;) {
      int received = libav().avcodec_receive_packet(context_.get(), packet);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (received < 0) {
        fail(av_failure("avcodec_receive_packet", received));
        return false;
      }
      auto sample = std::make_shared<MediaSample>();
      auto buffer = MediaBuffer::memory(static_cast<std::size_t>(packet->size));
      std::memcpy(buffer->data.data(), packet->data, buffer->data.size());
      buffer->current_length = buffer->data.size();
      sample->buffers.push_back(std::move(buffer));
      sample->time = packet->pts;
      sample->duration = packet->duration;
      if (packet->dts != AV_NOPTS_VALUE) sample->decode_time = static_cast<std::uint64_t>(packet->dts);
      libav().av_packet_unref(packet);
      std::lock_guard lock(mutex_);
      outputs_.push_back(std::move(sample));
      push_event_locked(EVENT_HAVE_OUTPUT);
    }
  }

  void fail(const TransformError& error) {
    std::lock_guard lock(mutex_);
    failed_ = true;
    push_event_locked(0, error.code, error.message);
  }

  void run_worker() {
    set_current_thread_name("hevc-avcodec");
    std::unique_ptr<AVPacket, PacketFree> packet(libav().av_packet_alloc());
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_worker_.wait(lock, [&] { return quit_ || !inputs_.empty() || (drain_requested_ && !drained_); });
      if (quit_ || failed_) return;
      if (!inputs_.empty()) {
        Input input = std::move(inputs_.front());
        inputs_.pop_front();
        lock.unlock();
        auto frame = frame_of(input);
        if (!frame) {
          fail(transform_error(0x8007000Eu));
          return;
        }
        if (int sent = libav().avcodec_send_frame(context_.get(), frame.get()); sent < 0) {
          fail(av_failure("avcodec_send_frame", sent));
          return;
        }
        frame.reset();
        input.sample.reset();
        {
          std::lock_guard relock(mutex_);
          if (!drain_requested_) request_input_locked();
        }
        if (!receive_packets(packet.get())) return;
        continue;
      }
      // Drain: everything still inside the encoder, then the drain-complete event.
      drained_ = true;
      lock.unlock();
      int flushed = libav().avcodec_send_frame(context_.get(), nullptr);
      if (flushed < 0 && flushed != AVERROR_EOF) {
        fail(av_failure("avcodec_send_frame", flushed));
        return;
      }
      if (!receive_packets(packet.get())) return;
      std::lock_guard relock(mutex_);
      push_event_locked(EVENT_DRAIN_COMPLETE);
    }
  }

  const Candidate candidate_;
  const std::shared_ptr<Attributes> attributes_;
  const std::shared_ptr<Codec> codec_;
  std::unique_ptr<AVBufferRef, BufferUnref> hw_device_;
  std::unique_ptr<AVCodecContext, CodecContextFree> context_;  // the worker's once streaming
  int width_ = 0, height_ = 0, fps_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_worker_;
  std::condition_variable events_ready_;
  std::shared_ptr<MediaType> output_type_;
  std::deque<Input> inputs_;
  std::deque<std::shared_ptr<MediaSample>> outputs_;
  std::deque<TransformEvent> events_;
  std::uint32_t input_requests_ = 0;
  bool drain_requested_ = false;
  bool drained_ = false;
  bool failed_ = false;
  bool quit_ = false;
  std::thread worker_;
};

bool has_encoder(Backend backend);

class LibavActivation final : public TransformActivation {
 public:
  explicit LibavActivation(Candidate candidate) : candidate_(std::move(candidate)) {}
  TransformResult<std::u16string> friendly_name() override { return utf16_of_ascii(candidate_.name); }
  TransformResult<void> set_async_unlock() override { return {}; }
  TransformResult<std::shared_ptr<EncoderTransform>> activate() override {
    if (!has_encoder(candidate_.backend)) {
      return std::unexpected(TransformError{NOT_IMPLEMENTED_CODE, "encoder not available"});
    }
    return std::make_shared<LibavTransform>(candidate_);
  }

 private:
  Candidate candidate_;
};

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct RenderNode {
  std::string path;
  std::uint32_t vendor = 0;
  std::uint64_t minor = 0;
};

// The DRM render nodes with their PCI vendor, in name order.
std::vector<RenderNode> render_nodes() {
  std::vector<RenderNode> nodes;
  DIR* dir = opendir("/sys/class/drm");
  if (dir == nullptr) return nodes;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.starts_with("renderD")) continue;
    const std::string vendor = read_first_line("/sys/class/drm/" + name + "/device/vendor");
    RenderNode node{"/dev/dri/" + name, static_cast<std::uint32_t>(std::strtoul(vendor.c_str(), nullptr, 16)),
                    std::strtoull(name.c_str() + 7, nullptr, 10)};
    nodes.push_back(node);
  }
  closedir(dir);
  std::sort(nodes.begin(), nodes.end(), [](const RenderNode& a, const RenderNode& b) { return a.minor < b.minor; });
  return nodes;
}

constexpr std::uint32_t VENDOR_INTEL = 0x8086;
constexpr std::uint32_t VENDOR_NVIDIA = 0x10DE;

bool nvidia_driver_present() { return access("/proc/driver/nvidia/version", R_OK) == 0; }
bool has_encoder(Backend backend) {
  return libav_available() && libav().avcodec_find_encoder_by_name(encoder_name(backend)) != nullptr;
}

class LibavPlatform final : public EncoderTransformPlatform {
 public:
  explicit LibavPlatform(bool with_software) : with_software_(with_software) {}

  TransformResult<ActivationList> enumerate_hardware_encoders() override {
    ActivationList list;
    if (nvidia_driver_present() && has_encoder(Backend::Nvenc)) {
      list.push_back(std::make_shared<LibavActivation>(
          Candidate{"NVIDIA NVENC HEVC Encoder (hevc_nvenc)", Backend::Nvenc, {}}));
    }
    bool intel = false;
    for (const RenderNode& node : render_nodes()) {
      if (node.vendor != VENDOR_INTEL) continue;
      intel = true;
      if (has_encoder(Backend::Vaapi)) {
        list.push_back(std::make_shared<LibavActivation>(
            Candidate{"Intel VA-API HEVC Encoder (hevc_vaapi, " + node.path + ")", Backend::Vaapi, node.path}));
      }
    }
    if (intel && has_encoder(Backend::Qsv)) {
      list.push_back(std::make_shared<LibavActivation>(
          Candidate{"Intel Quick Sync Video HEVC Encoder (hevc_qsv)", Backend::Qsv, {}}));
    }
    if (with_software_ && has_encoder(Backend::Software)) {
      list.push_back(std::make_shared<LibavActivation>(
          Candidate{std::string(SOFTWARE_HEVC_ENCODER_NAME), Backend::Software, {}}));
    }
    return list;
  }

  std::vector<GpuAdapter> adapters() override {
    std::vector<GpuAdapter> list;
    for (const RenderNode& node : render_nodes()) {
      if (list.size() == 16) break;
      list.push_back(GpuAdapter{node.vendor, node.minor});
    }
    return list;
  }

  TransformResult<ActivationList> enumerate_adapter_encoders(std::uint64_t luid) override {
    ActivationList list;
    for (const RenderNode& node : render_nodes()) {
      if (node.minor == luid && node.vendor == VENDOR_NVIDIA && nvidia_driver_present() &&
          has_encoder(Backend::Nvenc)) {
        list.push_back(std::make_shared<LibavActivation>(
            Candidate{"NVIDIA NVENC HEVC Encoder (hevc_nvenc)", Backend::Nvenc, {}}));
      }
    }
    return list;
  }

  TransformResult<std::shared_ptr<MediaType>> create_media_type() override {
    return std::make_shared<MediaType>();
  }

 private:
  const bool with_software_;
};

}  // namespace

std::shared_ptr<EncoderTransformPlatform> libav_encoder_platform() {
  return std::make_shared<LibavPlatform>(false);
}

std::vector<LibavOption> libav_encoder_options(std::string_view encoder, std::uint32_t key_interval) {
  const auto backend = backend_of(encoder);
  return backend ? backend_options(*backend, key_interval, true) : std::vector<LibavOption>{};
}

std::expected<std::vector<std::string>, std::string> libav_refused_encoder_options(std::string_view encoder,
                                                                                   std::uint32_t key_interval) {
  const auto backend = backend_of(encoder);
  if (!backend) return std::unexpected("not an encoder of this layer: " + std::string(encoder));
  if (!libav_available()) return std::unexpected(std::string("libavcodec cannot be loaded"));
  const AVCodec* codec = libav().avcodec_find_encoder_by_name(encoder_name(*backend));
  if (codec == nullptr) return std::unexpected("libavcodec has no " + std::string(encoder));
  std::unique_ptr<AVCodecContext, CodecContextFree> context(libav().avcodec_alloc_context3(codec));
  if (!context) return std::unexpected(std::string("avcodec_alloc_context3 failed"));
  std::vector<std::string> refused;
  for (const LibavOption& option : backend_options(*backend, key_interval, true)) {
    if (libav().av_opt_set(context->priv_data, option.name.c_str(), option.value.c_str(), 0) < 0) {
      refused.push_back(option.name + "=" + option.value);
    }
  }
  return refused;
}

std::expected<std::shared_ptr<EncoderTransformPlatform>, std::string>
libav_encoder_platform_with_software_encoder() {
#ifdef CORVALA_TEST_SOFTWARE_HEVC
  return std::make_shared<LibavPlatform>(true);
#else
  return std::unexpected(std::string("this build has no software HEVC encoder (CORVALA_TEST_SOFTWARE_HEVC is off)"));
#endif
}

}  // namespace corvala
