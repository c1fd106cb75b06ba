"use strict";
// Small fragmented MP4 messages as the host sends them (an initialisation segment before the first
// fragment of a reset, then one movie fragment per message), with the sample timing and sync flags
// a test chooses. Picture bytes are filler: only the boxes around them are read.

const KEY = 0x02000000;
const NON_KEY = 0x01010000;

function box(type, ...parts) {
  const body = Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length + 8, 0);
  head.write(type, 4, "ascii");
  return Buffer.concat([head, body]);
}

const u32 = (...values) => {
  const b = Buffer.alloc(values.length * 4);
  values.forEach((v, i) => b.writeUInt32BE(v >>> 0, i * 4));
  return b;
};

const u64 = (v) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(v));
  return b;
};

// The boxes of an initialisation segment that carry timing: the media timescale and the track's
// default sample flags.
function initSegment({ timescale = 30000, defaultFlags = 0 } = {}) {
  const mdhd = box("mdhd", u32(0, 0, 0, timescale, 0), Buffer.from([0x55, 0xc4, 0, 0]));
  const trex = box("trex", u32(0, 1, 1, 0, 0, defaultFlags));
  return Buffer.concat([box("ftyp", "isom", u32(0)), box("moov", box("trak", box("mdia", mdhd)), box("mvex", trex))]);
}

// One movie fragment starting at `start` seconds; `samples` are {duration (s), key} pairs.
// `perSampleFlags` false writes the first sample's flags alone (trun 0x004) and leaves the rest
// to `tfhdFlags` or the initialisation segment's defaults.
function movieFragment({ start = 0, samples, timescale = 30000, perSampleFlags = true, tfhdFlags = null, sequence = 1 }) {
  const tfhd = tfhdFlags === null ? box("tfhd", u32(0x020000, 1)) : box("tfhd", u32(0x020020, 1, tfhdFlags));
  const tfdt = box("tfdt", u32(0x01000000), u64(Math.round(start * timescale)));
  const fields = [];
  for (const s of samples) {
    fields.push(Math.round(s.duration * timescale), 16);
    if (perSampleFlags) fields.push(s.key ? KEY : NON_KEY);
  }
  const head = perSampleFlags ? u32(0x000701, samples.length, 0) : u32(0x000305, samples.length, 0, samples[0].key ? KEY : NON_KEY);
  const trun = box("trun", head, u32(...fields));
  return Buffer.concat([box("moof", box("mfhd", u32(0, sequence)), box("traf", tfhd, tfdt, trun)),
    box("mdat", Buffer.alloc(16 * samples.length, 1))]);
}

// `seconds` of pictures at `fps`, the first one a sync sample: one group of pictures.
function group(seconds, fps = 30) {
  return Array.from({ length: Math.round(seconds * fps) }, (_, i) => ({ duration: 1 / fps, key: i === 0 }));
}

module.exports = { initSegment, movieFragment, group, KEY, NON_KEY };
