"use strict";
// Unit tests of web/rtc-metrics.js (selected ICE path, traffic totals, byte texts).
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const SOURCE = path.join(__dirname, "..", "..", "web", "rtc-metrics.js");
const { selectedPath, Traffic, StatsTraffic, bytes } = require(SOURCE);

// An RTCStatsReport stand-in: a Map from id to entry.
function report(...entries) {
  return new Map(entries.map((e) => [e.id, e]));
}
const host = { id: "L1", type: "local-candidate", candidateType: "host" };
const srflx = { id: "R1", type: "remote-candidate", candidateType: "srflx" };
const relayLocal = { id: "L2", type: "local-candidate", candidateType: "relay" };
const typeless = { id: "R2", type: "remote-candidate" };
const pair = (id, extra) => ({ id, type: "candidate-pair", state: "succeeded", localCandidateId: "L1",
  remoteCandidateId: "R1", ...extra });
const transport = (pairId, dtlsState) => ({ id: "T" + pairId, type: "transport", selectedCandidatePairId: pairId,
  ...(dtlsState === undefined ? {} : { dtlsState }) });

test("a page without a module system gets the global with the exports in order", () => {
  const sandbox = {};
  sandbox.globalThis = sandbox;
  vm.runInNewContext(fs.readFileSync(SOURCE, "utf8"), sandbox);
  assert.deepEqual(Object.keys(sandbox.QorRtcMetrics), ["selectedPath", "Traffic", "StatsTraffic", "bytes"]);
});

test("selectedPath picks the transport's pair, else one unambiguous flagged pair", () => {
  const cases = [
    { name: "transport pair, direct", r: report(host, srflx, pair("P1", { currentRoundTripTime: 0.012 }), transport("P1", "connected")),
      path: "p2p", pair: "P1", rttMs: 12 },
    { name: "dtlsState absent", r: report(host, srflx, pair("P1"), transport("P1")), path: "p2p", pair: "P1", rttMs: null },
    { name: "relay on either side", r: report(relayLocal, srflx, pair("P1", { localCandidateId: "L2" }), transport("P1", "connected")),
      path: "relay", pair: "P1", rttMs: null },
    { name: "candidate type unknown", r: report(host, typeless, pair("P1", { remoteCandidateId: "R2" }), transport("P1")),
      path: "unknown", pair: "P1", rttMs: null },
    { name: "candidate entry missing", r: report(host, pair("P1"), transport("P1")), path: "unknown", pair: "P1", rttMs: null },
    { name: "first usable transport wins", r: report(host, srflx, pair("P1", { state: "in-progress" }), pair("P2"),
      transport("P1"), transport("P2")), path: "p2p", pair: "P2", rttMs: null },
    { name: "transport not connected: one nominated pair", r: report(host, srflx, pair("P1"),
      pair("P2", { nominated: true, currentRoundTripTime: 0.2 }), transport("P1", "connecting")), path: "p2p", pair: "P2", rttMs: 200 },
    { name: "one selected pair", r: report(host, srflx, pair("P2", { selected: true })), path: "p2p", pair: "P2", rttMs: null },
    { name: "two nominated pairs", r: report(host, srflx, pair("P1", { nominated: true }), pair("P2", { nominated: true })),
      path: "unknown", pair: null },
    { name: "flagged pair not succeeded", r: report(host, srflx, pair("P1", { nominated: true, state: "failed" })),
      path: "unknown", pair: null },
    { name: "transport pair not succeeded", r: report(host, srflx, pair("P1", { state: "failed" }), transport("P1")),
      path: "unknown", pair: null },
    { name: "rtt not finite", r: report(host, srflx, pair("P1", { currentRoundTripTime: NaN }), transport("P1")),
      path: "p2p", pair: "P1", rttMs: null },
    { name: "empty report", r: new Map(), path: "unknown", pair: null },
    { name: "no report", r: undefined, path: "unknown", pair: null },
  ];
  for (const c of cases) {
    const got = selectedPath(c.r);
    if (c.pair === null) {
      assert.deepEqual(got, { path: "unknown", rttMs: null, local: null, remote: null }, c.name);
      continue;
    }
    assert.equal(got.path, c.path, c.name);
    assert.equal(got.pair.id, c.pair, c.name);
    assert.equal(got.rttMs, c.rttMs, c.name);
    assert.equal(got.local, c.r.get(got.pair.localCandidateId) || null, c.name);
    assert.equal(got.remote, c.r.get(got.pair.remoteCandidateId) || null, c.name);
  }
});

