"use strict";
// Unit tests of web/media-metrics.js (frame cadence, playback delay, render rate, clock sync).
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const SOURCE = path.join(__dirname, "..", "..", "web", "media-metrics.js");
const M = require(SOURCE);
const { bufferTarget, median, ClockSync, FrameCadence, PlaybackDelay, playableAhead, RenderRate } = M;

function close(actual, expected, eps = 1e-9) {
  assert.equal(typeof actual, "number", `${actual} is not a number`);
  assert.ok(Math.abs(actual - expected) <= eps, `${actual} is not within ${eps} of ${expected}`);
}

// A stand-in for the video element's TimeRanges.
function ranges(...pairs) {
  return { length: pairs.length, start: (i) => pairs[i][0], end: (i) => pairs[i][1] };
}

test("a page without a module system gets the global with the exports in order", () => {
  const sandbox = {};
  sandbox.globalThis = sandbox;
  vm.runInNewContext(fs.readFileSync(SOURCE, "utf8"), sandbox);
  assert.deepEqual(Object.keys(sandbox.QorMediaMetrics),
    ["bufferTarget", "median", "ClockSync", "FrameCadence", "PlaybackDelay", "playableAhead", "RenderRate"]);
});

test("bufferTarget by frame rate and profile", () => {
  const cases = [
    [undefined, "low", 2 / 30],
    [undefined, "stable", 0.2],
    [NaN, "stable", 0.2],
    [-5, "low", 2 / 30],
    [0, "low", 2 / 30],
    [60, "low", 0.05],
    [10, "low", 0.2],
    [10, "stable", 0.3],
    [5, "stable", 0.6],
    [60, "stable", 0.2],
    [10, "anything-else", 0.2],
    [10, undefined, 0.2],
  ];
  for (const [fps, profile, expected] of cases) close(bufferTarget(fps, profile), expected);
});

test("median is the upper middle of a numerically sorted copy", () => {
  const cases = [
    [[], null],
    [[7], 7],
    [[1, 2], 2],
    [[3, 1, 2], 2],
    [[10, 2, 33, 4], 10],
    [[5, -1, 100, 9, 9], 9],
  ];
  for (const [xs, expected] of cases) {
    const before = xs.slice();
    assert.equal(median(xs), expected, JSON.stringify(xs));
    assert.deepEqual(xs, before, "the list itself is left alone");
  }
});

test("playableAhead counts only the range that holds the time", () => {
  const twoRanges = ranges([0, 1], [2, 3]);
  const cases = [
    [twoRanges, 0.25, 30, 0.75],
    [twoRanges, 1.5, 30, 0],
    [twoRanges, 1.99, 30, 1.01],
    [twoRanges, 1.95, 30, 0],
    [twoRanges, 1.95, 10, 1.05],
    [twoRanges, 3, 30, 0],
    [twoRanges, 3.01, 30, 0],
    [ranges([0, 1], [1, 4]), 0.5, 30, 0.5],
    [twoRanges, NaN, 30, 0],
    [twoRanges, Infinity, 30, 0],
    [null, 0.5, 30, 0],
    [undefined, 0.5, 30, 0],
    [ranges(), 0.5, 30, 0],
  ];
  for (const [r, time, fps, expected] of cases) close(playableAhead(r, time, fps), expected, 1e-9);
});

test("FrameCadence period: 5 % above the frame rate, never below 8 ms", () => {
  const cadence = new FrameCadence();
  const cases = [[30, 1000 / 31.5], [10, 1000 / 10.5], [undefined, 1000 / 31.5], [200, 8], [1000, 8]];
  for (const [fps, expected] of cases) close(cadence.period(fps), expected);
});

test("FrameCadence keeps a monotonic deadline and retains at most two missed slots", () => {
  const period = 1000 / 31.5;
  const cases = [
    // [how late the second request is against its slot, lateMs, skipped slots, next slot relative to its send]
    { late: 0, skipped: 0, next: period },
    { late: 20, skipped: 0, next: period - 20 },
    { late: 100, skipped: 1, next: -period },
    { late: 1000, skipped: 29, next: -period },
  ];
  for (const c of cases) {
    const cadence = new FrameCadence();
    cadence.sent(1000, 30);
    assert.equal(cadence.intervalMs, null);
    assert.equal(cadence.lateMs, 0);
    close(cadence.next, 1000 + period);
    const now = cadence.next + c.late;
    cadence.sent(now, 30);
    close(cadence.lateMs, c.late, 1e-6);
    assert.equal(cadence.skippedSlots, c.skipped, `late ${c.late}`);
    close(cadence.next - now, c.next, 1e-6);
    close(cadence.intervalMs, now - 1000, 1e-6);
    assert.equal(cadence.last, now);
  }
});

