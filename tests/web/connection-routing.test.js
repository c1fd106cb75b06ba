"use strict";
// The connection alone (Node, no browser): what comes over the socket goes to one sink, a media
// header paired with the binary message after it; anything that breaks the wire's rules gives the
// socket up. The sinks and other sections are recording stand-ins.
const test = require("node:test");
const assert = require("node:assert/strict");
const { load, recorder, elements, settle } = require("./support/fake-sections");

const HEVC = ["hevc-fmp4", "jpeg"];
const JPEG = ["jpeg"];

class FakeSocket {
  static OPEN = 1;

  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.bufferedAmount = 0;
    this.sent = [];
    this.closed = false;
    FakeSocket.made.push(this);
  }

  send(text) {
    this.sent.push(JSON.parse(text));
  }

  close() {
    this.closed = true;
    this.readyState = 3;
  }
}
FakeSocket.made = [];

// Calls that hand a message (or what it carries) to a sink, as [call, what it was given].
const SINK_CALLS = new Map([
  ["frames.payloadArrived", () => []],
  ["frames.answerRequest", () => []],
  ["video.receive", (header, bytes, window) => [header.generation, Array.from(bytes), window]],
  ["frames.receiveJpeg", (bytes) => [Array.from(bytes)]],
  ["frames.onWaiting", (status) => [status]],
  ["frames.onVideoWait", (status) => [status]],
  ["noteStatus", (status) => [status]],
  ["control.handleReply", (msg) => [msg.requestId]],
  ["control.hostFault", (reason) => [reason]],
]);

function sinkCalls(log) {
  return log.filter(([name]) => SINK_CALLS.has(name)).map(([name, ...args]) => [name, ...SINK_CALLS.get(name)(...args)]);
}

// A connection signed in and streaming `formats[0]` (or still choosing a format when `select` is
// false), with stand-in sections; the log starts empty.
async function streaming(formats, { select = true, disableJpegFallback = false } = {}) {
  const { createHub, createState } = await load("lib/hub.js");
  const { createWire } = await load("sections/wire.js");
  const { createConnection } = await load("sections/connection.js");
  globalThis.WebSocket = FakeSocket;
  globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({}) });
  const log = [];
  const supported = class { static isTypeSupported() { return true; } };
  const env = {
    root: { location: { protocol: "http:", host: "host.test" }, MediaSource: supported },
    doc: { hidden: false },
    el: elements({ mediaSelect: { value: "auto" } }),
    disableJpegFallback,
  };
  const hub = createHub();
  hub.on("picture-blank", (detail) => log.push(["picture-blank", detail]));
  const wire = createWire(env, { hub });
  const mediaFormat = createState("jpeg");
  const selectingStream = createState(false);
  const lastStatus = createState(null);
  // The session's state the connection writes, as main.js hands it: each reader with its setter.
  const session = Object.fromEntries([["wanted", false], ["identity", null], ["inputGranted", false], ["hostPrefetchLimit", 1]]
    .map(([name, initial]) => {
      const state = createState(initial);
      return [[name, state.read], ["set" + name[0].toUpperCase() + name.slice(1), state.set]];
    }).flat());
  const connection = createConnection(env, {
    hub, wire, mediaFormat: mediaFormat.read, setMediaFormat: mediaFormat.set, selectingStream: selectingStream.read,
    setSelectingStream: selectingStream.set, lastStatus: lastStatus.read, setLastStatus: lastStatus.set, ...session,
    video: recorder(log, "video", { hasSource: false, halted: false }),
    frames: recorder(log, "frames", { payloadArrived: { window: 3 }, currentPrefetchWindow: 1, closedByWatchdog: false }),
    control: recorder(log, "control", { hasReconnect: false, recovering: false, controlling: false }),
    input: recorder(log, "input"),
    views: recorder(log, "views", { lt: (value) => value, t: (zh) => zh }),
    stateLine: recorder(log, "stateLine"),
    telemetry: recorder(log, "telemetry"),
    noteStatus: (status) => log.push(["noteStatus", status]),
  });
  const before = FakeSocket.made.length;
  await connection.firstSessionProbe();
  await settle(() => FakeSocket.made.length > before);
  const socket = FakeSocket.made[FakeSocket.made.length - 1];
  const receive = (data) => socket.onmessage({ data });
  socket.readyState = FakeSocket.OPEN;
  socket.onopen();
  receive(JSON.stringify({ type: "hello", formats, status: { capture: true, ready: true, input: true } }));
  assert.deepEqual(socket.sent.at(-1), { type: "stream", format: formats[0] });
  if (select) receive(JSON.stringify({ type: "stream", format: formats[0] }));
  // The format is the one asked for from the request on; the reply ends the change.
  assert.equal(mediaFormat.read.get(), formats[0]);
  log.length = 0;
  return {
    log, socket, mediaFormat: mediaFormat.read,
    // Each message: an object goes as JSON, an array as a binary message of those bytes, a string as it is.
    deliver(messages) {
      for (const message of messages) {
        if (socket.closed) break;
        if (Array.isArray(message)) receive(new Uint8Array(message).buffer);
        else receive(typeof message === "string" ? message : JSON.stringify(message));
      }
    },
    // Ends the connection for good: no timer of it is left behind.
    end: () => connection.showLogin(),
  };
}

