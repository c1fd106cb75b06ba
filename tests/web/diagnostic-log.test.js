"use strict";
// The journal store of diagnostic-log.js under Node: detail cleaning, capacity, id memory,
// counters, clearing, the export shape, and how imported rows are normalised or refused.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const log = require("../../web/diagnostic-log.js");

// A store on a clock the test moves.
function store(options = {}) {
  let now = 1000;
  const s = log.createStore({ build: "corvala-diagnostic-log-v11", now: () => now, ...options });
  s.tick = (ms = 1) => { now += ms; };
  return s;
}

const row = (overrides = {}) => ({
  id: "gw-1", wall: 5, source: "gateway", category: "transport", event: "dc-close", level: "error", title: "t", detail: {},
  ...overrides,
});

test("cleanDetail keeps whitelisted scalars and plain short texts only", () => {
  const cases = [
    [{ reason: "视频代次已变化" }, {}],
    [{ reason: "buffer-evicted", seekFrom: 1.5, playheadOutsideRetainedRange: true }, { reason: "buffer-evicted", seekFrom: 1.5 }],
    [{ seekTo: Infinity, mediaTime: NaN, bufferStart: -0.5 }, { bufferStart: -0.5 }],
    [{ reason: "a".repeat(80) }, { reason: "a".repeat(80) }],
    [{ reason: "a".repeat(81) }, {}],
    [{ path: "p2p relay/x:1.2_3-4" }, { path: "p2p relay/x:1.2_3-4" }],
    [{ reason: "<b>x</b>", hostBuild: "v1 · build 2" }, {}],
    [{ paused: true, hidden: false, latencyEpoch: null, format: "" }, { paused: true, hidden: false, latencyEpoch: null, format: "" }],
    [{ generation: { n: 1 }, rttMs: [1], code: undefined, enabled: 1n }, {}],
    [undefined, {}],
    [null, {}],
  ];
  cases.forEach(([input, expected], i) => assert.deepEqual(log.cleanDetail(input), expected, `case ${i}`));
  const inherited = Object.create({ reason: "inherited" });
  assert.deepEqual(log.cleanDetail(inherited), {}, "own keys only");
});

test("capacity is kept within 10..400; the newest rows stay and every row counts", () => {
  for (const [capacity, kept] of [[5, 10], [1000, 400], [undefined, 400], [50, 50]]) {
    const s = store({ capacity });
    for (let i = 0; i < 450; i += 1) s.add("media", "media-seek", "warn", "seek " + i);
    const snap = s.snapshot();
    assert.equal(snap.rows.length, kept, `capacity ${capacity}`);
    assert.equal(snap.rows.at(-1).title, "seek 449");
    assert.equal(snap.counters.seek, 450);
  }
  assert.equal(log.MAX_ROWS, 400);
});

test("ids: own rows count from 1 under the store prefix; a repeated id is refused; 2048 are remembered", () => {
  const s = store();
  const first = s.add("system", "diagnostic-start", "info", "x");
  assert.match(first.id, /^app-1000-[0-9a-z]{1,6}-1$/);
  assert.equal(s.importRow(row({ id: first.id })), null, "an own row sent back by a parent");
  assert.ok(s.importRow(row({ id: "gw-1" })));
  assert.equal(s.importRow(row({ id: "gw-1" })), null);
  assert.equal(s.importRow(row({ id: "x".repeat(101) })), null);
  assert.ok(s.importRow(row({ id: "x".repeat(100) })));
  // Three ids seen so far: 2045 more fill the memory of 2048.
  for (let i = 2; i <= 2046; i += 1) s.importRow(row({ id: "gw-" + i }));
  assert.equal(s.importRow(row({ id: "gw-1" })), null, "still remembered");
  s.importRow(row({ id: "gw-2047" }));
  s.importRow(row({ id: "gw-2048" }));
  assert.ok(s.importRow(row({ id: "gw-1" })), "forgotten beyond 2048");
});

test("clear empties the rows but keeps counters, ids seen and the sequence", () => {
  const s = store();
  const first = s.add("control", "control-stopped", "error", "stop");
  s.importRow(row());
  s.clear();
  const snap = s.snapshot();
  assert.deepEqual(snap.rows, []);
  assert.equal(snap.counters.controlStop, 1);
  assert.equal(snap.counters.dcClose, 1);
  assert.equal(s.importRow(row()), null);
  assert.equal(s.add("system", "health-sample", "info", "").id, first.id.replace(/-1$/, "-2"));
  assert.equal(s.view().revision, 4, "two appends, one clear, one append");
});

test("imported rows are normalised or refused field by field", () => {
  const s = store();
  const cases = [
    [row({ category: "network" }), null],
    [row({ event: "Dc-close" }), null],
    [row({ event: "1dc" }), null],
    [row({ event: "a" + "b".repeat(50) }), "a" + "b".repeat(50)],
    [row({ event: "a" + "b".repeat(51) }), null],
    [row({ wall: Infinity }), null],
    [row({ wall: "5" }), null],
    [null, null],
  ];
  let n = 0;
  for (const [input, expected] of cases) {
    if (input) input.id = "case-" + (n += 1);
    const stored = s.importRow(input);
    assert.equal(stored ? stored.event : null, expected, JSON.stringify(input));
  }
  const normalised = s.importRow(row({ id: "n", level: "fatal", source: "relay", title: "", detail: { reason: "ok", sdp: "v=0" } }));
  assert.deepEqual(normalised, { id: "n", wall: 5, source: "app", category: "transport", event: "dc-close", level: "info",
    title: "dc-close", detail: { reason: "ok" } });
  assert.equal(s.importRow(row({ id: "long", title: "x".repeat(200) })).title.length, 160);
  assert.equal(s.importRow(row({ id: "gw" })).source, "gateway");
});

