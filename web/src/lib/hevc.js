// HEVC in fragmented MP4: codec texts, media source kinds, the append backlog, sync samples.

export const MAX_VIDEO_PACKET = 8388608;
const HEVC_CODEC = /^hvc1(\.[A-Za-z0-9]+)+$/;
const HEVC_PROBES = ["hvc1.1.6.L60.B0", "hvc1.1.6.L93.B0", "hvc1.1.6.L120.B0", "hvc1"];

export function hevcMime(codec) {
  return `video/mp4; codecs="${codec}"`;
}

// Only "hvc1" followed by dotted groups of letters and digits; a bare "hvc1" names no profile.
export function hevcCodecAllowed(codec) {
  return typeof codec === "string" && HEVC_CODEC.test(codec);
}

// The first media source kind of `scope` (a window) that exists and accepts `mime`: the
// ordinary one (or its prefixed form) first, then the managed one. A kind without a type test
// of its own is asked through MediaSource's; a test that throws rules its kind out.
export function mediaSourceChoice(scope, mime = "") {
  const ordinary = scope.MediaSource || scope.WebKitMediaSource;
  const kinds = [["mse", ordinary], ["managed", scope.ManagedMediaSource]];
  for (const [label, ctor] of kinds) {
    if (typeof ctor !== "function") continue;
    try {
      const owner = typeof ctor.isTypeSupported === "function" ? ctor
        : ordinary && typeof ordinary.isTypeSupported === "function" ? ordinary : null;
      if (!mime || !owner || owner.isTypeSupported(mime)) return { ctor, label };
    } catch (_) { /* this kind cannot say: skip it */ }
  }
  return null;
}

export function hevcSupported(scope) {
  return HEVC_PROBES.some((codec) => mediaSourceChoice(scope, hevcMime(codec)) !== null);
}

// Whether one more fragment would overrun the append queue, judged by the prefetch window
// the fragment was requested under.
export function backlogExceeded(requestWindow, queued, queuedBytes, updating, size) {
  if (requestWindow <= 1) return queued > 0 || Boolean(updating);
  return queued >= 4 || queuedBytes + size > MAX_VIDEO_PACKET;
}

// Where a browser may cut played media: the sync samples of the fragments this page appends.
// A removal that ends inside a group of pictures runs on to the next sync sample, so the page
// only cuts at one it knows of. `track` carries the timescale and default sample flags from the
// initialisation segment (a reset fragment holds it) to the fragments after it. Returns the
// updated track and the presentation times, in seconds, of the sync samples found; a box that
// does not fit ends the walk with what was read so far.
export function fragmentSyncTimes(bytes, track = { timescale: 0, defaultFlags: 0 }) {
  const out = { track: { timescale: track.timescale, defaultFlags: track.defaultFlags }, keys: [] };
  if (!bytes || typeof bytes.byteLength !== "number") return out;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u32 = (at) => view.getUint32(at);
  const u64 = (at) => u32(at) * 4294967296 + u32(at + 4);
  // sample_is_non_sync_sample clear, or marked as depending on no other picture.
  const isSync = (flags) => (flags & 0x10000) === 0 || ((flags >>> 24) & 3) === 2;
  let traf = null;
  function walk(start, end) {
    let at = start;
    while (at + 8 <= end) {
      let size = u32(at);
      let header = 8;
      if (size === 1) {
        if (at + 16 > end) return;
        size = u64(at + 8);
        header = 16;
      } else if (size === 0) {
        size = end - at;
      }
      if (size < header || at + size > end) return;
      visit(String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]), at + header, at + size);
      at += size;
    }
  }
  function visit(type, start, end) {
    const version = bytes[start];
    const flags = end - start >= 4 ? u32(start) & 0xffffff : 0;
    switch (type) {
      case "moov": case "trak": case "mdia": case "mvex": case "moof":
        walk(start, end);
        break;
      case "traf":
        traf = { base: 0, defaultFlags: out.track.defaultFlags, defaultDuration: 0 };
        walk(start, end);
        traf = null;
        break;
      case "mdhd":
        if (end - start >= (version === 1 ? 24 : 16)) out.track.timescale = u32(start + (version === 1 ? 20 : 12));
        break;
      case "trex":
        if (end - start >= 24) out.track.defaultFlags = u32(start + 20);
        break;
      case "tfhd": {
        if (!traf) break;
        let at = start + 8;
        if (flags & 0x01) at += 8;
        if (flags & 0x02) at += 4;
        if (flags & 0x08) { if (at + 4 <= end) traf.defaultDuration = u32(at); at += 4; }
        if (flags & 0x10) at += 4;
        if ((flags & 0x20) && at + 4 <= end) traf.defaultFlags = u32(at);
        break;
      }
      case "tfdt":
        if (traf && end - start >= (version === 1 ? 12 : 8)) traf.base = version === 1 ? u64(start + 4) : u32(start + 4);
        break;
      case "trun": {
        if (!traf || !(out.track.timescale > 0) || end - start < 8) break;
        const count = u32(start + 4);
        let at = start + 8;
        if (flags & 0x01) at += 4;
        let firstFlags = null;
        if (flags & 0x04) { if (at + 4 > end) break; firstFlags = u32(at); at += 4; }
        const fields = [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length;
        let time = traf.base;
        for (let i = 0; i < count && at + fields * 4 <= end; i += 1) {
          let duration = traf.defaultDuration;
          let sampleFlags = i === 0 && firstFlags !== null ? firstFlags : traf.defaultFlags;
          let offset = 0;
          if (flags & 0x100) { duration = u32(at); at += 4; }
          if (flags & 0x200) at += 4;
          if (flags & 0x400) { sampleFlags = u32(at); at += 4; }
          if (flags & 0x800) { offset = version === 0 ? u32(at) : view.getInt32(at); at += 4; }
          if (isSync(sampleFlags)) out.keys.push((time + offset) / out.track.timescale);
          time += duration;
        }
        traf.base = time;
        break;
      }
      default:
        break;
    }
  }
  walk(0, bytes.byteLength);
  return out;
}

// The end of a removal of played media: the last sync sample at or before `cutoff`, or null.
export function pruneEnd(keys, cutoff) {
  let end = null;
  for (const key of keys) {
    if (key <= cutoff) end = key;
    else break;
  }
  return end;
}
