#include "hevc_engine/encoder_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/fake_encoder_transform.h"

namespace corvala {
namespace {

TEST(EncoderBitrate, PercentTable) {
  const struct {
    std::optional<std::string> value;
    std::uint32_t bitrate;
  } cases[] = {
      {std::nullopt, 2'000'000}, {"0", 800'000},       {"25", 800'000},        {"40", 800'000},
      {"50", 1'000'000},         {"+75", 1'500'000},   {"150", 2'000'000},     {" 75", 2'000'000},
      {"-5", 2'000'000},         {"+", 2'000'000},     {"", 2'000'000},        {"4294967296", 2'000'000},
      {"4294967295", 2'000'000}, {"00000000060", 1'200'000},
  };
  for (const auto& c : cases) EXPECT_EQ(hevc_bitrate(c.value), c.bitrate) << c.value.value_or("(unset)");
}

struct Machine {
  std::shared_ptr<FakeEncoderPlatform> platform = std::make_shared<FakeEncoderPlatform>();
  std::vector<std::string> lines;

  std::shared_ptr<FakeActivation> add(std::u16string name, bool works = true) {
    auto activation =
        std::make_shared<FakeActivation>(std::move(name), works ? std::make_shared<FakeEncoderTransform>() : nullptr);
    platform->encoders.push_back(activation);
    return activation;
  }
  std::expected<HevcEngine, std::string> create(EncoderPreference preference) {
    return create_hevc_mft(*platform, 1280, 720, 10, 800'000, preference,
                           [this](std::string_view line) { lines.emplace_back(line); });
  }
};

TEST(EncoderSelection, NameRulesPerPreference) {
  Machine machine;
  machine.add(u"Intel® Quick Sync Video H.265 Encoder MFT");
  machine.add(u"NVIDIA HEVC Encoder MFT");
  machine.add(u"Some h265 encoder");
  machine.add(u"NVIDIA H.264 Encoder MFT");            // not HEVC
  machine.add(u"AMD hevc encoder");
  machine.add(u"\u0131ntel-less HEVC");                 // dotless i upper-cases to I: an "INTEL" name
  auto unreadable = machine.add(u"Intel HEVC unreadable");
  unreadable->name.reset();
  machine.add(std::u16string(u"Intel HEVC ") + char16_t(0xD800));  // unpaired surrogate

  const struct {
    EncoderPreference preference;
    std::vector<std::string> names;
  } cases[] = {
      {EncoderPreference::Auto,
       {"NVIDIA HEVC Encoder MFT", "Intel® Quick Sync Video H.265 Encoder MFT", "ıntel-less HEVC",
        "Some h265 encoder", "AMD hevc encoder"}},
      {EncoderPreference::Nvidia, {"NVIDIA HEVC Encoder MFT"}},
      {EncoderPreference::Intel, {"Intel® Quick Sync Video H.265 Encoder MFT", "ıntel-less HEVC"}},
  };
  for (const auto& c : cases) {
    std::vector<EncoderCandidate> candidates;
    collect_encoder_candidates(machine.platform->encoders, c.preference, candidates);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    std::vector<std::string> names;
    for (const auto& candidate : candidates) names.push_back(candidate.name);
    EXPECT_EQ(names, c.names) << encoder_preference_name(c.preference);
  }
}

TEST(EncoderSelection, AdapterCandidatesComeFirstLastAdapterFirst) {
  Machine machine;
  machine.add(u"Intel HEVC Encoder");
  machine.add(u"NVIDIA HEVC Encoder", false);
  auto on_first = std::make_shared<FakeActivation>(u"NVIDIA HEVC Encoder", nullptr);
  auto on_second = std::make_shared<FakeActivation>(u"NVIDIA HEVC Encoder B", nullptr);
  machine.platform->gpu_adapters = {{0x10DE, 1}, {0x8086, 2}, {0x10DE, 3}, {0x10DE, 4}};
  machine.platform->adapter_encoders = {{1, {on_first}}, {3, {on_second}}};  // adapter 4 fails to enumerate

  auto chosen = machine.create(EncoderPreference::Auto);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->description,
            "Intel HEVC Encoder（优先候选不可用："
            "NVIDIA HEVC Encoder B [NVIDIA adapter]: ActivateObject: Unspecified error (0x80004005) | "
            "NVIDIA HEVC Encoder [NVIDIA adapter]: ActivateObject: Unspecified error (0x80004005) | "
            "NVIDIA HEVC Encoder: ActivateObject: Unspecified error (0x80004005)）");
  EXPECT_EQ(machine.lines, std::vector<std::string>{"hevc: 硬件编码器 Intel HEVC Encoder, 1280x720@10, 800000bps\n"});

  // Intel skips the adapters; NVIDIA only has failing candidates.
  Machine intel_only = machine;
  intel_only.lines.clear();
  EXPECT_EQ(intel_only.create(EncoderPreference::Intel)->description, "Intel HEVC Encoder");
  auto nvidia = machine.create(EncoderPreference::Nvidia);
  ASSERT_FALSE(nvidia);
  EXPECT_TRUE(nvidia.error().starts_with("所有硬件 HEVC MFT 初始化失败: NVIDIA HEVC Encoder B [NVIDIA adapter]: "));
}

TEST(EncoderSelection, ExhaustionAndEnumerationFailure) {
  Machine empty;
  EXPECT_EQ(empty.create(EncoderPreference::Auto).error(), "所有硬件 HEVC MFT 初始化失败: ");
  EXPECT_TRUE(empty.lines.empty());
  empty.platform->refuse_enumeration = transform_error(0x80004005u);
  EXPECT_EQ(empty.create(EncoderPreference::Auto).error(), "MFTEnumEx(硬件 HEVC): Unspecified error (0x80004005)");
}

TEST(EncoderSelection, EachTrialStepReportsItsText) {
  const struct {
    const char* name;
    std::function<void(FakeEncoderTransform&)> script;
    std::string failure;  // empty: the candidate is chosen
  } cases[] = {
      {"not async", [](auto& t) { t.async = false; }, "不是异步 MFT"},
      {"attributes", [](auto& t) { t.has_attributes = false; }, "GetAttributes: Not implemented (0x80004001)"},
      {"unlock", [](auto& t) { t.refuse_unlock = true; }, "解锁异步: Catastrophic failure (0x8000FFFF)"},
      {"B count unsupported", [](auto& t) { t.unsupported = {CodecProperty::DefaultBPictureCount}; }, ""},
      {"no codec api", [](auto& t) { t.has_codec_api = false; }, ""},
      {"B count refused", [](auto& t) { t.refused = {CodecProperty::DefaultBPictureCount}; },
       "低延迟编码属性 8D390AAC-DC5C-4200-B57F-814D04BABAB2: The parameter is incorrect. (0x80070057)"},
      {"output type", [](auto& t) { t.refuse_output_type = transform_error(0x80004005u); },
       "SetOutputType(HEVC): Unspecified error (0x80004005)"},
      {"input type", [](auto& t) { t.refuse_input_type = transform_error(0x80004005u); },
       "SetInputType(NV12 系统内存): Unspecified error (0x80004005)"},
      {"stream info", [](auto& t) { t.refuse_stream_info = transform_error(0x80004005u); },
       "GetOutputStreamInfo: Unspecified error (0x80004005)"},
      {"events", [](auto& t) { t.has_event_source = false; }, "cast IMFMediaEventGenerator: 0x80004002"},
  };
  for (const auto& c : cases) {
    Machine machine;
    auto activation = machine.add(u"NVIDIA HEVC Encoder");
    c.script(*activation->transform);
    machine.add(u"Backup HEVC Encoder");
    auto chosen = machine.create(EncoderPreference::Auto);
    ASSERT_TRUE(chosen) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(chosen->description, "NVIDIA HEVC Encoder") << c.name;
    } else {
      EXPECT_EQ(chosen->description, "Backup HEVC Encoder（优先候选不可用：NVIDIA HEVC Encoder: " + c.failure + "）")
          << c.name;
    }
  }
}

TEST(EncoderSelection, PlatformWideRefusalsExhaustTheCandidates) {
  Machine machine;
  machine.add(u"NVIDIA HEVC Encoder");
  machine.platform->refused_media_keys = {MediaKey::Profile};
  EXPECT_EQ(machine.create(EncoderPreference::Auto).error(),
            "所有硬件 HEVC MFT 初始化失败: NVIDIA HEVC Encoder: PROFILE: The parameter is incorrect. (0x80070057)");
  machine.platform->refused_media_keys = {};
  machine.platform->refuse_media_type = transform_error(0x8007000Eu);
  EXPECT_EQ(machine.create(EncoderPreference::Auto).error(),
            "所有硬件 HEVC MFT 初始化失败: NVIDIA HEVC Encoder: MFCreateMediaType(输出): 0x8007000E");
}

TEST(EncoderSelection, OutputTypeOfferedEarlyIsUsedLateIsIgnored) {
  for (std::size_t position : {std::size_t{3}, std::size_t{24}}) {
    Machine machine;
    auto activation = machine.add(u"NVIDIA HEVC Encoder");
    auto& transform = *activation->transform;
    for (std::size_t i = 0; i <= position; ++i) {
      auto type = std::make_shared<MediaType>();
      (void)type->set_guid(MediaKey::Subtype, i == position ? MediaGuid::Hevc : MediaGuid::Other);
      transform.available_types.push_back(type);
    }
    ASSERT_TRUE(machine.create(EncoderPreference::Auto));
    const bool offered = transform.output_type() == transform.available_types[position];
    EXPECT_EQ(offered, position < 24) << position;
    auto type = transform.output_type();
    EXPECT_EQ(type->get_u64(MediaKey::FrameSize).value(), (1280ull << 32) | 720);
    EXPECT_EQ(type->get_u64(MediaKey::FrameRate).value(), (10ull << 32) | 1);
    EXPECT_EQ(type->get_u32(MediaKey::AvgBitrate).value(), 800'000u);
    EXPECT_EQ(type->get_u32(MediaKey::Profile).value(), 1u);
    EXPECT_EQ(type->get_u32(MediaKey::MaxKeyframeSpacing).value(), 10u);
    EXPECT_EQ(transform.input_type()->get_guid(MediaKey::Subtype).value(), MediaGuid::Nv12);
  }
}

}  // namespace
}  // namespace corvala
