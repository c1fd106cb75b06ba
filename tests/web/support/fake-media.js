"use strict";
// Stand-ins for the browser's media source, source buffer, time ranges and the video element's
// playback state, installed by an init script before the page's own scripts. Chromium here cannot
// decode HEVC, and a real decoder cannot be made to evict, stall or lag on cue; these let a test
// drive every rule of the HEVC pipeline: appends complete or are held, ranges are set, frames are
// presented one by one through the element's frame callbacks.

// Runs in the page: it must stay self-contained.
function installFakeMediaSource() {
  const FPS = 30;
  const frame = 1 / FPS;
  const SEEK_PRESENTED_JUMP = 120;
  const ctl = {
    hold: false,
    held: [],
    sources: [],
    buffers: [],
    appends: [],
    removes: [],
  };
  const urls = new Map();
  let nextUrl = 0;

  class FakeTimeRanges {
    constructor(list) {
      this.list = list.map((r) => [r[0], r[1]]);
    }

    get length() {
      return this.list.length;
    }

    start(i) {
      if (i >= this.list.length) throw new DOMException("index", "IndexSizeError");
      return this.list[i][0];
    }

    end(i) {
      if (i >= this.list.length) throw new DOMException("index", "IndexSizeError");
      return this.list[i][1];
    }
  }

  // The samples of an fMP4 message ({start, end, key} in seconds) and the track's timescale and
  // default flags, read the way a browser's demuxer does; none for bytes that are not MP4 boxes.
  // Firefox keeps sample times in whole microseconds, cut down from the track's timescale, while
  // the seconds a page gives to remove() are rounded: 1439/30 s is 47.966666 for the sample and
  // 47.966667 for the removal's end.
  const micros = (ticks, timescale) => Math.floor((ticks * 1e6) / timescale) / 1e6;
  const roundMicros = (seconds) => Math.round(seconds * 1e6) / 1e6;

  function readSamples(bytes, track) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const samples = [];
    let traf = null;
    const walk = (start, end) => {
      for (let at = start; at + 8 <= end;) {
        const size = view.getUint32(at);
        if (size < 8 || at + size > end) return;
        const type = String.fromCharCode(...new Uint8Array(bytes.buffer, bytes.byteOffset + at + 4, 4));
        const body = at + 8;
        const flags = view.getUint32(body) & 0xffffff;
        if (["moov", "trak", "mdia", "mvex", "moof"].includes(type)) walk(body, at + size);
        else if (type === "traf") {
          traf = { base: 0, flags: track.defaultFlags };
          walk(body, at + size);
        } else if (type === "mdhd") track.timescale = view.getUint32(body + 12);
        else if (type === "trex") track.defaultFlags = view.getUint32(body + 20);
        else if (type === "tfhd" && (flags & 0x20)) traf.flags = view.getUint32(body + 8);
        else if (type === "tfdt") traf.base = Number(view.getBigUint64(body + 4));
        else if (type === "trun") {
          let p = body + 8 + (flags & 0x01 ? 4 : 0);
          const first = flags & 0x04 ? view.getUint32(p) : null;
          if (flags & 0x04) p += 4;
          for (let i = 0; i < view.getUint32(body + 4); i += 1) {
            const duration = view.getUint32(p);
            p += 8;
            let sampleFlags = i === 0 && first !== null ? first : traf.flags;
            if (flags & 0x400) {
              sampleFlags = view.getUint32(p);
              p += 4;
            }
            samples.push({ start: micros(traf.base, track.timescale), end: micros(traf.base + duration, track.timescale), key: (sampleFlags & 0x10000) === 0 });
            traf.base += duration;
          }
        }
        at += size;
      }
    };
    try {
      walk(0, bytes.byteLength);
    } catch {
      return [];
    }
    return samples;
  }

  class FakeSourceBuffer extends EventTarget {
    constructor(source, mime) {
      super();
      this.source = source;
      this.mime = mime;
      this.mode = "segments";
      this.updating = false;
      this.ranges = [];
      // Start times of the buffered sync samples, ascending: where a removal may stop.
      this.keys = [];
      this.track = { timescale: 0, defaultFlags: 0 };
      this.pending = null;
    }

    get buffered() {
      return new FakeTimeRanges(this.ranges);
    }

    appendBuffer(data) {
      if (this.updating) throw new DOMException("append while updating", "InvalidStateError");
      this.updating = true;
      this.pending = readSamples(data, this.track);
      ctl.appends.push({ bytes: data.byteLength, at: performance.now() });
      if (ctl.hold) ctl.held.push(this);
      else setTimeout(() => this.finishAppend(), 0);
    }

    // An fMP4 fragment's samples go where their times say. Other bytes stand for one frame that
    // extends the newest range by one frame time.
    finishAppend() {
      if (!this.updating) return;
      const samples = this.pending || [];
      this.pending = null;
      if (samples.length === 0) {
        if (this.ranges.length === 0) this.ranges.push([0, frame]);
        else this.ranges[this.ranges.length - 1][1] += frame;
      }
      for (const sample of samples) {
        // Samples that meet (within half a frame) join one range, as a browser's buffered ranges do.
        const joined = this.ranges.find(([s, e]) => sample.start <= e + frame / 2 && sample.end >= s - frame / 2);
        if (joined) {
          joined[0] = Math.min(joined[0], sample.start);
          joined[1] = Math.max(joined[1], sample.end);
        } else {
          this.ranges.push([sample.start, sample.end]);
          this.ranges.sort((a, b) => a[0] - b[0]);
        }
        if (sample.key && !this.keys.includes(sample.start)) this.keys = [...this.keys, sample.start].sort((a, b) => a - b);
      }
      this.updating = false;
      this.dispatchEvent(new Event("update"));
      this.dispatchEvent(new Event("updateend"));
    }

    remove(start, end) {
      if (this.updating) throw new DOMException("remove while updating", "InvalidStateError");
      this.updating = true;
      ctl.removes.push([start, end]);
      start = roundMicros(start);
      end = roundMicros(end);
      setTimeout(() => {
        // As browsers do: what lies in [start, end) goes, and so does every frame after it up to
        // the next sync sample, which the removed frames' followers depend on.
        const next = this.keys.find((k) => k >= end);
        const kept = [];
        for (const [s, e] of this.ranges) {
          if (e <= start || s >= end) {
            kept.push([s, e]);
            continue;
          }
          if (s < start) kept.push([s, start]);
          const resume = next !== undefined && next < e ? next : e;
          if (resume < e) kept.push([resume, e]);
        }
        this.ranges = kept;
        this.keys = this.keys.filter((k) => kept.some(([s, e]) => k >= s && k < e));
        this.updating = false;
        this.dispatchEvent(new Event("updateend"));
      }, 0);
    }

    abort() {
      this.updating = false;
    }
  }

  class FakeMediaSource extends EventTarget {
    constructor() {
      super();
      this.readyState = "closed";
      this.sourceBuffers = [];
      this.duration = NaN;
      this.liveSeekable = null;
      ctl.sources.push(this);
    }

    static isTypeSupported(type) {
      return /hvc1/.test(String(type));
    }

    addSourceBuffer(mime) {
      const buffer = new FakeSourceBuffer(this, mime);
      this.sourceBuffers.push(buffer);
      ctl.buffers.push(buffer);
      return buffer;
    }

    setLiveSeekableRange(start, end) {
      this.liveSeekable = [start, end];
    }
  }

  window.MediaSource = FakeMediaSource;
  try {
    delete window.ManagedMediaSource;
  } catch {
    // not present
  }
  const createUrl = URL.createObjectURL.bind(URL);
  const revokeUrl = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (object) => {
    if (!(object instanceof FakeMediaSource)) return createUrl(object);
    nextUrl += 1;
    const url = `blob:${location.origin}/fake-media-source-${nextUrl}`;
    urls.set(url, object);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    if (urls.delete(url)) return;
    revokeUrl(url);
  };

  // The element's playback state while it shows a fake source; the real element never loads it.
  const states = new WeakMap();
  const stateOf = (el) => {
    let st = states.get(el);
    if (!st) {
      st = { src: null, source: null, time: 0, rate: 1, paused: true, seeking: false, error: null, callbacks: new Map(), nextId: 0, presented: 0 };
      states.set(el, st);
    }
    return st;
  };
  const bufferOf = (st) => (st.source && st.source.sourceBuffers[0]) || null;
  const proto = HTMLMediaElement.prototype;
  const native = (name) => Object.getOwnPropertyDescriptor(proto, name) || Object.getOwnPropertyDescriptor(HTMLVideoElement.prototype, name);
  const define = (name, descriptor) => Object.defineProperty(proto, name, { configurable: true, ...descriptor });
  const srcNative = native("src");
  define("src", {
    get() {
      const st = stateOf(this);
      return st.src !== null ? st.src : srcNative.get.call(this);
    },
    set(value) {
      const st = stateOf(this);
      const source = urls.get(String(value));
      if (!source) {
        st.src = null;
        st.source = null;
        srcNative.set.call(this, value);
        return;
      }
      Object.assign(st, { src: String(value), source, time: 0, paused: true, seeking: false, error: null, presented: 0 });
      setTimeout(() => {
        if (st.source !== source) return;
        source.readyState = "open";
        source.dispatchEvent(new Event("sourceopen"));
      }, 0);
    },
  });
  define("currentSrc", { get() { const st = stateOf(this); return st.src !== null ? st.src : ""; } });
  const removeAttribute = Element.prototype.removeAttribute;
  proto.removeAttribute = function (name) {
    if (String(name).toLowerCase() === "src") {
      const st = stateOf(this);
      st.src = null;
      st.source = null;
    }
    return removeAttribute.call(this, name);
  };
  proto.load = function () {};
  proto.play = function () {
    stateOf(this).paused = false;
    return Promise.resolve();
  };
  proto.pause = function () {
    stateOf(this).paused = true;
  };
  define("paused", { get() { return stateOf(this).paused; } });
  define("error", { get() { return stateOf(this).error; } });
  define("seeking", { get() { return stateOf(this).seeking; } });
  define("playbackRate", { get() { return stateOf(this).rate; }, set(v) { stateOf(this).rate = v; } });
  define("buffered", {
    get() {
      const buffer = bufferOf(stateOf(this));
      return buffer ? buffer.buffered : new FakeTimeRanges([]);
    },
  });
  define("currentTime", {
    get() { return stateOf(this).time; },
    set(v) {
      const st = stateOf(this);
      st.time = v;
      st.seeking = true;
      // Firefox counts the frames it decodes on the way to a seek target as presented.
      st.presented += SEEK_PRESENTED_JUMP;
      this.dispatchEvent(new Event("seeking"));
      setTimeout(() => {
        st.seeking = false;
        this.dispatchEvent(new Event("seeked"));
      }, 0);
    },
  });
  // Enough data at the playhead (4) when a range holds it, metadata only (1) when media exists elsewhere.
  define("readyState", {
    get() {
      const st = stateOf(this);
      const buffer = bufferOf(st);
      if (!buffer || buffer.ranges.length === 0) return 0;
      return buffer.ranges.some(([s, e]) => st.time >= s - frame && st.time <= e) ? 4 : 1;
    },
  });
  Object.defineProperty(HTMLVideoElement.prototype, "videoWidth", {
    configurable: true, get() { const b = bufferOf(stateOf(this)); return b && b.ranges.length ? 320 : 0; },
  });
  Object.defineProperty(HTMLVideoElement.prototype, "videoHeight", {
    configurable: true, get() { const b = bufferOf(stateOf(this)); return b && b.ranges.length ? 180 : 0; },
  });
  HTMLVideoElement.prototype.requestVideoFrameCallback = function (callback) {
    const st = stateOf(this);
    st.nextId += 1;
    st.callbacks.set(st.nextId, callback);
    return st.nextId;
  };
  HTMLVideoElement.prototype.cancelVideoFrameCallback = function (id) {
    stateOf(this).callbacks.delete(id);
  };
  HTMLVideoElement.prototype.getVideoPlaybackQuality = function () {
    return { droppedVideoFrames: 0, totalVideoFrames: stateOf(this).presented };
  };

  const videoElement = () => document.getElementById("videoScreen");
  window.__fakeMedia = {
    ctl,
    frame,
    hold(on) {
      ctl.hold = on;
    },
    // Completes the held appends, oldest first.
    release() {
      const held = ctl.held.splice(0);
      for (const buffer of held) buffer.finishAppend();
      return held.length;
    },
    buffer() {
      return ctl.buffers[ctl.buffers.length - 1] || null;
    },
    setRanges(list) {
      const buffer = this.buffer();
      buffer.ranges = list.map((r) => [r[0], r[1]]);
      buffer.keys = buffer.keys.filter((k) => buffer.ranges.some(([s, e]) => k >= s && k < e));
    },
    ranges() {
      return this.buffer().ranges.map((r) => [r[0], r[1]]);
    },
    setTime(t) {
      stateOf(videoElement()).time = t;
    },
    time() {
      return stateOf(videoElement()).time;
    },
    // Presents `count` frames: each callback gets the frame at the playhead, which then moves one
    // frame on within the buffered media. Returns how many frames had media under them.
    render(count = 1) {
      const el = videoElement();
      const st = stateOf(el);
      let shown = 0;
      for (let i = 0; i < count; i += 1) {
        const buffer = bufferOf(st);
        const range = buffer && buffer.ranges.find(([s, e]) => st.time >= s - frame && st.time <= e);
        if (!range) break;
        st.presented += 1;
        shown += 1;
        const now = performance.now();
        const callbacks = [...st.callbacks.values()];
        st.callbacks.clear();
        for (const cb of callbacks) {
          cb(now, { mediaTime: st.time, presentedFrames: st.presented, expectedDisplayTime: now + 16, processingDuration: 0.002, width: 320, height: 180 });
        }
        st.time = Math.min(range[1], st.time + frame);
      }
      return shown;
    },
  };
}

// Chromium's own media source, told that HEVC is supported: the real source buffer then refuses it.
function claimHevcSupport() {
  const original = MediaSource.isTypeSupported.bind(MediaSource);
  MediaSource.isTypeSupported = (type) => (/hvc1/.test(String(type)) ? true : original(type));
}

module.exports = { installFakeMediaSource, claimHevcSupport };
