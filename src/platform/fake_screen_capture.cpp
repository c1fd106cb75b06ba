#include "platform/fake_screen_capture.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace corvala {

// ---------------------------------------------------------------- frames

FakeFrameSpec FakeFrameSpec::solid(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                                   std::uint8_t r) {
  FakeFrameSpec spec;
  spec.width = width;
  spec.height = height;
  spec.fill = {b, g, r, 255};
  return spec;
}

FakeFrameSpec FakeFrameSpec::packed(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bgra) {
  FakeFrameSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bgra = std::move(bgra);
  return spec;
}

namespace {

constexpr std::uint8_t PADDING_MARKER = 0xEE;

std::vector<std::uint8_t> padded_pixels(const FakeFrameSpec& spec, std::size_t pitch) {
  const std::size_t row = std::size_t{spec.width} * 4;
  if (!spec.bgra.empty() && spec.bgra.size() != row * spec.height) {
    throw std::invalid_argument("FakeFrameSpec: bgra must hold width * height * 4 bytes");
  }
  std::vector<std::uint8_t> pixels(pitch * spec.height, PADDING_MARKER);
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    std::uint8_t* dest = pixels.data() + pitch * y;
    if (!spec.bgra.empty()) {
      std::copy_n(spec.bgra.data() + row * y, row, dest);
    } else {
      for (std::uint32_t x = 0; x < spec.width; ++x) std::copy(spec.fill.begin(), spec.fill.end(), dest + x * 4);
    }
  }
  return pixels;
}

}  // namespace

class FakeCapturedFrame : public CapturedFrame {
 public:
  FakeCapturedFrame(FakeCaptureSession& session, const FakeFrameSpec& spec, const FrameView& view,
                    std::shared_ptr<const std::vector<std::uint8_t>> pixels)
      : session_(session), spec_(spec), view_(view), pixels_(std::move(pixels)) {}
  std::uint32_t width() const override { return view_.width; }
  std::uint32_t height() const override { return view_.height; }
  bool requested() const override { return spec_.requested; }

  std::expected<std::unique_ptr<MappedFrame>, PlatformError> read_back() override {
    {
      std::lock_guard lock(session_.state_mutex_);
      ++session_.readbacks_;
    }
    if (spec_.readback_error) return std::unexpected(*spec_.readback_error);
    return std::make_unique<FrameViewMapping>(view_, spec_.offers_pixels ? pixels_ : nullptr);
  }

  std::unique_ptr<Nv12VideoProcessor> new_video_processor() override {
    session_.nv12_->record_processor_created();
    return std::make_unique<FakeNv12VideoProcessor>(session_.current_, session_.nv12_);
  }

 private:
  FakeCaptureSession& session_;
  const FakeFrameSpec& spec_;
  FrameView view_;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
};

// ---------------------------------------------------------------- NV12 processor

void FakeNv12Control::set_faults(Nv12Faults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

Nv12Faults FakeNv12Control::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void FakeNv12Control::record(Nv12Step step) {
  std::lock_guard lock(mutex_);
  ++calls_[step];
}

std::size_t FakeNv12Control::calls(Nv12Step step) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(step);
  return it == calls_.end() ? 0 : it->second;
}

void FakeNv12Control::record_processor_created() {
  std::lock_guard lock(mutex_);
  ++processors_;
}

std::size_t FakeNv12Control::processors_created() const {
  std::lock_guard lock(mutex_);
  return processors_;
}

FakeNv12VideoProcessor::FakeNv12VideoProcessor(std::shared_ptr<const CurrentFrame> frame,
                                               std::shared_ptr<FakeNv12Control> control)
    : CpuNv12VideoProcessor(std::move(frame), 64, 64), control_(std::move(control)) {}

std::optional<StepError> FakeNv12VideoProcessor::fault(Nv12Step step) {
  control_->record(step);
  auto faults = control_->faults();
  auto it = faults.errors.find(step);
  if (it == faults.errors.end()) return std::nullopt;
  return it->second;
}

bool FakeNv12VideoProcessor::without_object(Nv12Step step) const {
  return control_->faults().without_object.contains(step);
}

#define FAKE_STEP_VOID(step, call)                                  \
  if (auto error = fault(step)) return std::unexpected(*error);     \
  return call;

#define FAKE_STEP_BOOL(step, call)                                  \
  if (auto error = fault(step)) return std::unexpected(*error);     \
  auto made = call;                                                 \
  if (made && *made && without_object(step)) return false;          \
  return made;

