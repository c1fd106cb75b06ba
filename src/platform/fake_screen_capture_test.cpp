#include "platform/fake_screen_capture.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/fake_input_injector.h"

namespace corvala {
namespace {

class LambdaSink : public FrameSink {
 public:
  explicit LambdaSink(std::function<void(CapturedFrame&)> body, bool* destroyed = nullptr)
      : body_(std::move(body)), destroyed_(destroyed) {}
  ~LambdaSink() override {
    if (destroyed_) *destroyed_ = true;
  }
  void on_frame_arrived(CapturedFrame& frame) override { body_(frame); }

 private:
  std::function<void(CapturedFrame&)> body_;
  bool* destroyed_;
};

TEST(FakeScreenCapture, DeliversFramesWithPaddedRowsUntilTheSessionEndsByItself) {
  FakeScreenCapture capture;
  std::vector<std::uint8_t> first_row;
  std::size_t pitch = 0;
  bool sink_destroyed = false;
  auto started = capture.start(MonitorId{1}, {}, std::make_unique<LambdaSink>([&](CapturedFrame& frame) {
    auto mapped = frame.read_back();
    ASSERT_TRUE(mapped.has_value());
    pitch = (*mapped)->row_pitch();
    first_row.assign((*mapped)->data(), (*mapped)->data() + pitch);
  }, &sink_destroyed));
  ASSERT_TRUE(started.has_value());
  auto session = capture.last_session();

  FakeFrameSpec spec = FakeFrameSpec::packed(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  spec.row_padding = 4;
  ASSERT_TRUE(capture.pump_frame(spec));
  EXPECT_EQ(pitch, 12u);
  EXPECT_EQ(first_row, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE}));

  session->end_by_itself(PlatformError{"device lost", "diag"});
  EXPECT_TRUE(sink_destroyed);
  EXPECT_FALSE((*started)->running());
  EXPECT_FALSE(capture.pump_frame(spec));
  auto stopped = (*started)->stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().description, "device lost");
  EXPECT_EQ(session->frames_delivered(), 1u);
  EXPECT_EQ(capture.stop_calls(), 1u);
}

TEST(FakeScreenCapture, EndsDuringAFrameOnceTheFrameIsDone) {
  FakeScreenCapture capture;
  bool sink_destroyed = false;
  bool destroyed_inside = true;
  auto handle = capture.start(MonitorId{1}, {}, std::make_unique<LambdaSink>([&](CapturedFrame&) {
    capture.last_session()->end_by_itself();
    destroyed_inside = sink_destroyed;
  }, &sink_destroyed));
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(capture.pump_frame(FakeFrameSpec::solid(2, 2, 0, 0, 0)));
  EXPECT_FALSE(destroyed_inside);
  EXPECT_TRUE(sink_destroyed);
  EXPECT_FALSE((*handle)->running());
  EXPECT_TRUE((*handle)->stop().has_value());
}

TEST(FakeScreenCapture, ConsumesOneScriptedRefusalPerStart) {
  FakeScreenCapture capture;
  capture.push_start_refusal(CaptureStartFailure::CursorUnsupported, {"no cursor", "d1"});
  capture.push_start_refusal(CaptureStartFailure::Other, {"broken", "d2"});
  CaptureSettings with_cursor;
  with_cursor.cursor_in_frames = true;

  auto first = capture.start(MonitorId{1}, with_cursor, nullptr);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, CaptureStartFailure::CursorUnsupported);
  auto second = capture.start(MonitorId{1}, {}, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().error.diagnostic, "d2");
  auto third = capture.start(MonitorId{1}, {}, nullptr);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE((*third)->running());

  EXPECT_EQ(capture.start_calls(), 3u);
  EXPECT_TRUE(capture.start_settings()[0].cursor_in_frames);
  EXPECT_FALSE(capture.last_settings()->cursor_in_frames);
  EXPECT_EQ(capture.sessions().size(), 1u);

  third->reset();  // dropping the handle ends a running session
  EXPECT_TRUE(capture.last_session()->handle_dropped());
  EXPECT_FALSE(capture.last_session()->running());
}

TEST(FakeScreenCapture, FailsReadbackWhenScripted) {
  FakeScreenCapture capture;
  std::optional<std::string> error;
  auto handle = capture.start(MonitorId{1}, {}, std::make_unique<LambdaSink>([&](CapturedFrame& frame) {
    auto mapped = frame.read_back();
    if (!mapped) error = mapped.error().description;
  }));
  ASSERT_TRUE(handle.has_value());
  auto spec = FakeFrameSpec::solid(4, 4, 0, 0, 0);
  spec.readback_error = PlatformError{"copy failed", "diag"};
  ASSERT_TRUE(capture.pump_frame(spec));
  EXPECT_EQ(error, "copy failed");
  EXPECT_EQ(capture.last_session()->readbacks(), 1u);
}

// A processor driven through all its steps on the delivered frame.
struct ProcessorRun {
  std::optional<StepError> failed;  // the first failing step's error
  std::optional<std::string> without_object;
  std::vector<std::uint8_t> nv12;  // packed
};

