#include "hevc_engine/fmp4_muxer.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "protocol/video_packet.h"

namespace corvala {
namespace {

constexpr std::uint8_t NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34;
constexpr std::uint32_t KEY_SAMPLE_FLAGS = 0x02000000;
constexpr std::uint32_t NON_KEY_SAMPLE_FLAGS = 0x01010000;
constexpr std::uint32_t MATRIX[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Every write appends one span of bytes. Bytes pushed one at a time, or chars
// copied into the byte vector, made GCC 12 at -O3 warn of a write past a full
// buffer (-Wstringop-overflow) that cannot happen: insert copies in place only
// when the room left holds the new bytes and reallocates otherwise, a link
// that GCC loses once the pushes before it are inlined.
class Writer {
 public:
  Writer& u8(std::uint8_t v) { return big_endian(v); }
  Writer& u16(std::uint16_t v) { return big_endian(v); }
  Writer& u32(std::uint32_t v) { return big_endian(v); }
  Writer& u64(std::uint64_t v) { return big_endian(v); }
  Writer& zeros(std::size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
  }
  Writer& text(std::string_view t) {
    return bytes(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
  }
  Writer& bytes(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& matrix() {
    for (std::uint32_t v : MATRIX) u32(v);
    return *this;
  }
  Bytes take() { return std::move(out_); }

 private:
  template <class T>
  Writer& big_endian(T v) {
    std::array<std::uint8_t, sizeof(T)> b{};
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    return bytes(b);
  }

  Bytes out_;
};

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::uint8_t nal_type(std::span<const std::uint8_t> nal) { return (nal[0] >> 1) & 0x3F; }

void write_stderr_line(std::string_view line) {
  static std::mutex stderr_lock;
  std::lock_guard lock(stderr_lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::vector<NalSlice> split_annexb_nal_units(std::span<const std::uint8_t> bytes) {
  struct StartCode {
    std::size_t at, after;
  };
  std::vector<StartCode> codes;
  const std::size_t n = bytes.size();
  std::size_t p = 0;
  while (p + 3 <= n) {
    if (p + 4 <= n && bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 0 && bytes[p + 3] == 1) {
      codes.push_back({p, p + 4});
      p += 4;
    } else if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
      codes.push_back({p, p + 3});
      p += 3;
    } else {
      ++p;
    }
  }
  std::vector<NalSlice> units;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::size_t start = codes[i].after;
    std::size_t end = i + 1 < codes.size() ? codes[i + 1].at : n;
    while (end > start && bytes[end - 1] == 0) --end;
    if (end > start) units.push_back({start, end - start});
  }
  return units;
}

Bytes u32_be_bytes(std::uint32_t value) { return Writer().u32(value).take(); }

Bytes write_box(std::string_view type, std::span<const std::uint8_t> payload) {
  return Writer().u32(static_cast<std::uint32_t>(8 + payload.size())).text(type.substr(0, 4)).bytes(payload).take();
}

Bytes write_full_box(std::string_view type, std::uint32_t version_and_flags, std::span<const std::uint8_t> payload) {
  return write_box(type, Writer().u32(version_and_flags).bytes(payload).take());
}

std::expected<Bytes, std::string> build_hvcc(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                                             std::span<const std::uint8_t> pps) {
  // Each array states its NAL unit's length in 16 bits: a longer one cannot be described.
  for (auto nal : {vps, sps, pps}) {
    if (nal.size() > 0xFFFF) return std::unexpected(std::string(PARAMETER_SET_TOO_LONG));
  }
  Bytes rbsp;
  int zeros = 0;
  for (std::size_t i = 2; i < sps.size(); ++i) {
    const std::uint8_t b = sps[i];
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    rbsp.push_back(b);
  }
  if (rbsp.size() < 13) return std::unexpected(std::string(PARAMETER_SETS_TOO_SHORT));
  Writer w;
  w.u8(1).bytes(std::span(rbsp).subspan(1, 12));
  w.u8(0xF0).u8(0x00).u8(0xFC).u8(0xFD).u8(0xF8).u8(0xF8).u16(0).u8(0x1B).u8(3);
  for (auto nal : {vps, sps, pps}) {
    w.u8(0x80 | nal_type(nal)).u16(1).u16(static_cast<std::uint16_t>(nal.size())).bytes(nal);
  }
  return w.take();
}

namespace {

// The visual sample entry: the picture size and the configuration record.
Bytes hvc1_sample_entry(std::span<const std::uint8_t> hvcc, std::uint32_t width, std::uint32_t height) {
  return write_box("hvc1", Writer()
                               .zeros(6)
                               .u16(1)
                               .zeros(16)
                               .u16(static_cast<std::uint16_t>(width))
                               .u16(static_cast<std::uint16_t>(height))
                               .u32(0x00480000)
                               .u32(0x00480000)
                               .u32(0)
                               .u16(1)
                               .zeros(32)
                               .u16(0x0018)
                               .u16(0xFFFF)
                               .bytes(write_box("hvcC", hvcc))
                               .take());
}

// The sample table of a fragmented track: its one sample entry, no samples.
Bytes empty_sample_table(std::span<const std::uint8_t> hvcc, std::uint32_t width, std::uint32_t height) {
  const Bytes stsd = write_full_box("stsd", 0, concat({u32_be_bytes(1), hvc1_sample_entry(hvcc, width, height)}));
  const Bytes stts = write_full_box("stts", 0, u32_be_bytes(0));
  const Bytes stsc = write_full_box("stsc", 0, u32_be_bytes(0));
  const Bytes stsz = write_full_box("stsz", 0, Writer().u32(0).u32(0).take());
  const Bytes stco = write_full_box("stco", 0, u32_be_bytes(0));
  return write_box("stbl", concat({stsd, stts, stsc, stsz, stco}));
}

}  // namespace

Bytes build_init_segment(std::span<const std::uint8_t> hvcc, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps) {
  const std::uint32_t timescale = fps * 1000;
  const Bytes ftyp = write_box("ftyp", Writer().text("iso6").u32(1).text("iso6").text("mp41").text("hvc1").take());
  const Bytes mvhd = write_full_box(
      "mvhd", 0,
      Writer().u32(0).u32(0).u32(timescale).u32(0).u32(0x00010000).u16(0x0100).zeros(10).matrix().zeros(24).u32(2).take());
  const Bytes tkhd = write_full_box(
      "tkhd", 7, Writer().u32(0).u32(0).u32(1).zeros(24).matrix().u32(width << 16).u32(height << 16).take());
  const Bytes mdhd =
      write_full_box("mdhd", 0, Writer().u32(0).u32(0).u32(timescale).u32(0).u16(0x55C4).u16(0).take());
  const Bytes hdlr = write_full_box("hdlr", 0, Writer().u32(0).text("vide").zeros(12).text("Pebbleton Video").u8(0).take());
  const Bytes vmhd = write_full_box("vmhd", 1, Writer().zeros(8).take());
  const Bytes url = write_full_box("url ", 1, {});
  const Bytes dref = write_full_box("dref", 0, concat({u32_be_bytes(1), url}));
  const Bytes dinf = write_box("dinf", dref);
  const Bytes minf = write_box("minf", concat({vmhd, dinf, empty_sample_table(hvcc, width, height)}));
  const Bytes mdia = write_box("mdia", concat({mdhd, hdlr, minf}));
  const Bytes trak = write_box("trak", concat({tkhd, mdia}));
  const Bytes trex = write_full_box("trex", 0, Writer().u32(1).u32(1).u32(0).u32(0).u32(0).take());
  const Bytes mvex = write_box("mvex", trex);
  const Bytes moov = write_box("moov", concat({mvhd, trak, mvex}));
  return concat({ftyp, moov});
}

namespace {

struct SampleDescription {
  std::uint32_t duration = 0;
  std::span<const std::uint8_t> data;
  std::uint32_t flags = 0;
  Bytes mfhd, tfhd, tfdt;
};

Bytes write_moof(const SampleDescription& sample, std::uint32_t data_offset) {
  const Bytes trun = write_full_box("trun", 0x000701,
                                    Writer()
                                        .u32(1)
                                        .u32(data_offset)
                                        .u32(sample.duration)
                                        .u32(static_cast<std::uint32_t>(sample.data.size()))
                                        .u32(sample.flags)
                                        .take());
  const Bytes traf = write_box("traf", concat({sample.tfhd, sample.tfdt, trun}));
  return write_box("moof", concat({sample.mfhd, traf}));
}

}  // namespace

Bytes build_fragment(std::uint32_t sequence, std::uint64_t base_media_decode_time, std::uint32_t duration,
                     bool key_picture, std::span<const std::uint8_t> sample_data) {
  SampleDescription sample{duration, sample_data, key_picture ? KEY_SAMPLE_FLAGS : NON_KEY_SAMPLE_FLAGS,
                           write_full_box("mfhd", 0, u32_be_bytes(sequence)),
                           write_full_box("tfhd", 0x020000, u32_be_bytes(1)),
                           write_full_box("tfdt", 0x01000000, Writer().u64(base_media_decode_time).take())};
  const std::size_t moof_length = write_moof(sample, 0).size();
  Bytes out = write_moof(sample, static_cast<std::uint32_t>(moof_length + 8));
  const Bytes mdat = write_box("mdat", sample_data);
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

std::expected<std::string, std::string> hevc_codec_string(std::span<const std::uint8_t> b) {
  if (b.size() <= 12) return std::unexpected(std::string(HVCC_TOO_SHORT));
  static constexpr const char* SPACES[] = {"", "A", "B", "C"};
  const std::uint32_t flags = (std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) |
                              (std::uint32_t{b[4]} << 8) | b[5];
  std::uint32_t reversed = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if (flags & (1u << bit)) reversed |= 1u << (31 - bit);
  }
  char head[64];
  std::snprintf(head, sizeof head, "hvc1.%s%u.%X.%c%u", SPACES[b[1] >> 6], unsigned{b[1] & 0x1Fu}, reversed,
                (b[1] & 0x20) ? 'H' : 'L', unsigned{b[12]});
  std::string text = head;
  int last = -1;
  for (int i = 6; i < 12; ++i) {
    if (b[i] != 0) last = i;
  }
  for (int i = 6; i <= last; ++i) {
    char part[8];
    std::snprintf(part, sizeof part, ".%02X", unsigned{b[i]});
    text += part;
  }
  return text;
}

namespace {

// One access unit taken apart: its parameter sets, and the rest as sample data
// with 32-bit lengths.
struct SplitAccessUnit {
  std::optional<std::span<const std::uint8_t>> vps, sps, pps;
  Bytes sample;
  bool key = false;      // an IDR or CRA picture
  bool picture = false;  // any slice of a picture
};

SplitAccessUnit split_access_unit(std::span<const std::uint8_t> access_unit) {
  SplitAccessUnit unit;
  for (const NalSlice& slice : split_annexb_nal_units(access_unit)) {
    if (slice.length < 2) continue;
    const auto nal = access_unit.subspan(slice.start, slice.length);
    const std::uint8_t type = nal_type(nal);
    if (type < 32) unit.picture = true;
    if (type == NAL_VPS) {
      unit.vps = nal;
    } else if (type == NAL_SPS) {
      unit.sps = nal;
    } else if (type == NAL_PPS) {
      unit.pps = nal;
    } else {
      if (type >= 19 && type <= 21) unit.key = true;
      const Bytes length = u32_be_bytes(static_cast<std::uint32_t>(nal.size()));
      unit.sample.insert(unit.sample.end(), length.begin(), length.end());
      unit.sample.insert(unit.sample.end(), nal.begin(), nal.end());
    }
  }
  return unit;
}

// The fMP4 bytes of one sample: its fragment, after the initialisation
// segment when it opens a media epoch.
std::expected<Bytes, std::string> fmp4_of(MuxState& mux, const SplitAccessUnit& unit, std::uint64_t frame_index,
                                          std::uint32_t duration, bool opens_epoch) {
  if (!mux.init_segment) {
    if (mux.width < 2 || mux.width > 8192 || mux.height < 2 || mux.height > 8192) {
      return std::unexpected(std::string(MUX_SIZE_INVALID));
    }
    mux.init_segment = build_init_segment(*mux.hvcc, mux.width, mux.height, mux.fps);
  }
  if (opens_epoch) {
    mux.epoch_base_index = frame_index;
    mux.fragment_sequence = 1;
    mux.waiting_for_keyframe = false;
  }
  const Bytes fragment = build_fragment(mux.fragment_sequence, (frame_index - mux.epoch_base_index) * 1000, duration,
                                        unit.key, unit.sample);
  if (mux.fragment_sequence == 0xFFFFFFFFu) return std::unexpected(std::string(FRAGMENT_SEQUENCE_EXHAUSTED));
  mux.fragment_sequence += 1;
  Bytes fmp4;
  if (opens_epoch) fmp4 = *mux.init_segment;
  fmp4.insert(fmp4.end(), fragment.begin(), fragment.end());
  return fmp4;
}

// The pending reset's diagnostics, reported on standard error (or the
// injected sink) and kept for the owner's status.
std::optional<ResetDiagnostics> emit_reset(MuxState& mux, std::uint64_t frame_index, std::uint64_t media_epoch,
                                           MonotonicInstant now) {
  auto diagnostics = take_reset_diagnostics(mux.resets, frame_index, media_epoch, now);
  if (!diagnostics) return std::nullopt;
  const std::string line = "CORVALA_MEDIA_RESET " + write_reset_diagnostics(*diagnostics) + "\n";
  if (mux.diagnostic_line) {
    mux.diagnostic_line(line);
  } else {
    write_stderr_line(line);
  }
  mux.resets.last_reset = *diagnostics;
  return diagnostics;
}

}  // namespace

std::expected<std::optional<Bytes>, std::string> build_video_packet(MuxState& mux,
                                                                    std::span<const std::uint8_t> access_unit,
                                                                    std::uint64_t frame_index,
                                                                    std::uint32_t duration, MonotonicInstant now) {
  const SplitAccessUnit unit = split_access_unit(access_unit);
  if (!mux.hvcc && unit.vps && unit.sps && unit.pps) {
    auto record = build_hvcc(*unit.vps, *unit.sps, *unit.pps);
    if (!record) return std::unexpected(record.error());
    mux.hvcc = std::move(*record);
  }
  if (!unit.picture) return std::optional<Bytes>{};
  if (mux.waiting_for_keyframe && !unit.key) {
    if (mux.resets.pending) mux.resets.pending->skipped_until_keyframe += 1;
    return std::optional<Bytes>{};
  }
  if (!mux.hvcc) return std::optional<Bytes>{};
  const bool opens_epoch = mux.waiting_for_keyframe;
  auto fmp4 = fmp4_of(mux, unit, frame_index, duration, opens_epoch);
  if (!fmp4) return std::unexpected(fmp4.error());
  auto codec = hevc_codec_string(*mux.hvcc);
  if (!codec) return std::unexpected(codec.error());

  VideoHeader header;
  header.reset = opens_epoch;
  header.codec = *codec;
  header.width = mux.width;
  header.height = mux.height;
  header.fps = mux.fps;
  header.bitrate = mux.bitrate;
  header.hardware = true;
  const std::uint64_t media_epoch = mux.start_wall_ms + mux.epoch_base_index * 1000 / std::max(mux.fps, 1u);
  header.media_epoch = media_epoch;
  if (opens_epoch) header.diagnostics = emit_reset(mux, frame_index, media_epoch, now);
  auto packet = write_video_packet(header, *fmp4);
  if (!packet) return std::unexpected(packet.error());
  return std::optional<Bytes>(std::move(*packet));
}

}  // namespace corvala
