#include "hevc_engine/fmp4_muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "platform/fake_clock.h"
#include "protocol/video_packet_validation.h"

namespace corvala {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// Hand-made parameter sets: the SPS carries three emulation-prevention bytes and
// an RBSP of exactly 13 bytes.
const Bytes VPS = hex("40 01 0C 01");
const Bytes SPS = hex("42 01 01 01 60 00 00 03 00 90 00 00 03 00 00 03 00 5D");
const Bytes PPS = hex("44 01 C1 72");
const Bytes IDR = hex("26 01 AF 09");   // type 19
const Bytes TRAIL = hex("02 01 D0 0D");  // type 1
const Bytes SEI = hex("4E 01 05 01 FF 80");
const Bytes AUD = hex("46 01 50");

const char* MATRIX = "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000";

// 64 x 48 at 30 fps with the parameter sets above: every field written out.
Bytes golden_init_segment() {
  const std::string zeros24 = "000000000000000000000000 000000000000000000000000";
  return hex(std::string("0000001C 66747970 69736F36 00000001 69736F36 6D703431 68766331") +  // ftyp
             "00000292 6D6F6F76" +                                                           // moov
             "0000006C 6D766864 00000000 00000000 00000000 00007530 00000000 00010000 0100" +  // mvhd
             "00000000000000000000" + MATRIX + zeros24 + "00000002" +
             "000001F6 7472616B" +                                                            // trak
             "0000005C 746B6864 00000007 00000000 00000000 00000001" + zeros24 + MATRIX +    // tkhd
             "00400000 00300000" +
             "00000192 6D646961" +                                                            // mdia
             "00000020 6D646864 00000000 00000000 00000000 00007530 00000000 55C4 0000" +     // mdhd
             "00000030 68646C72 00000000 00000000 76696465 000000000000000000000000" +        // hdlr
             "506562626C65746F6E20566964656F 00" +
             "0000013A 6D696E66" +                                                            // minf
             "00000014 766D6864 00000001 0000000000000000" +                                  // vmhd
             "00000024 64696E66 0000001C 64726566 00000000 00000001 0000000C 75726C20 00000001" +  // dinf
             "000000FA 7374626C" +                                                            // stbl
             "000000AE 73747364 00000000 00000001" +                                          // stsd
             "0000009E 68766331 000000000000 0001 00000000000000000000000000000000" +         // hvc1
             "0040 0030 00480000 00480000 00000000 0001" +
             "0000000000000000000000000000000000000000000000000000000000000000 0018 FFFF" +
             "00000048 68766343" +                                                            // hvcC
             "01 01 60 00 00 00 90 00 00 00 00 00 5D F0 00 FC FD F8 F8 0000 1B 03" +
             "A0 0001 0004 40010C01" +
             "A1 0001 0012 42010101600000030090000003000003005D" +
             "A2 0001 0004 4401C172" +
             "00000010 73747473 00000000 00000000" +                                          // stts
             "00000010 73747363 00000000 00000000" +                                          // stsc
             "00000014 7374737A 00000000 00000000 00000000" +                                 // stsz
             "00000010 7374636F 00000000 00000000" +                                          // stco
             "00000028 6D766578 00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000");
}

// Fragment 1, decode time 0, duration 1000, the IDR slice as a key sample.
Bytes golden_first_fragment() {
  return hex(
      "00000064 6D6F6F66"                                                   // moof
      "00000010 6D666864 00000000 00000001"                                 // mfhd
      "0000004C 74726166"                                                   // traf
      "00000010 74666864 00020000 00000001"                                 // tfhd
      "00000014 74666474 01000000 00000000 00000000"                        // tfdt
      "00000020 7472756E 00000701 00000001 0000006C 000003E8 00000008 02000000"  // trun
      "00000010 6D646174 00000004 2601AF09");                               // mdat
}

MuxState mux_of(std::uint32_t width = 64, std::uint32_t height = 48, std::uint32_t fps = 30) {
  MuxState mux;
  mux.width = width;
  mux.height = height;
  mux.fps = fps;
  mux.bitrate = 2'000'000;
  mux.start_wall_ms = 1'700'000'000'000;
  mux.resets.encoder_instance = 7;
  mux.resets.encoder_start_reason = EncoderStartReason::StreamBegin;
  PendingReset start;
  start.trigger = FakeMonotonicClock::START;
  start.queue_packet_limit = 7;
  mux.resets.pending = start;
  mux.diagnostic_line = [](std::string_view) {};
  return mux;
}

struct Muxed {
  VideoHeader header;
  Bytes fmp4;
};

// Builds one packet that must exist and pass the receiver's checks.
Muxed mux_packet(MuxState& mux, const Bytes& au, std::uint64_t index, std::uint32_t duration = 1000) {
  auto built = build_video_packet(mux, au, index, duration, FakeMonotonicClock::START);
  if (!built) throw std::runtime_error(built.error());
  if (!*built) throw std::runtime_error("no packet");
  auto checked = validate_video_packet(**built);
  if (!checked) throw std::runtime_error("refused: " + checked.error());
  return {checked->header, Bytes(checked->fmp4.begin(), checked->fmp4.end())};
}

bool yields_nothing(MuxState& mux, const Bytes& au, std::uint64_t index) {
  auto built = build_video_packet(mux, au, index, 1000, FakeMonotonicClock::START);
  return built && !*built;
}

TEST(Fmp4Muxer, InitialisationSegmentAndFirstFragmentAreExact) {
  auto hvcc = build_hvcc(VPS, SPS, PPS);
  ASSERT_TRUE(hvcc);
  EXPECT_EQ(hvcc->size(), 64u);
  EXPECT_EQ(build_init_segment(*hvcc, 64, 48, 30), golden_init_segment());
  EXPECT_EQ(build_fragment(1, 0, 1000, true, hex("00000004 2601AF09")), golden_first_fragment());

  // The same bytes through the whole path: parameter sets and an IDR in one access unit.
  MuxState mux = mux_of();
  const Muxed first = mux_packet(mux, annexb({VPS, SPS, PPS, IDR}), 0);
  EXPECT_TRUE(first.header.reset);
  EXPECT_EQ(first.header.codec, "hvc1.1.6.L93.90");
  EXPECT_EQ(first.fmp4, cat({golden_init_segment(), golden_first_fragment()}));
}

TEST(Fmp4Muxer, FragmentsCountWithinAnEpochAndCarryTheirDecodeTime) {
  MuxState mux = mux_of();
  mux.resets.pending.reset();
  mux_packet(mux, annexb({VPS, SPS, PPS, IDR}), 31);
  const Muxed third = mux_packet(mux, annexb({TRAIL}), 35, 4000);
  EXPECT_FALSE(third.header.reset);
  EXPECT_FALSE(third.header.diagnostics.has_value());
  // 31 x 1000 / 30 = 1033 ms after the start wall time.
  EXPECT_EQ(third.header.media_epoch, 1'700'000'001'033u);
  EXPECT_EQ(third.fmp4, hex("00000064 6D6F6F66 00000010 6D666864 00000000 00000002"
                            "0000004C 74726166 00000010 74666864 00020000 00000001"
                            "00000014 74666474 01000000 00000000 00000FA0"
                            "00000020 7472756E 00000701 00000001 0000006C 00000FA0 00000008 01010000"
                            "00000010 6D646174 00000004 0201D00D"));
}

TEST(Fmp4Muxer, RecordFromTheFirstCompleteTripleOnly) {
  MuxState mux = mux_of();
  // Parameter sets alone build the record but yield nothing.
  EXPECT_TRUE(yields_nothing(mux, annexb({VPS, SPS, PPS}), 0));
  ASSERT_TRUE(mux.hvcc);
  const Bytes record = *mux.hvcc;
  // A later, different SPS changes neither the record nor the segment.
  Bytes other_sps = SPS;
  other_sps.back() = 0x78;
  const Muxed first = mux_packet(mux, annexb({VPS, other_sps, PPS, IDR}), 1);
  EXPECT_EQ(*mux.hvcc, record);
  EXPECT_EQ(first.fmp4, cat({golden_init_segment(), golden_first_fragment()}));

  // Split over two access units the triple never forms a record.
  MuxState split = mux_of();
  EXPECT_TRUE(yields_nothing(split, annexb({VPS, SPS, IDR}), 0));
  EXPECT_TRUE(yields_nothing(split, annexb({PPS, IDR}), 1));
  EXPECT_FALSE(split.hvcc);
}

TEST(Fmp4Muxer, WaitsForAKeyPictureAndCountsWhatItSkips) {
  MuxState mux = mux_of();
  EXPECT_TRUE(yields_nothing(mux, annexb({VPS, SPS, PPS, TRAIL}), 0));
  EXPECT_TRUE(yields_nothing(mux, annexb({TRAIL}), 1));
  std::string line;
  mux.diagnostic_line = [&](std::string_view text) { line = text; };
  const Muxed first = mux_packet(mux, annexb({IDR}), 2);
  ASSERT_TRUE(first.header.diagnostics);
  const ResetDiagnostics& d = *first.header.diagnostics;
  EXPECT_EQ(d.skipped_until_keyframe, 2u);
  EXPECT_EQ(d.reset_id, 1u);
  EXPECT_EQ(d.output_seq, 2u);
  EXPECT_EQ(d.encoder_instance, 7u);
  EXPECT_EQ(d.media_epoch, *first.header.media_epoch);
  EXPECT_EQ(line, "CORVALA_MEDIA_RESET " + write_reset_diagnostics(d) + "\n");
  EXPECT_EQ(mux.resets.last_reset, d);
  // Types 20 and 21 are key pictures as well.
  for (std::uint8_t type : {20, 21}) {
    MuxState other = mux_of();
    EXPECT_TRUE(mux_packet(other, annexb({VPS, SPS, PPS, Bytes{static_cast<std::uint8_t>(type << 1), 1, 0xAA}}), 0)
                    .header.reset);
  }
}

TEST(Fmp4Muxer, SampleKeepsEveryOtherNalInStreamOrderWithItsLength) {
  // Mixed start codes, bytes before the first one, trailing zeros, a one-byte NAL.
  const Bytes messy = cat({hex("FF 17 00 00 01"), AUD, hex("00 00 00 00 01"), VPS, hex("00 00 01"), SPS,
                           hex("00 00 00 01"), PPS, hex("00 00 01 4E"), hex("00 00 01"), SEI, hex("00 00 00 01"),
                           IDR, hex("00 00")});
  MuxState mux = mux_of();
  const Muxed packet = mux_packet(mux, messy, 0);
  const Bytes expected_mdat = hex("00000021 6D646174 00000003 460150 00000006 4E0105 01FF80 00000004 2601AF09");
  ASSERT_GE(packet.fmp4.size(), expected_mdat.size());
  EXPECT_EQ(Bytes(packet.fmp4.end() - static_cast<std::ptrdiff_t>(expected_mdat.size()), packet.fmp4.end()),
            expected_mdat);
}

TEST(Fmp4Muxer, AnnexBSplitting) {
  const struct {
    const char* name;
    const char* bytes;
    std::vector<NalSlice> slices;
  } cases[] = {
      {"3-byte start code", "000001 AABB", {{3, 2}}},
      {"4-byte then 3-byte", "00000001 AABB 000001 CCDD", {{4, 2}, {9, 2}}},
      {"garbage first", "FF 01 000001 AA", {{5, 1}}},
      {"trailing zeros trimmed", "000001 AABB 0000 00000001 CC 0000", {{3, 2}, {11, 1}}},
      {"one-byte NAL kept by the split", "000001 AA 000001 BBCC", {{3, 1}, {7, 2}}},
      {"empty NAL dropped", "000001 000001 AA", {{6, 1}}},
      {"start code at the end", "000001 AA 000001", {{3, 1}}},
      {"no start code", "AABBCC", {}},
      {"too short", "0000", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_annexb_nal_units(hex(c.bytes)), c.slices) << c.name;
}

TEST(Fmp4Muxer, CodecStrings) {
  const struct {
    const char* record;
    const char* text;
  } cases[] = {
      {"01 01 60 00 00 00 90 00 00 00 00 00 5D", "hvc1.1.6.L93.90"},
      {"01 62 20 00 00 00 B0 00 00 00 00 08 99", "hvc1.A2.4.H153.B0.00.00.00.00.08"},
      {"01 01 60 00 00 00 00 00 00 00 00 00 5D", "hvc1.1.6.L93"},
      {"01 C1 00 00 00 00 00 00 00 00 00 00 1E", "hvc1.C1.0.L30"},
  };
  for (const auto& c : cases) EXPECT_EQ(hevc_codec_string(hex(c.record)), c.text) << c.record;
  EXPECT_EQ(hevc_codec_string(hex("01 01 60 00 00 00 90 00 00 00 00 00")).error(), "hvcC 过短");
}

TEST(Fmp4Muxer, RefusesWhatItCannotDescribe) {
  // An SPS whose RBSP is 12 bytes once the emulation-prevention bytes are gone.
  MuxState short_sps = mux_of();
  auto refused = build_video_packet(short_sps, annexb({VPS, hex("42 01 01 01 60 00 00 03 00 90 00 00 00 5D"), PPS, IDR}),
                                    0, 1000, FakeMonotonicClock::START);
  EXPECT_EQ(refused.error(), "HEVC 参数集过短");

  // The record's 16-bit length: 65,535 bytes fit, 65,536 do not.
  Bytes long_pps = PPS;
  long_pps.resize(65'535, 0x55);
  EXPECT_TRUE(build_hvcc(VPS, SPS, long_pps));
  long_pps.push_back(0x55);
  MuxState too_long = mux_of();
  EXPECT_EQ(build_video_packet(too_long, annexb({VPS, SPS, long_pps, IDR}), 0, 1000, FakeMonotonicClock::START).error(),
            "HEVC 参数集过长");

  for (auto [width, height] : {std::pair{8193u, 48u}, {1u, 48u}, {64u, 8194u}, {64u, 0u}}) {
    MuxState mux = mux_of(width, height);
    EXPECT_TRUE(yields_nothing(mux, annexb({VPS, SPS, PPS}), 0)) << width << "x" << height;
    EXPECT_EQ(build_video_packet(mux, annexb({IDR}), 1, 1000, FakeMonotonicClock::START).error(), "HEVC 尺寸无效")
        << width << "x" << height;
  }

  MuxState exhausted = mux_of();
  mux_packet(exhausted, annexb({VPS, SPS, PPS, IDR}), 0);
  exhausted.fragment_sequence = 0xFFFFFFFEu;
  EXPECT_TRUE(build_video_packet(exhausted, annexb({TRAIL}), 1, 1000, FakeMonotonicClock::START));
  EXPECT_EQ(build_video_packet(exhausted, annexb({TRAIL}), 2, 1000, FakeMonotonicClock::START).error(),
            "HEVC 分片序号耗尽");
}

TEST(Fmp4Muxer, SizeFieldsOfA720pStream) {
  MuxState mux = mux_of(1280, 720, 30);
  const Muxed first = mux_packet(mux, annexb({VPS, SPS, PPS, IDR}), 0);
  const Bytes& f = first.fmp4;
  // tkhd width and height in 16.16, then the hvc1 entry's 16-bit size.
  const Bytes tkhd_size = hex("05000000 02D00000");
  const Bytes hvc1_size = hex("0500 02D0 00480000");
  EXPECT_NE(std::search(f.begin(), f.end(), tkhd_size.begin(), tkhd_size.end()), f.end());
  EXPECT_NE(std::search(f.begin(), f.end(), hvc1_size.begin(), hvc1_size.end()), f.end());
  EXPECT_EQ(first.header.width, 1280u);
  EXPECT_EQ(first.header.height, 720u);
}

}  // namespace
}  // namespace corvala