std::expected<void, StepError> FakeNv12VideoProcessor::cast_video_device() {
  FAKE_STEP_VOID(Nv12Step::CastVideoDevice, CpuNv12VideoProcessor::cast_video_device())
}
std::expected<void, StepError> FakeNv12VideoProcessor::cast_video_context() {
  FAKE_STEP_VOID(Nv12Step::CastVideoContext, CpuNv12VideoProcessor::cast_video_context())
}
std::expected<void, StepError> FakeNv12VideoProcessor::create_enumerator(std::uint32_t input_width,
                                                                         std::uint32_t input_height,
                                                                         std::uint32_t output_width,
                                                                         std::uint32_t output_height) {
  FAKE_STEP_VOID(Nv12Step::CreateEnumerator,
                 CpuNv12VideoProcessor::create_enumerator(input_width, input_height, output_width, output_height))
}
std::expected<std::uint32_t, StepError> FakeNv12VideoProcessor::check_bgra_format() {
  if (auto error = fault(Nv12Step::CheckBgraFormat)) return std::unexpected(*error);
  auto flags = CpuNv12VideoProcessor::check_bgra_format();
  if (auto scripted = control_->faults().bgra_flags; flags && scripted) return *scripted;
  return flags;
}
std::expected<std::uint32_t, StepError> FakeNv12VideoProcessor::check_nv12_format() {
  if (auto error = fault(Nv12Step::CheckNv12Format)) return std::unexpected(*error);
  auto flags = CpuNv12VideoProcessor::check_nv12_format();
  if (auto scripted = control_->faults().nv12_flags; flags && scripted) return *scripted;
  return flags;
}
std::expected<void, StepError> FakeNv12VideoProcessor::create_processor() {
  FAKE_STEP_VOID(Nv12Step::CreateProcessor, CpuNv12VideoProcessor::create_processor())
}
std::expected<bool, StepError> FakeNv12VideoProcessor::create_output_texture() {
  FAKE_STEP_BOOL(Nv12Step::CreateOutputTexture, CpuNv12VideoProcessor::create_output_texture())
}
std::expected<bool, StepError> FakeNv12VideoProcessor::create_output_view() {
  FAKE_STEP_BOOL(Nv12Step::CreateOutputView, CpuNv12VideoProcessor::create_output_view())
}
std::expected<bool, StepError> FakeNv12VideoProcessor::create_staging_texture() {
  FAKE_STEP_BOOL(Nv12Step::CreateStagingTexture, CpuNv12VideoProcessor::create_staging_texture())
}
std::expected<bool, StepError> FakeNv12VideoProcessor::create_input_view() {
  FAKE_STEP_BOOL(Nv12Step::CreateInputView, CpuNv12VideoProcessor::create_input_view())
}
void FakeNv12VideoProcessor::set_stream_frame_format_progressive() {
  control_->record(Nv12Step::SetStreamFrameFormat);
  CpuNv12VideoProcessor::set_stream_frame_format_progressive();
}
std::expected<void, StepError> FakeNv12VideoProcessor::blt() {
  FAKE_STEP_VOID(Nv12Step::Blt, CpuNv12VideoProcessor::blt())
}
void FakeNv12VideoProcessor::copy_output_to_staging_and_flush() {
  control_->record(Nv12Step::CopyToStaging);
  CpuNv12VideoProcessor::copy_output_to_staging_and_flush();
}
std::expected<Nv12Mapping, StepError> FakeNv12VideoProcessor::map_staging() {
  FAKE_STEP_VOID(Nv12Step::MapStaging, CpuNv12VideoProcessor::map_staging())
}
void FakeNv12VideoProcessor::unmap_staging() {
  control_->record(Nv12Step::UnmapStaging);
  CpuNv12VideoProcessor::unmap_staging();
}

#undef FAKE_STEP_VOID
#undef FAKE_STEP_BOOL

// ---------------------------------------------------------------- session

namespace {

class FakeSessionHandle : public CaptureSession {
 public:
  explicit FakeSessionHandle(std::shared_ptr<FakeCaptureSession> session) : session_(std::move(session)) {}
  ~FakeSessionHandle() override { session_->drop_handle(); }
  bool running() const override { return session_->running(); }
  std::expected<void, PlatformError> stop() override { return session_->stop(); }
  void request_frame(std::chrono::nanoseconds) override { session_->request_frame(); }

 private:
  std::shared_ptr<FakeCaptureSession> session_;
};

}  // namespace

FakeCaptureSession::FakeCaptureSession(MonitorId monitor, CaptureSettings settings, std::unique_ptr<FrameSink> sink,
                                       std::shared_ptr<FakeNv12Control> nv12)
    : monitor_(monitor), settings_(std::move(settings)), nv12_(std::move(nv12)), sink_(std::move(sink)) {}

