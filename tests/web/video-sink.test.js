"use strict";
// The video sink alone (Node, no browser): what it does with each fragment the connection hands it
// with its header. A fragment it cannot play is told to the connection as a failure with the text
// shown; a reset fragment starts a pipeline that appends it, and the fragments after it follow.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { load, recorder, element, elements } = require("./support/fake-sections");

const MM = require(path.join(__dirname, "..", "..", "web", "media-metrics.js"));
const CODEC = "hvc1.1.6.L93.B0";

class FakeSourceBuffer extends EventTarget {
  constructor(mime) {
    super();
    this.mime = mime;
    this.updating = false;
    this.appended = [];
    this.buffered = { length: 0 };
  }

  appendBuffer(bytes) {
    this.appended.push(Array.from(bytes));
    this.updating = true;
  }

  // The browser is done with the last append.
  finish() {
    this.updating = false;
    this.dispatchEvent(new Event("updateend"));
  }

  abort() {}
  remove() {}
}

class FakeMediaSource extends EventTarget {
  constructor() {
    super();
    this.readyState = "open";
    this.buffers = [];
    FakeMediaSource.made.push(this);
  }

  static isTypeSupported(mime) {
    return !mime.includes("hvc1.2");
  }

  addSourceBuffer(mime) {
    const buffer = new FakeSourceBuffer(mime);
    this.buffers.push(buffer);
    return buffer;
  }

  setLiveSeekableRange() {}
}
FakeMediaSource.made = [];

function videoElement() {
  const v = new EventTarget();
  return Object.assign(v, element({
    currentTime: 0, readyState: 0, playbackRate: 1, buffered: { length: 0 }, videoWidth: 0, videoHeight: 0,
    play: () => Promise.resolve(), pause() {}, load() {},
  }));
}

// A video sink on an HEVC stream, with recording stand-ins; `open` is whether the socket is.
async function sink({ window = 1, open = true } = {}) {
  const { createHub, createState } = await load("lib/hub.js");
  const { createVideo } = await load("sections/video.js");
  globalThis.URL.createObjectURL = () => "blob:source";
  globalThis.URL.revokeObjectURL = () => {};
  const { PIPELINE_IDLE } = await load("lib/playback.js");
  const pipeline = createState(PIPELINE_IDLE);
  const log = [];
  const failures = [];
  const hub = createHub();
  hub.on("media-failed", (reason) => failures.push(reason));
  hub.on("generation-started", () => log.push(["generation-started"]));
  const env = {
    root: { MediaSource: FakeMediaSource },
    doc: { hidden: false },
    el: elements({ videoScreen: videoElement(), latencySelect: { value: "auto" } }),
    MM,
  };
  const video = createVideo(env, {
    hub,
    wire: { socketOpen: () => open, send: (message) => log.push(["send", message]) > 0 },
    mediaFormat: createState("hevc-fmp4").read,
    selectingStream: createState(false).read,
    picture: recorder(log, "picture", { shown: false }),
    heldFrame: recorder(log, "heldFrame", { visible: false }),
    frames: recorder(log, "frames", { currentPrefetchWindow: window }),
    control: recorder(log, "control", { resumePlan: { resume: false, deadline: 0, barrier: null } }),
    views: recorder(log, "views"),
    telemetry: recorder(log, "telemetry"),
    noteReset: () => "encoder-start",
    setPlayback: () => {},
    pipeline: pipeline.read,
    setPipeline: pipeline.set,
  });
  return { video, log, failures, env, end: () => video.reset() };
}

const header = (generation, extra = {}) => Object.assign({ type: "video", generation, codec: CODEC }, extra);
const calls = (log, name) => log.filter(([call]) => call === name).map(([, ...args]) => args);

test("a fragment the sink cannot take is a failure with the text that says why, and its bytes still count", async () => {
  const { TX, hostHevcFormatUnsupported } = await load("lib/texts.js");
  const { MAX_VIDEO_PACKET } = await load("lib/hevc.js");
  const cases = [
    ["an empty fragment", header(1, { reset: true }), 0, TX.invalidVideoPacket],
    ["a fragment over the limit", header(1, { reset: true }), MAX_VIDEO_PACKET + 1, TX.invalidVideoPacket],
    ["a codec without a profile", header(1, { reset: true, codec: "hvc1" }), 4, hostHevcFormatUnsupported("hvc1")],
    ["a codec this browser refuses", header(1, { reset: true, codec: "hvc1.2.4.L93.B0" }), 4,
      hostHevcFormatUnsupported("hvc1.2.4.L93.B0")],
  ];
  for (const [name, head, size, reason] of cases) {
    const page = await sink();
    try {
      page.video.receive(head, new Uint8Array(size), 1);
      assert.deepEqual(page.failures, [reason], name);
      assert.deepEqual(calls(page.log, "telemetry.countMediaBytes"), [[size]], name);
      assert.equal(page.video.hasSource(), false, name);
    } finally {
      page.end();
    }
  }
});