// The session handle is kept while the frame is pumped: dropping it ends the session.
ProcessorRun run_processor(FakeScreenCapture& capture, const FakeFrameSpec& spec, std::uint32_t out_w,
                           std::uint32_t out_h) {
  ProcessorRun run;
  auto sink = std::make_unique<LambdaSink>([&](CapturedFrame& frame) {
    auto p = frame.new_video_processor();
    auto fail = [&](const StepError& e) { run.failed = e; };
    auto check = [&](std::expected<bool, StepError> r, const char* name) {
      if (!r) return fail(r.error()), false;
      if (!*r) return run.without_object = name, false;
      return true;
    };
    if (auto r = p->cast_video_device(); !r) return fail(r.error());
    if (auto r = p->cast_video_context(); !r) return fail(r.error());
    if (auto r = p->create_enumerator(frame.width(), frame.height(), out_w, out_h); !r) return fail(r.error());
    auto bgra = p->check_bgra_format();
    if (!bgra) return fail(bgra.error());
    auto nv12 = p->check_nv12_format();
    if (!nv12) return fail(nv12.error());
    if ((*bgra & 0x1) == 0 || (*nv12 & 0x2) == 0) return fail(StepError{0, "flags"});
    if (auto r = p->create_processor(); !r) return fail(r.error());
    if (!check(p->create_output_texture(), "output")) return;
    if (!check(p->create_output_view(), "output view")) return;
    if (!check(p->create_staging_texture(), "staging")) return;
    if (!check(p->create_input_view(), "input view")) return;
    p->set_stream_frame_format_progressive();
    if (auto r = p->blt(); !r) return fail(r.error());
    p->copy_output_to_staging_and_flush();
    auto mapping = p->map_staging();
    if (!mapping) return fail(mapping.error());
    EXPECT_GT(mapping->row_pitch, out_w);
    for (std::uint32_t row = 0; row < out_h * 3 / 2; ++row) {
      const auto* line = mapping->data + mapping->row_pitch * row;
      run.nv12.insert(run.nv12.end(), line, line + out_w);
    }
    p->unmap_staging();
  });
  auto handle = capture.start(MonitorId{1}, {}, std::move(sink));
  EXPECT_TRUE(handle.has_value());
  EXPECT_TRUE(capture.pump_frame(spec));
  return run;
}

TEST(FakeNv12VideoProcessor, ConvertsTheDeliveredFrame) {
  FakeScreenCapture capture;
  auto run = run_processor(capture, FakeFrameSpec::solid(4, 2, 0, 0, 255), 4, 2);  // red
  ASSERT_FALSE(run.failed.has_value()) << run.failed->message;
  EXPECT_EQ(run.nv12, (std::vector<std::uint8_t>{63, 63, 63, 63, 63, 63, 63, 63, 103, 240, 103, 240}));
  EXPECT_EQ(capture.nv12_processors_created(), 1u);
  EXPECT_EQ(capture.nv12_calls(Nv12Step::UnmapStaging), 1u);
}

TEST(FakeNv12VideoProcessor, FailsAtEveryScriptedStep) {
  const StepError injected{0x887A0005u, "device removed"};
  for (auto step : {Nv12Step::CastVideoDevice, Nv12Step::CastVideoContext, Nv12Step::CreateEnumerator,
                    Nv12Step::CheckBgraFormat, Nv12Step::CheckNv12Format, Nv12Step::CreateProcessor,
                    Nv12Step::CreateOutputTexture, Nv12Step::CreateOutputView, Nv12Step::CreateStagingTexture,
                    Nv12Step::CreateInputView, Nv12Step::Blt, Nv12Step::MapStaging}) {
    FakeScreenCapture capture;
    Nv12Faults faults;
    faults.errors.emplace(step, injected);
    capture.set_nv12_faults(faults);
    auto run = run_processor(capture, FakeFrameSpec::solid(4, 2, 0, 0, 0), 4, 2);
    ASSERT_TRUE(run.failed.has_value()) << static_cast<int>(step);
    EXPECT_EQ(run.failed->code, injected.code);
    EXPECT_EQ(run.failed->message, injected.message);
    EXPECT_EQ(capture.nv12_calls(step), 1u);
  }
}

TEST(FakeNv12VideoProcessor, ScriptsStepsWithoutObjectAndFlagWords) {
  const std::pair<Nv12Step, const char*> steps[] = {{Nv12Step::CreateOutputTexture, "output"},
                                                    {Nv12Step::CreateOutputView, "output view"},
                                                    {Nv12Step::CreateStagingTexture, "staging"},
                                                    {Nv12Step::CreateInputView, "input view"}};
  for (const auto& [step, name] : steps) {
    FakeScreenCapture capture;
    Nv12Faults faults;
    faults.without_object.insert(step);
    capture.set_nv12_faults(faults);
    auto run = run_processor(capture, FakeFrameSpec::solid(4, 2, 0, 0, 0), 4, 2);
    EXPECT_EQ(run.without_object, name);
  }
  FakeScreenCapture capture;
  Nv12Faults faults;
  faults.nv12_flags = 0x1;  // input only
  capture.set_nv12_faults(faults);
  EXPECT_EQ(run_processor(capture, FakeFrameSpec::solid(4, 2, 0, 0, 0), 4, 2).failed->message, "flags");
}

TEST(FakeInputInjector, ReportsAScriptedShortBatch) {
  FakeInputInjector injector;
  injector.accept_only(1, 3);
  std::vector<InputRecord> batch;
  for (std::uint16_t scan = 1; scan <= 5; ++scan) batch.push_back(InputRecord::keyboard_record({scan, 0}));
  EXPECT_EQ(injector.send_input(batch), 5u);
  EXPECT_EQ(injector.send_input(batch), 3u);
  EXPECT_EQ(injector.batches().size(), 2u);
  ASSERT_EQ(injector.injected().size(), 8u);
  EXPECT_EQ(injector.injected().back().keyboard.scan, 3);
}

}  // namespace
}  // namespace corvala