test("FrameCadence.due is never before now, the next slot, or 8 ms after the last request", () => {
  const cadence = new FrameCadence();
  assert.equal(cadence.due(500), 500, "nothing sent yet: due at once");
  cadence.sent(1000, 1000);
  assert.equal(cadence.next, 1008);
  assert.equal(cadence.due(1001), 1008);
  cadence.next = 1002; // a slot planned closer than 8 ms still waits for the spacing
  assert.equal(cadence.due(1001), 1008);
  assert.equal(cadence.due(1500), 1500);
  cadence.reset();
  assert.deepEqual({ ...cadence }, { next: null, last: null, intervalMs: null, lateMs: 0, skippedSlots: 0 });
});

test("PlaybackDelay first update cannot move the rate; catch-up is slew limited to 1.30", () => {
  const delay = new PlaybackDelay();
  const first = delay.update(0, 5, 30, "low");
  assert.equal(first.rate, 1);
  assert.equal(first.desiredRate, 1.3);
  assert.equal(first.mode, "steady");
  close(first.target, 2 / 30);

  let previous = 1;
  for (let i = 1; i <= 12; i += 1) {
    const r = delay.update(i * 1000, 5, 30, "low");
    assert.ok(r.rate - previous <= 0.05 + 1e-9, `step ${i} rose by ${r.rate - previous}`);
    assert.ok(r.rate <= 1.3);
    previous = r.rate;
  }
  assert.equal(previous, 1.3);
  assert.equal(delay.mode, "catch-up");

  // The slew step scales with elapsed time: 100 ms allows 0.02.
  const slow = new PlaybackDelay();
  slow.update(0, 5, 30, "low");
  assert.equal(slow.update(100, 5, 30, "low").rate, 1.02);
});

test("PlaybackDelay cuts the rate to real time at once when the buffer runs low", () => {
  const delay = new PlaybackDelay();
  delay.update(0, 5, 30, "low");
  for (let i = 1; i <= 6; i += 1) delay.update(i * 1000, 5, 30, "low");
  assert.ok(delay.rate > 1.2);

  // 20 ms ahead against a 66.7 ms target: below target minus the deadband.
  const r = delay.update(7000, 0.02, 30, "low");
  const target = 2 / 30;
  close(r.desiredRate, 1 - ((target - 0.02) / target) * 0.1, 1e-9);
  assert.equal(r.rate, Math.round(Math.max(r.desiredRate, 1 - 0.05) * 1e4) / 1e4);
  assert.equal(r.mode, "cushion");
  assert.equal(delay.filteredAhead, 0.02, "the smoothed buffer drops to the real one");

  // Below target: exactly 1 within the deadband (half a frame at 30 fps), a gentle slow-down
  // beyond it, never below 0.90.
  const target30 = 2 / 30;
  const deadband30 = 1 / 60;
  const cases = [
    [target30, 1],
    [target30 - deadband30 + 0.001, 1],
    [0.045, 1 - ((target30 - 0.045) / target30) * 0.1],
    [0, 0.9],
  ];
  for (const [ahead, desired] of cases) {
    const held = new PlaybackDelay();
    held.update(0, ahead, 30, "low");
    const h = held.update(1000, ahead, 30, "low");
    close(h.desiredRate, desired, 1e-9);
    assert.equal(h.rate, Math.round(Math.max(desired, 0.95) * 1e4) / 1e4);
    assert.equal(h.mode, desired === 1 ? "steady" : "cushion");
  }

  // Non-finite or negative buffers count as empty and never throw.
  for (const ahead of [NaN, -3, undefined, Infinity]) {
    const d = new PlaybackDelay();
    const out = d.update(0, ahead, undefined, "low");
    assert.equal(d.filteredAhead, 0);
    assert.equal(out.rate, 1);
  }
});