test("a reset fragment starts a pipeline that appends it once the source opens; the generation's fragments follow in order", async () => {
  const { TX } = await load("lib/texts.js");
  const page = await sink({ window: 3 });
  try {
    page.video.receive(header(1, { reset: true, fps: 30 }), new Uint8Array([1, 1]), 3);
    assert.equal(page.video.generation(), 1);
    assert.deepEqual(calls(page.log, "generation-started"), [[]]);
    assert.deepEqual(calls(page.log, "views.setEmptyTexts"), [[TX.waitingAvailable, TX.initializingHevc]]);
    assert.equal(page.env.el.videoScreen.src, "blob:source");
    // With more than one request in flight each fragment lets the next request go.
    assert.ok(calls(page.log, "frames.schedule").length >= 1);
    const source = FakeMediaSource.made.at(-1);
    source.dispatchEvent(new Event("sourceopen"));
    const buffer = source.buffers[0];
    assert.equal(buffer.mime, `video/mp4; codecs="${CODEC}"`);
    assert.deepEqual(buffer.appended, [[1, 1]]);
    // Two more arrive while the first is being appended: they wait their turn.
    page.video.receive(header(1), new Uint8Array([2]), 3);
    page.video.receive(header(1), new Uint8Array([3]), 3);
    assert.deepEqual(buffer.appended, [[1, 1]]);
    buffer.finish();
    buffer.finish();
    assert.deepEqual(buffer.appended, [[1, 1], [2], [3]]);
    assert.deepEqual(page.failures, []);
    // A fragment of another generation without its reset breaks the timeline.
    page.video.receive(header(2), new Uint8Array([4]), 3);
    assert.deepEqual(page.failures, [TX.invalidVideoTimeline]);
  } finally {
    page.end();
  }
});

test("with one request at a time, a fragment that finds the last one still appending means the browser is too slow", async () => {
  const { TX } = await load("lib/texts.js");
  const page = await sink({ window: 1 });
  try {
    page.video.receive(header(1, { reset: true }), new Uint8Array([1]), 1);
    FakeMediaSource.made.at(-1).dispatchEvent(new Event("sourceopen"));
    page.video.receive(header(1), new Uint8Array([2]), 1);
    assert.deepEqual(page.failures, [TX.hevcTooSlow]);
  } finally {
    page.end();
  }
});

test("a fragment without a pipeline waits for the host's next reset fragment; one on a closing socket is only counted", async () => {
  const cases = [
    ["no pipeline yet", { open: true }, header(1), ["frames.schedule"]],
    ["a socket that is no longer open", { open: false }, header(1, { reset: true }), []],
  ];
  for (const [name, options, head, expected] of cases) {
    const page = await sink(options);
    try {
      page.video.receive(head, new Uint8Array([9]), 1);
      assert.deepEqual(page.failures, [], name);
      assert.equal(page.video.hasSource(), false, name);
      assert.deepEqual(calls(page.log, "telemetry.countMediaBytes"), [[1]], name);
      assert.deepEqual(page.log.map(([call]) => call).filter((call) => call === "frames.schedule"), expected, name);
    } finally {
      page.end();
    }
  }
});

test("a new generation's reset fragment takes control's plan before the old pipeline goes, withdraws the picture, and plays on a new source", async () => {
  const { TX } = await load("lib/texts.js");
  const page = await sink();
  try {
    page.video.receive(header(1, { reset: true }), new Uint8Array([1]), 1);
    const first = FakeMediaSource.made.at(-1);
    first.dispatchEvent(new Event("sourceopen"));
    const oldBuffer = first.buffers[0];
    oldBuffer.finish();
    page.log.length = 0;

    page.video.receive(header(2, { reset: true }), new Uint8Array([2]), 1);
    assert.equal(page.video.generation(), 2);
    const order = page.log.map(([call]) => call);
    // The reset forgets the pending enable and the resume intent: the plan is read before it.
    const plan = order.indexOf("control.resumePlan");
    assert.ok(plan >= 0, order.join());
    for (const forget of ["control.cancelResume", "control.forgetEnableRequest"]) {
      assert.ok(order.indexOf(forget) > plan, `${forget} after the plan: ${order.join()}`);
    }
    assert.deepEqual(calls(page.log, "control.resumeAfterPipelineReset").map(([handed, generation]) => [handed, generation]),
      [[{ resume: false, deadline: 0, barrier: null }, 2]]);
    // No picture counts as shown until the new generation renders.
    assert.deepEqual(calls(page.log, "picture.blank"), [[]]);
    assert.deepEqual(calls(page.log, "views.setEmptyTexts"), [[TX.waitingAvailable, TX.initializingHevc]]);

    // The old pipeline is gone: the new source takes the fragment, the old buffer nothing more.
    const second = FakeMediaSource.made.at(-1);
    assert.notEqual(second, first);
    second.dispatchEvent(new Event("sourceopen"));
    assert.deepEqual(second.buffers[0].appended, [[2]]);
    first.dispatchEvent(new Event("sourceopen"));
    oldBuffer.finish();
    assert.deepEqual(oldBuffer.appended, [[1]]);
    assert.deepEqual(first.buffers.length, 1);
    assert.deepEqual(page.failures, []);
  } finally {
    page.end();
  }
});