test("the export: version, build, scope, nine counters and rows in wall order", () => {
  const s = store();
  s.importRow(row({ id: "late", wall: 3000 }));
  s.add("system", "diagnostic-start", "info", "start");
  s.importRow(row({ id: "early", wall: 10, event: "reconnect-attempt" }));
  s.tick(0);
  s.add("media", "media-stall", "error", "a");
  const snap = s.snapshot();
  assert.equal(snap.version, 1);
  assert.equal(snap.clientBuild, "corvala-diagnostic-log-v11");
  assert.equal(snap.scope, "current page; bounded logs; no SDP/cookie/input payload");
  assert.deepEqual(Object.keys(snap.counters), ["dcClose", "pcDisconnected", "reconnectAttempts", "dcOpen", "videoReset",
    "encoderChanges", "mediaStall", "seek", "controlStop"]);
  assert.deepEqual(snap.rows.map((r) => r.wall), [10, 1000, 1000, 3000], "equal times keep their stored order");
  assert.deepEqual(snap.rows.map((r) => r.event), ["reconnect-attempt", "diagnostic-start", "media-stall", "dc-close"]);
  snap.rows[0].detail.reason = "changed";
  assert.equal(s.snapshot().rows[0].detail.reason, undefined, "copies, not the stored rows");
  for (const [build, shown] of [["v 1", "unknown"], ["", "unknown"], [undefined, "unknown"], ["x".repeat(81), "unknown"]]) {
    assert.equal(log.createStore({ build }).snapshot().clientBuild, shown);
  }
});

test("the view: newest rows that pass, at most 1..120, with the last transport and media rows", () => {
  const s = store();
  for (let i = 0; i < 130; i += 1) {
    s.tick();
    s.add("system", "health-sample", "info", "h" + i);
  }
  s.importRow(row({ id: "t1", wall: 2000, category: "ws", event: "dc-open" }));
  s.importRow(row({ id: "t2", wall: 2001, category: "transport", event: "dc-open" }));
  s.add("control", "control-stopped", "error", "stopped");
  const v = s.view(500);
  assert.equal(v.rows.length, 120);
  assert.equal(s.view(0).rows.length, 1);
  assert.equal(s.view().rows.length, 60);
  assert.equal(v.lastTransport.id, "t2", "only transport rows of the four events");
  assert.equal(v.lastMedia.event, "control-stopped");
  const important = s.view(60, (r) => r.event !== "health-sample");
  assert.deepEqual(important.rows.map((r) => r.event), ["control-stopped", "dc-open", "dc-open"], "in wall order");
  assert.equal(important.total, 133);
});

test("rows of one millisecond keep their written order in the view as in the export", () => {
  const s = store();
  for (const title of ["a", "b", "c"]) s.add("media", "media-seek", "warn", title);
  s.importRow(row({ id: "gw-9", wall: 1000, title: "d" }));
  s.tick();
  s.add("media", "media-seek", "warn", "e");
  const written = ["a", "b", "c", "d", "e"];
  assert.deepEqual(s.view().rows.map((r) => r.title), written);
  assert.deepEqual(s.view(2).rows.map((r) => r.title), ["d", "e"], "the newest two, oldest first");
  assert.deepEqual(s.snapshot().rows.map((r) => r.title), written);
});

test("syncTransportCounters only raises the four transport counters, to safe integers", () => {
  const s = store();
  for (let i = 0; i < 5; i += 1) s.importRow(row({ id: "c" + i }));
  const seen = [];
  s.subscribe((r) => seen.push(r));
  s.syncTransportCounters({ dcClose: 3, dcOpen: 7, pcDisconnected: 2.5, reconnectAttempts: -1, videoReset: 9 });
  assert.deepEqual(seen, [null]);
  const c = s.snapshot().counters;
  assert.deepEqual([c.dcClose, c.dcOpen, c.pcDisconnected, c.reconnectAttempts, c.videoReset], [5, 7, 0, 0, 0]);
  s.syncTransportCounters({ dcClose: 7 });
  assert.equal(s.snapshot().counters.dcClose, 7);
});

test("listeners hear every append in subscription order, and stop once removed", () => {
  const s = store();
  const heard = [];
  const stop = s.subscribe((r) => heard.push("a:" + (r && r.event)));
  s.subscribe((r) => heard.push("b:" + (r && r.event)));
  s.add("ws", "ws-open", "info", "open");
  stop();
  s.add("ws", "ws-close", "error", "close");
  s.importRow(row({ category: "bogus" }));
  assert.deepEqual(heard, ["a:ws-open", "b:ws-open", "b:ws-close"]);
});
