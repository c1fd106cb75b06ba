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

  class FakeSourceBuffer extends EventTarget {
    constructor(source, mime) {
      super();
      this.source = source;
      this.mime = mime;
      this.mode = "segments";
      this.updating = false;
      this.ranges = [];
    }

    get buffered() {
      return new FakeTimeRanges(this.ranges);
    }

    appendBuffer(data) {
      if (this.updating) throw new DOMException("append while updating", "InvalidStateError");
      this.updating = true;
      ctl.appends.push({ bytes: data.byteLength, at: performance.now() });
      if (ctl.hold) ctl.held.push(this);
      else setTimeout(() => this.finishAppend(), 0);
    }

    // Every fragment holds one frame: it extends the newest range by one frame time.
    finishAppend() {
      if (!this.updating) return;
      if (this.ranges.length === 0) this.ranges.push([0, frame]);
      else this.ranges[this.ranges.length - 1][1] += frame;
      this.updating = false;
      this.dispatchEvent(new Event("update"));
      this.dispatchEvent(new Event("updateend"));
    }

    remove(start, end) {
      if (this.updating) throw new DOMException("remove while updating", "InvalidStateError");
      this.updating = true;
      ctl.removes.push([start, end]);
      setTimeout(() => {
        this.ranges = this.ranges
          .map(([s, e]) => [s >= start && s < end ? end : s, e])
          .filter(([s, e]) => e > s);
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
      this.buffer().ranges = list.map((r) => [r[0], r[1]]);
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