test("PlaybackDelay jitter and underrun cushion raise the target within their caps", () => {
  const cases = [
    // [arrival gaps in ms, underruns [duration ms], profile, expected target]
    { gaps: [], underruns: [], profile: "low", target: 2 / 30 },
    { gaps: [100], underruns: [], profile: "low", target: 2 / 30 + (100 - 1000 / 30) / 1000 },
    { gaps: [1000], underruns: [], profile: "low", target: 2 / 30 + 0.08 },
    { gaps: [1000], underruns: [], profile: "stable", target: 0.2 + 0.1 },
    { gaps: [], underruns: [79], profile: "low", target: 2 / 30 },
    { gaps: [], underruns: [100], profile: "low", target: 2 / 30 + 0.05 },
    { gaps: [], underruns: [100, 100], profile: "low", target: 2 / 30 + 0.09 },
    { gaps: [], underruns: [1000], profile: "low", target: 2 / 30 + 0.18 },
    { gaps: [], underruns: [1000], profile: "stable", target: 0.2 + 0.25 },
  ];
  for (const c of cases) {
    const delay = new PlaybackDelay();
    let at = 0;
    delay.arrived(at, 30);
    for (const gap of c.gaps) delay.arrived((at += gap), 30);
    for (const duration of c.underruns) delay.recoveredUnderrun(at, duration);
    close(delay.update(at, 1, 30, c.profile).target, c.target, 1e-9);
  }
});

test("PlaybackDelay jitter decays with steady arrivals and the cushion decays after 20 s", () => {
  const delay = new PlaybackDelay();
  delay.arrived(0, 30);
  delay.arrived(100, 30);
  const peak = delay.jitterMs;
  close(peak, 100 - 1000 / 30);
  delay.arrived(100 + 1000 / 30, 30);
  close(delay.jitterMs, peak - (1000 / 30) * 0.005);

  const cushion = new PlaybackDelay();
  cushion.recoveredUnderrun(0, 1000);
  assert.equal(cushion.underrunMs, 250);
  cushion.update(10000, 1, 30, "stable");
  cushion.update(20000, 1, 30, "stable");
  assert.equal(cushion.underrunMs, 250, "no decay within 20 s of the underrun");
  cushion.update(30000, 1, 30, "stable");
  close(cushion.underrunMs, 250 - 0.002 * 10000);
  cushion.update(300000, 1, 30, "stable");
  assert.equal(cushion.underrunMs, 0);
});

test("RenderRate: null for 250 ms after a reset, then frames over the window", () => {
  const rate = new RenderRate(0);
  rate.note(100);
  assert.equal(rate.fps(249), null);
  rate.reset(1000);
  for (let i = 0; i < 25; i += 1) rate.note(1000 + i * 40);
  close(rate.fps(2000), 25, 1e-9);
  // 2 s later every sample has aged out of the window.
  assert.equal(rate.fps(4000), 0);
  // Long after the reset the window is 2 s: 50 frames over (3000, 5000].
  for (let i = 0; i < 100; i += 1) rate.note(3020 + i * 20);
  close(rate.fps(5000), 50, 1e-9);
});

test("RenderRate counts presented-frame differences and never a negative one", () => {
  const cases = [
    // [presented counters, expected counts]
    [[10, 15, 15, 17], [1, 5, 0, 2]],
    [[10, 5, 8], [1, 0, 3]],
    [[undefined, 4, 1.5, -1, 6], [1, 1, 1, 1, 2]],
    // "rebase" (a seek): the counter's jump across it counts as one frame.
    [[10, 11, "rebase", 180, 181], [1, 1, 1, 1]],
  ];
  for (const [counters, counts] of cases) {
    const rate = new RenderRate(0);
    counters.forEach((presented, i) => (presented === "rebase" ? rate.rebase() : rate.note(i + 1, presented)));
    assert.deepEqual(rate.samples.map((s) => s.count), counts, JSON.stringify(counters));
  }
});

test("RenderRate trims by age and holds at most 500 samples", () => {
  const rate = new RenderRate(0);
  for (let i = 0; i < 600; i += 1) rate.note(1000 + i);
  assert.equal(rate.samples.length, 500);
  assert.equal(rate.samples[0].at, 1100);
  rate.note(3150);
  assert.equal(rate.samples[0].at, 1151, "a sample exactly 2000 ms old is dropped");
});

// Clock sync fixtures: the host clock runs `skew` ms behind the page's wall clock.
function exchange(sync, { wall, mono, rtt, skew = 0, serverAt = 0.5 }) {
  sync.sent(wall, mono);
  const serverTime = wall + rtt * serverAt - skew;
  return sync.received(wall, serverTime, wall + rtt, mono + rtt);
}