bool FakeCaptureSession::pump_frame(const FakeFrameSpec& spec) {
  std::lock_guard delivery(delivery_mutex_);
  if (!running() || !sink_) return false;
  const std::size_t pitch = std::size_t{spec.width} * 4 + spec.row_padding;
  const auto pixels = std::make_shared<const std::vector<std::uint8_t>>(padded_pixels(spec, pitch));
  const FrameView view{pixels->data(), pitch, spec.width, spec.height};
  current_->set(view);
  FakeCapturedFrame frame(*this, spec, view, pixels);
  delivering_thread_.store(std::this_thread::get_id());
  sink_->on_frame_arrived(frame);
  delivering_thread_.store(std::thread::id());
  current_->clear();
  {
    std::lock_guard lock(state_mutex_);
    ++frames_;
    last_pixels_ = pixels;
  }
  if (!running()) sink_.reset();  // ended during the frame
  return true;
}

void FakeCaptureSession::queue_requested_frame(FakeFrameSpec spec) {
  spec.requested = true;
  std::lock_guard lock(state_mutex_);
  requested_frames_.push_back(std::move(spec));
}

std::size_t FakeCaptureSession::frame_requests() const {
  std::lock_guard lock(state_mutex_);
  return frame_requests_;
}

void FakeCaptureSession::request_frame() {
  std::optional<FakeFrameSpec> next;
  {
    std::lock_guard lock(state_mutex_);
    ++frame_requests_;
    if (!requested_frames_.empty()) {
      next = std::move(requested_frames_.front());
      requested_frames_.erase(requested_frames_.begin());
    }
  }
  if (next) pump_frame(*next);
}

void FakeCaptureSession::end_by_itself(std::optional<PlatformError> error) {
  {
    std::lock_guard lock(state_mutex_);
    if (!running_) return;
    running_ = false;
    end_error_ = std::move(error);
  }
  if (delivering_thread_.load() == std::this_thread::get_id()) return;  // pump_frame drops the sink after the frame
  std::lock_guard delivery(delivery_mutex_);
  sink_.reset();
}

void FakeCaptureSession::set_stop_error(std::optional<PlatformError> error) {
  std::lock_guard lock(state_mutex_);
  stop_error_ = std::move(error);
}

std::expected<void, PlatformError> FakeCaptureSession::stop() {
  std::lock_guard delivery(delivery_mutex_);
  std::lock_guard lock(state_mutex_);
  ++stop_calls_;
  if (running_ && stop_error_) end_error_ = stop_error_;
  running_ = false;
  sink_.reset();
  if (end_error_) return std::unexpected(*end_error_);
  return {};
}

void FakeCaptureSession::drop_handle() {
  std::lock_guard delivery(delivery_mutex_);
  std::lock_guard lock(state_mutex_);
  handle_dropped_ = true;
  running_ = false;
  sink_.reset();
}

bool FakeCaptureSession::running() const {
  std::lock_guard lock(state_mutex_);
  return running_;
}

std::size_t FakeCaptureSession::stop_calls() const {
  std::lock_guard lock(state_mutex_);
  return stop_calls_;
}

bool FakeCaptureSession::handle_dropped() const {
  std::lock_guard lock(state_mutex_);
  return handle_dropped_;
}

std::shared_ptr<const std::vector<std::uint8_t>> FakeCaptureSession::last_pixels() const {
  std::lock_guard lock(state_mutex_);
  return last_pixels_;
}

std::size_t FakeCaptureSession::frames_delivered() const {
  std::lock_guard lock(state_mutex_);
  return frames_;
}

std::size_t FakeCaptureSession::readbacks() const {
  std::lock_guard lock(state_mutex_);
  return readbacks_;
}

// ---------------------------------------------------------------- facility

FakeScreenCapture::FakeScreenCapture() {
  for (auto property : {CaptureProperty::Cursor, CaptureProperty::Border, CaptureProperty::MinUpdateInterval,
                        CaptureProperty::DirtyRegion}) {
    properties_.emplace(property, true);
  }
}

void FakeScreenCapture::set_primary_monitor(std::expected<MonitorId, PlatformError> monitor) {
  std::lock_guard lock(mutex_);
  primary_ = std::move(monitor);
}

void FakeScreenCapture::set_monitor_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
}

void FakeScreenCapture::set_increment_mta_usage_error(std::optional<StepError> error) {
  std::lock_guard lock(mutex_);
  mta_error_ = std::move(error);
}

void FakeScreenCapture::set_ro_initialize_error(std::optional<StepError> error) {
  std::lock_guard lock(mutex_);
  ro_error_ = std::move(error);
}

void FakeScreenCapture::set_capture_contract_present(std::expected<bool, PlatformError> answer) {
  std::lock_guard lock(mutex_);
  contract_ = std::move(answer);
}

void FakeScreenCapture::set_capture_supported(std::expected<bool, PlatformError> answer) {
  std::lock_guard lock(mutex_);
  supported_ = std::move(answer);
}