test("StatsTraffic adds growth per counter, restarts as whole values, ids per peer object", () => {
  const peerA = {};
  const peerB = {};
  const steps = [
    // [peer, key, up, down, expected totals up, down]
    [peerA, "dc", 100, 1000, 100, 1000],
    [peerA, "dc", 160, 1500, 160, 1500],
    [peerA, "dc", 50, 1600, 210, 1600], // up went backwards: the source restarted
    [peerB, "dc", 10, 20, 220, 1620], // a new peer connection is a new counter
    [peerA, "ice", 5, 5, 225, 1625],
    [peerA, "dc", 50, 1600, 225, 1625],
  ];
  const traffic = new StatsTraffic();
  for (const [peer, key, up, down, totalUp, totalDown] of steps) {
    assert.deepEqual(traffic.update(peer, key, up, down),
      { upBytes: totalUp, downBytes: totalDown, totalBytes: totalUp + totalDown });
  }
  assert.deepEqual([...traffic.last.keys()], ["1:dc", "2:dc", "1:ice"]);
});

test("StatsTraffic refuses counters that are not non-negative safe integers", () => {
  const traffic = new StatsTraffic();
  const peer = {};
  for (const [up, down] of [[-1, 0], [0, -1], [1.5, 0], [NaN, 0], [0, Infinity], [2 ** 53, 0], ["5", 0], [null, 0]]) {
    assert.equal(traffic.update(peer, "k", up, down), null, `${up} ${down}`);
  }
  assert.equal(traffic.up + traffic.down, 0);
  assert.equal(traffic.update(peer, "k", 0, 0).totalBytes, 0);
});

test("StatsTraffic keeps the 64 newest counter ids", () => {
  const traffic = new StatsTraffic();
  const peer = {};
  for (let i = 0; i <= 64; i += 1) traffic.update(peer, "k" + i, 10, 0);
  assert.equal(traffic.last.size, 64);
  assert.equal(traffic.last.has("1:k0"), false);
  // The evicted counter comes back as new, so its whole value counts again; a kept one does not.
  assert.equal(traffic.update(peer, "k64", 10, 0).upBytes, 650);
  assert.equal(traffic.update(peer, "k0", 10, 0).upBytes, 660);
});

test("Traffic totals and rates between snapshots", () => {
  const traffic = new Traffic();
  for (const junk of [-1, 2.5, NaN, "9", 2 ** 53]) {
    traffic.sent(junk);
    traffic.received(junk);
  }
  assert.deepEqual(traffic.snapshot(1000), { upBytes: 0, downBytes: 0, totalBytes: 0, upRate: 0, downRate: 0 });
  traffic.sent(500);
  traffic.received(2000);
  traffic.received(2000);
  assert.deepEqual(traffic.snapshot(3000), { upBytes: 500, downBytes: 4000, totalBytes: 4500, upRate: 250, downRate: 2000 });
  assert.deepEqual(traffic.snapshot(3000), { upBytes: 500, downBytes: 4000, totalBytes: 4500, upRate: 0, downRate: 0 });
  traffic.reset();
  assert.deepEqual(traffic.snapshot(4000), { upBytes: 0, downBytes: 0, totalBytes: 0, upRate: 0, downRate: 0 });
});

test("bytes texts", () => {
  const cases = [
    [NaN, "—"], [Infinity, "—"], [-1, "—"], [undefined, "—"], ["12", "—"],
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KiB"], [1536, "1.5 KiB"], [1048575, "1024.0 KiB"],
    [1048576, "1.00 MiB"], [5 * 1048576 + 524288, "5.50 MiB"],
  ];
  for (const [n, text] of cases) assert.equal(bytes(n), text, String(n));
});