test("ClockSync takes consistent samples and refuses the rest", () => {
  const cases = [
    { name: "plain", rtt: 40, ok: true },
    { name: "zero round trip", rtt: 0, ok: true },
    { name: "15000 ms round trip", rtt: 15000, ok: true },
    { name: "15001 ms round trip", rtt: 15001, ok: false },
  ];
  for (const c of cases) {
    const sync = new ClockSync();
    assert.equal(exchange(sync, { wall: 1e12, mono: 500, rtt: c.rtt, skew: 250 }), c.ok, c.name);
    if (c.ok) close(sync.best().offset, 250, 1e-6);
  }

  const sync = new ClockSync();
  assert.equal(sync.received(123, 1, 2, 3), false, "never sent");
  assert.equal(sync.received(null, 1, 2, 3), false, "no clientTime");
  sync.sent(1000, 10);
  assert.equal(sync.received(1000, NaN, 1040, 50), false, "serverTime not finite");
  assert.equal(sync.received(1000, 1020, 1040, 50), false, "the pending entry was taken by the refusal");
  sync.sent(2000, 100);
  assert.equal(sync.received(2000, 2020, 2040, 90), false, "negative round trip");
  sync.sent(3000, 200);
  assert.equal(sync.received(3000, 3020, 3000 + 40 + 1001, 240), false, "wall clock jumped by 1001 ms");
  sync.sent(4000, 300);
  assert.equal(sync.received(4000, 4020, 4000 + 40 + 1000, 340), true, "a 1000 ms jump is still accepted");
});

test("ClockSync keeps 16 pending pings; an older one gets no sample", () => {
  const sync = new ClockSync();
  for (let i = 0; i <= 16; i += 1) sync.sent(1000 + i, i);
  assert.equal(sync.pending.size, 16);
  assert.equal(sync.received(1000, 1000, 1020, 20), false);
  assert.equal(sync.received(1001, 1001, 1021, 21), true);
});

test("ClockSync best sample, clock steps, ageing and the 20-sample bound", () => {
  const sync = new ClockSync();
  exchange(sync, { wall: 10000, mono: 0, rtt: 50, skew: 100 });
  exchange(sync, { wall: 20000, mono: 1000, rtt: 30, skew: 100 });
  exchange(sync, { wall: 30000, mono: 2000, rtt: 30, skew: 130 });
  assert.equal(sync.best().at, 1030, "the earliest of equal round trips");

  // A new offset 5 s away with a worse-but-comparable round trip: the clock was stepped.
  exchange(sync, { wall: 40000, mono: 3000, rtt: 120, skew: 5100 });
  assert.equal(sync.samples.length, 1);
  close(sync.best().offset, 5100, 1e-6);
  // A far worse round trip with another offset is only added.
  exchange(sync, { wall: 50000, mono: 4000, rtt: 300, skew: 100 });
  assert.equal(sync.samples.length, 2);

  // Samples older than 60 s by the monotonic clock go.
  exchange(sync, { wall: 200000, mono: 64000, rtt: 300, skew: 5100 });
  assert.deepEqual(sync.samples.map((s) => s.at), [4300, 64300]);

  const bounded = new ClockSync();
  for (let i = 0; i < 25; i += 1) exchange(bounded, { wall: 1e6 + i * 2000, mono: i * 2000, rtt: 10 + i });
  assert.equal(bounded.samples.length, 20);
  assert.equal(bounded.best().rtt, 15);
});

test("ClockSync latency: clock-corrected, raised to 0 within half a round trip, else null", () => {
  const sync = new ClockSync();
  assert.equal(sync.latency(1000, 0, 0), null, "no sample yet");
  exchange(sync, { wall: 1e12, mono: 0, rtt: 40, skew: 300 }); // offset 300, rtt 40
  const epoch = 1e12 - 5000;
  const cases = [
    [epoch + 300 + 120, epoch, 0, 120],
    [epoch + 300 + 1000, epoch - 2000, 2, 1000],
    [epoch + 300 - 25, epoch, 0, 0],
    [epoch + 300 - 26, epoch, 0, null],
    [epoch + 300 + 59999, epoch, 0, 59999],
    [epoch + 300 + 60000, epoch, 0, null],
    [epoch + 1000, NaN, 0, null],
    [epoch + 1000, epoch, Infinity, null],
    [epoch + 1000, null, 0, null],
  ];
  for (const [wall, hostEpoch, mediaTime, expected] of cases) {
    const value = sync.latency(wall, hostEpoch, mediaTime);
    if (expected === null) assert.equal(value, null, `${wall - epoch} ${hostEpoch} ${mediaTime}`);
    else close(value, expected, 1e-6);
  }
});