const header = (generation, extra = {}) => Object.assign({ type: "video", generation, codec: "hvc1.1.6.L93.B0" }, extra);
const status = { capture: true, ready: true, input: true };

test("the connection pairs each video header with the binary message after it and routes every message to one sink", async () => {
  const cases = [
    ["a header and its payload reach the video sink together, with the answered request's window",
      HEVC, [header(1), [1, 2, 3]], [["frames.payloadArrived"], ["video.receive", 1, [1, 2, 3], 3]]],
    ["pairs keep their order",
      HEVC, [header(1), [1], header(2), [2]],
      [["frames.payloadArrived"], ["video.receive", 1, [1], 3], ["frames.payloadArrived"], ["video.receive", 2, [2], 3]]],
    ["a text message between a header and its payload leaves the pair whole",
      HEVC, [header(4), { type: "control", requestId: 9 }, [7]],
      [["control.handleReply", 9], ["frames.payloadArrived"], ["video.receive", 4, [7], 3]]],
    ["a binary message without a header is a JPEG picture in JPEG",
      JPEG, [[0xff, 0xd8]], [["frames.payloadArrived"], ["frames.receiveJpeg", [0xff, 0xd8]]]],
    ["waiting answers the request, and the status is taken in before the JPEG sink hears of it",
      JPEG, [{ type: "waiting", status }], [["frames.answerRequest"], ["noteStatus", status], ["frames.onWaiting", status]]],
    ["video_wait does the same for HEVC",
      HEVC, [{ type: "video_wait", status }], [["frames.answerRequest"], ["noteStatus", status], ["frames.onVideoWait", status]]],
    ["a wait of the other format is not for the current stream", HEVC, [{ type: "waiting", status }], []],
    ["a wait of the other format is not for the current stream (JPEG)", JPEG, [{ type: "video_wait", status }], []],
    ["a host error goes to control as a fault", JPEG, [{ type: "error", message: "坏了" }], [["control.hostFault", "坏了"]]],
  ];
  for (const [name, formats, messages, expected] of cases) {
    const page = await streaming(formats);
    try {
      page.deliver(messages);
      assert.deepEqual(sinkCalls(page.log), expected, name);
      assert.equal(page.socket.closed, false, name);
    } finally {
      page.end();
    }
  }
});

test("a message that breaks the wire's rules gives the socket up, and no sink gets it", async () => {
  const cases = [
    ["a payload without its header in HEVC", HEVC, [[1, 2]], [["frames.payloadArrived"]]],
    ["a second header before the first one's payload", HEVC, [header(1), header(2), [1]], []],
    ["a header of generation 0", HEVC, [header(0), [1]], []],
    ["a header of a fractional generation", HEVC, [header(1.5), [1]], []],
    ["a header without a codec", HEVC, [header(1, { codec: undefined }), [1]], []],
    ["a video header in JPEG", JPEG, [header(1), [1]], []],
    ["text that is not JSON", JPEG, ["{not json", [1]], []],
  ];
  for (const [name, formats, messages, expected] of cases) {
    const page = await streaming(formats);
    try {
      page.deliver(messages);
      assert.equal(page.socket.closed, true, name);
      assert.deepEqual(sinkCalls(page.log), expected, name);
      // The close path ran at once: the page is blank and waits to reconnect.
      assert.ok(page.log.some(([call]) => call === "picture-blank"), name);
    } finally {
      page.end();
    }
  }
});

test("during a stream change a binary message still answers its request but reaches no sink, header or not", async () => {
  const page = await streaming(HEVC, { select: false });
  try {
    page.deliver([header(1), [1], [2]]);
    assert.deepEqual(sinkCalls(page.log), [["frames.payloadArrived"], ["frames.payloadArrived"]]);
    assert.equal(page.socket.closed, false);
  } finally {
    page.end();
  }
});

test("a pending header does not outlive a stream change: the next stream's first payload stands alone", async () => {
  const page = await streaming(HEVC);
  try {
    page.deliver([header(1), { type: "status", status: Object.assign({ mediaError: "编码器失败" }, status) }]);
    // The media error left HEVC: a JPEG stream is asked for, and its first picture is a picture.
    assert.deepEqual(page.socket.sent.at(-1), { type: "stream", format: "jpeg" });
    page.deliver([{ type: "stream", format: "jpeg" }, [0xff, 0xd8]]);
    assert.deepEqual(sinkCalls(page.log).filter(([call]) => call.startsWith("frames.receive") || call === "video.receive"),
      [["frames.receiveJpeg", [0xff, 0xd8]]]);
    assert.equal(page.socket.closed, false);
  } finally {
    page.end();
  }
});

test("with the JPEG fallback disabled, a media error between a header and its payload leaves the pair whole", async () => {
  const page = await streaming(HEVC, { disableJpegFallback: true });
  try {
    page.deliver([header(1), { type: "status", status: Object.assign({ mediaError: "编码器失败" }, status) }, [1, 2]]);
    assert.ok(page.log.some(([call]) => call === "video.halt"), "HEVC halts");
    assert.deepEqual(sinkCalls(page.log).filter(([call]) => call === "video.receive"), [["video.receive", 1, [1, 2], 3]]);
    assert.equal(page.socket.closed, false);
  } finally {
    page.end();
  }
});