void FakeScreenCapture::set_property_present(CaptureProperty property, std::expected<bool, PlatformError> answer) {
  std::lock_guard lock(mutex_);
  properties_.insert_or_assign(property, std::move(answer));
}

void FakeScreenCapture::push_start_refusal(CaptureStartFailure kind, PlatformError error) {
  std::lock_guard lock(mutex_);
  refusals_.push_back(CaptureStartError{kind, std::move(error)});
}

void FakeScreenCapture::set_nv12_faults(Nv12Faults faults) { nv12_->set_faults(std::move(faults)); }

std::size_t FakeScreenCapture::start_calls() const {
  std::lock_guard lock(mutex_);
  return start_settings_.size();
}

std::vector<CaptureSettings> FakeScreenCapture::start_settings() const {
  std::lock_guard lock(mutex_);
  return start_settings_;
}

std::optional<CaptureSettings> FakeScreenCapture::last_settings() const {
  std::lock_guard lock(mutex_);
  if (start_settings_.empty()) return std::nullopt;
  return start_settings_.back();
}

std::vector<std::shared_ptr<FakeCaptureSession>> FakeScreenCapture::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::shared_ptr<FakeCaptureSession> FakeScreenCapture::last_session() const {
  std::lock_guard lock(mutex_);
  return sessions_.empty() ? nullptr : sessions_.back();
}

std::size_t FakeScreenCapture::stop_calls() const {
  std::size_t total = 0;
  for (const auto& session : sessions()) total += session->stop_calls();
  return total;
}

std::size_t FakeScreenCapture::mta_increments() const {
  std::lock_guard lock(mutex_);
  return mta_increments_;
}

std::size_t FakeScreenCapture::mta_decrements() const {
  std::lock_guard lock(mutex_);
  return mta_decrements_;
}

std::size_t FakeScreenCapture::ro_initializes() const {
  std::lock_guard lock(mutex_);
  return ro_inits_;
}

std::size_t FakeScreenCapture::ro_uninitializes() const {
  std::lock_guard lock(mutex_);
  return ro_uninits_;
}

std::size_t FakeScreenCapture::nv12_calls(Nv12Step step) const { return nv12_->calls(step); }
std::size_t FakeScreenCapture::nv12_processors_created() const { return nv12_->processors_created(); }

bool FakeScreenCapture::pump_frame(const FakeFrameSpec& spec) {
  auto session = last_session();
  return session && session->pump_frame(spec);
}

std::expected<MonitorId, PlatformError> FakeScreenCapture::primary_monitor() {
  std::lock_guard lock(mutex_);
  return primary_;
}

std::uint32_t FakeScreenCapture::monitor_width(MonitorId) {
  std::lock_guard lock(mutex_);
  return width_;
}

std::uint32_t FakeScreenCapture::monitor_height(MonitorId) {
  std::lock_guard lock(mutex_);
  return height_;
}

std::expected<void, StepError> FakeScreenCapture::increment_mta_usage() {
  std::lock_guard lock(mutex_);
  ++mta_increments_;
  if (mta_error_) return std::unexpected(*mta_error_);
  return {};
}

void FakeScreenCapture::decrement_mta_usage() {
  std::lock_guard lock(mutex_);
  ++mta_decrements_;
}

std::expected<void, StepError> FakeScreenCapture::ro_initialize() {
  std::lock_guard lock(mutex_);
  ++ro_inits_;
  if (ro_error_) return std::unexpected(*ro_error_);
  return {};
}

void FakeScreenCapture::ro_uninitialize() {
  std::lock_guard lock(mutex_);
  ++ro_uninits_;
}

std::expected<bool, PlatformError> FakeScreenCapture::capture_contract_present() {
  std::lock_guard lock(mutex_);
  return contract_;
}

std::expected<bool, PlatformError> FakeScreenCapture::capture_supported() {
  std::lock_guard lock(mutex_);
  return supported_;
}

std::expected<bool, PlatformError> FakeScreenCapture::property_present(CaptureProperty property) {
  std::lock_guard lock(mutex_);
  return properties_.at(property);
}

std::expected<std::unique_ptr<CaptureSession>, CaptureStartError> FakeScreenCapture::start(
    MonitorId monitor, const CaptureSettings& settings, std::unique_ptr<FrameSink> sink) {
  std::lock_guard lock(mutex_);
  start_settings_.push_back(settings);
  if (!refusals_.empty()) {
    auto refusal = std::move(refusals_.front());
    refusals_.erase(refusals_.begin());
    return std::unexpected(std::move(refusal));
  }
  auto session = std::make_shared<FakeCaptureSession>(monitor, settings, std::move(sink), nv12_);
  sessions_.push_back(session);
  return std::make_unique<FakeSessionHandle>(std::move(session));
}

}  // namespace corvala
