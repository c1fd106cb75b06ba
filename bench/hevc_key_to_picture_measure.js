#!/usr/bin/env node
"use strict";
// Key press to changed picture on the HEVC road, stage by stage, and how the road holds over a
// long run. The real console host with the test software encoder shares a private 1920x1080 Xvfb
// on which bench/key_flip_client.c flips a square at every key press while a band moves down the
// lower part of the screen at 60 Hz. Headless Firefox ESR signs in through the page served by the
// host (HEVC in fragmented MP4), takes control and presses a key every 300..700 ms for the run's
// length; each time the script waits until a presented video frame shows the square's new colour.
//
// For each run (--runs WIDTHxFPS:SECONDS,...; the width caps the captured picture, as
// --jpeg-width does) it reports:
//   - key press to changed picture (median, p95) and its stages (medians):
//       input      page keydown -> the X client saw the key (WebSocket, session, injection)
//       to slot    the flip drawn -> the capture slot of the first frame that shows it (the
//                  frame's media epoch plus its media time: capture, the wait for the next slot)
//       host       that capture slot -> the fragment reached the page (encode, the muxer, the
//                  host queue, the request cycle); the host's own figures split it: its last
//                  statuses' MediaTimings medians (frame source, submission to output,
//                  encode in, encode out, fMP4 wrap, queue)
//       to append  fragment received -> its appendBuffer completed (updateend)
//       to shown   appended -> the frame's expected display time (decode, the page's buffer)
//   - the page's buffer (median of the playable time ahead at each presented frame), its
//     latency figure and status texts at the end;
//   - the road's health over the run: sync-sample spacing in media time (median, max, gaps above
//     1 s), generation resets, seeks, underruns ("waiting"), render stalls, control drops (control
//     switched off by anything but the user), and host CPU (% of one core).
//
//   node bench/hevc_key_to_picture_measure.js [--runs 960x30:20,1920x30:60] [--host PATH]
//
// The host needs a build with -DCORVALA_TEST_SOFTWARE_HEVC=ON; it is started with
// CORVALA_TEST_SOFTWARE_HEVC=1. Host, X client and browser run on one machine and read the same
// wall clock. A measurement, not a test: it never fails on a figure.
const os = require("node:os");
const fs = require("node:fs");
const path = require("node:path");
const { option, percentile, buildClient, cpuSeconds } = require("./measure_support");
const support = path.join(__dirname, "..", "tests", "web", "support");
const { firefoxUnavailable, launchFirefox } = require(path.join(support, "firefox"));
const { findHostBinary, startXvfb, startX, startHost } = require(path.join(support, "real-host"));

const PASSWORD = "corvala-measure-pass";
const SQUARE = { x: 1600 + 80, y: 100 + 80 }; // centre of the square on the 1920x1080 screen (key_flip_client.c)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sortedOf = (values) => values.filter((v) => v !== null && v !== undefined && Number.isFinite(v)).sort((a, b) => a - b);
const pct = (values, p) => percentile(sortedOf(values), p);
const round = (v, digits = 1) => (v === null || v === undefined ? null : Number(v.toFixed(digits)));

// Runs in the page before its scripts. Records key presses, every fMP4 message's arrival, the
// start and completion of its append, the sample times and sync flags it carries, every frame
// the page presents (with the colour at the square's centre), media element events and the
// host's MediaTimings from status messages.
function instrument(square) {
  const wall = () => performance.timeOrigin + performance.now();
  const m = { keys: [], frags: [], syncs: [], renders: [], seeks: 0, waiting: 0, resets: 0, timings: [] };
  window.__m = m;
  addEventListener("keydown", () => m.keys.push(wall()), true);
  let timescale = 0;
  let generation = 0;
  // The first sample time and the sync sample times of one fMP4 message.
  function samples(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const out = { first: null, keys: [] };
    let base = 0;
    let defaultFlags = 0;
    const walk = (start, end) => {
      for (let at = start; at + 8 <= end;) {
        const size = view.getUint32(at);
        if (size < 8 || at + size > end) return;
        const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
        const body = at + 8;
        const flags = view.getUint32(body) & 0xffffff;
        if (["moov", "trak", "mdia", "moof", "traf", "mvex"].includes(type)) walk(body, at + size);
        else if (type === "mdhd") timescale = view.getUint32(body + (bytes[body] === 1 ? 20 : 12));
        else if (type === "trex") defaultFlags = view.getUint32(body + 20);
        else if (type === "tfdt") base = bytes[body] === 1 ? Number(view.getBigUint64(body + 4)) : view.getUint32(body + 4);
        else if (type === "trun" && timescale > 0) {
          let p = body + 8 + (flags & 1 ? 4 : 0);
          const firstFlags = flags & 4 ? view.getUint32(p) : null;
          if (flags & 4) p += 4;
          for (let i = 0; i < view.getUint32(body + 4); i += 1) {
            let duration = 0;
            let f = i === 0 && firstFlags !== null ? firstFlags : defaultFlags;
            if (flags & 0x100) { duration = view.getUint32(p); p += 4; }
            if (flags & 0x200) p += 4;
            if (flags & 0x400) { f = view.getUint32(p); p += 4; }
            if (flags & 0x800) p += 4;
            if (out.first === null) out.first = base / timescale;
            if ((f & 0x10000) === 0) out.keys.push(base / timescale);
            base += duration;
          }
        }
        at += size;
      }
    };
    try { walk(0, bytes.byteLength); } catch { /* a message cut short */ }
    return out;
  }
  const byTime = new Map();
  const Native = window.WebSocket;
  function Watched(url, protocols) {
    const socket = protocols === undefined ? new Native(url) : new Native(url, protocols);
    socket.addEventListener("message", (e) => {
      if (e.data instanceof ArrayBuffer) {
        const s = samples(new Uint8Array(e.data));
        if (s.first === null) return;
        const frag = { time: s.first, generation, arrived: wall(), appendStart: null, appended: null, bytes: e.data.byteLength };
        m.frags.push(frag);
        byTime.set(`${generation}:${s.first}`, frag);
        for (const key of s.keys) m.syncs.push({ generation, time: key });
        return;
      }
      try {
        const msg = JSON.parse(e.data);
        if (msg.type === "video" && msg.reset === true) {
          generation += 1;
          m.resets += 1;
        }
        const timings = msg.status && msg.status.mediaTimings;
        if (timings) m.timings.push(timings);
      } catch { /* not JSON */ }
    });
    return socket;
  }
  Watched.prototype = Native.prototype;
  for (const name of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) Watched[name] = Native[name];
  window.WebSocket = Watched;
  const append = SourceBuffer.prototype.appendBuffer;
  SourceBuffer.prototype.appendBuffer = function (data) {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    const s = samples(bytes);
    const frag = s.first === null ? null : byTime.get(`${generation}:${s.first}`);
    if (frag) {
      frag.appendStart = wall();
      this.__frag = frag;
    }
    if (!this.__watched) {
      this.__watched = true;
      this.addEventListener("updateend", () => {
        if (this.__frag) this.__frag.appended = wall();
        this.__frag = null;
      });
    }
    return append.call(this, data);
  };
  // Removals of played media with the buffered ranges before and after, to explain a seek.
  m.removes = [];
  const rangesOf = (b) => Array.from({ length: b.buffered.length }, (_, i) => [b.buffered.start(i), b.buffered.end(i)]);
  const remove = SourceBuffer.prototype.remove;
  SourceBuffer.prototype.remove = function (start, end) {
    const row = { start, end, before: rangesOf(this), after: null, playhead: document.getElementById("videoScreen").currentTime };
    m.removes.push(row);
    this.addEventListener("updateend", () => { row.after = rangesOf(this); }, { once: true });
    return remove.call(this, start, end);
  };
  document.addEventListener("seeking", () => { m.seeks += 1; }, true);
  document.addEventListener("waiting", () => { m.waiting += 1; }, true);
  const probe = document.createElement("canvas");
  probe.width = 1;
  probe.height = 1;
  const g = probe.getContext("2d", { willReadFrequently: true });
  addEventListener("corvala:render", (e) => {
    const d = e.detail;
    if (d.format !== "hevc-fmp4") return;
    const v = document.getElementById("videoScreen");
    let white = null;
    try {
      const sx = Math.floor((square.x * v.videoWidth) / 1920);
      const sy = Math.floor((square.y * v.videoHeight) / 1080);
      g.drawImage(v, sx, sy, 1, 1, 0, 0, 1, 1);
      white = g.getImageData(0, 0, 1, 1).data[0] > 128;
    } catch { /* no frame to read */ }
    m.renders.push({ wall: d.wall, mediaTime: d.mediaTime, epoch: d.mediaEpoch, generation, ahead: d.ahead, white });
  });
}

async function run(binary, browser, client, { width, fps, seconds }) {
  const xvfb = await startXvfb({ width: 1920, height: 1080 });
  const children = [xvfb.child];
  let page = null;
  try {
    const x = startX(xvfb.display, client, ["--band"]);
    children.push(x);
    await x.waitOutput(/ready/);
    const host = await startHost(binary, xvfb.display, {
      password: PASSWORD, fps, env: { CORVALA_TEST_SOFTWARE_HEVC: "1", PEBBLETON_JPEG_WIDTH: String(width) },
    });
    children.push(host.child);
    const pid = host.child.proc.pid;
    page = await browser.newPage();
    await page.setViewport({ width: 1920, height: 1080 });
    await page.evaluateOnNewDocument(instrument, SQUARE);
    await page.goto(`${host.origin}/?diagnostics=1&format=auto`);
    await page.type("#password", PASSWORD);
    await page.click("#loginButton");
    await page.waitForFunction(() => window.__m.renders.length > 0, { timeout: 30000 })
      .catch(() => { throw new Error(`no HEVC frame rendered; host: ${host.child.stderr.slice(-1500)}`); });
    await page.click("#controlButton");
    await page.waitForSelector("#controlBadge:not(.hidden)", { timeout: 10000 });
    // The picture takes the keyboard focus; the click lands on the X client's window.
    const box = await (await page.$("#videoScreen")).boundingBox();
    await page.mouse.click(box.x + box.width * 0.1, box.y + box.height * 0.1);
    await sleep(2000);

    await page.evaluate(() => {
      const m = window.__m;
      m.startedAt = performance.timeOrigin + performance.now();
      m.seeks = 0;
      m.waiting = 0;
      m.resets = 0;
      m.timings.length = 0;
      m.controlMark = window.__qorControlDiagnostics.length;
      const rows = window.__qorDiagnosticSnapshot;
      m.rowMark = rows ? rows.rows.length : 0;
    });
    const cpuBefore = cpuSeconds(pid);
    const started = Date.now();
    const presses = [];
    while (Date.now() - started < seconds * 1000) {
      await sleep(300 + Math.random() * 400);
      const keyCount = await page.evaluate(() => window.__m.keys.length);
      await page.keyboard.press("KeyF");
      // The X client numbers the key presses it sees, and it sees only these: this is flip number
      // presses.length + 1, whether or not the flips before it came in time. A flip line that comes
      // after its wait stays in the output and is never taken for a later press.
      const number = presses.length + 1;
      let flip;
      try {
        flip = await x.waitOutput(new RegExp(`flip ${number} (\\d) ([\\d.]+) ([\\d.]+)`), 5000);
      } catch {
        presses.push({ missed: true });
        continue;
      }
      const keyAt = await page.evaluate((n) => window.__m.keys[n], keyCount);
      const press = pairFlip(keyAt, { white: flip[1] === "1", seen: Number(flip[2]), drawn: Number(flip[3]) });
      if (press.unpaired) {
        presses.push(press);
        continue;
      }
      press.shown = await page.waitForFunction((after, w) => window.__m.renders.some((r) => r.wall > after && r.white === w),
        { timeout: 5000, polling: 20 }, keyAt, press.white).then(() => true, () => false);
      presses.push(press);
    }
    const elapsed = (Date.now() - started) / 1000;
    const cpu = cpuSeconds(pid) - cpuBefore;
    const m = await page.evaluate(() => {
      const w = window.__m;
      const snapshot = window.__qorDiagnosticSnapshot;
      const rows = snapshot ? snapshot.rows.slice(w.rowMark) : [];
      return {
        startedAt: w.startedAt, frags: w.frags, syncs: w.syncs, renders: w.renders, seeks: w.seeks, waiting: w.waiting,
        resets: w.resets, timings: w.timings, removes: w.removes.filter((r) => r.start >= 0),
        seekRows: rows.filter((r) => r.event === "media-seek").map((r) => r.detail),
        control: window.__qorControlDiagnostics.slice(w.controlMark),
        events: rows.map((r) => r.event),
        pageSays: ["fpsInfo", "latencyInfo", "bufferInfo", "frameInfo"].map((id) => document.getElementById(id).textContent),
        bufferTitle: document.getElementById("bufferInfo").title,
      };
    });
    return summarise({ width, fps, seconds: elapsed, presses, m, cpuPercent: (cpu / elapsed) * 100 });
  } finally {
    if (page) await page.close().catch(() => {});
    for (const child of children.reverse()) await child.stop();
  }
}

// Page and X client read the same wall clock, the page's to the millisecond at best: a flip the X
// client saw more than this before the page's keydown cannot be that key's.
const CLOCK_SLACK_MS = 50;

// One press with its flip line, or {unpaired: true} when the flip cannot be this press's (a key lost
// on the way shifts the X client's numbering); an unpaired press gives no sample and is counted.
function pairFlip(keyAt, flip) {
  if (!Number.isFinite(keyAt) || !(flip.seen >= keyAt - CLOCK_SLACK_MS) || !(flip.drawn >= flip.seen)) return { unpaired: true };
  return { keyAt, white: flip.white, seen: flip.seen, drawn: flip.drawn };
}

function summarise({ width, fps, seconds, presses, m, cpuPercent }) {
  const frame = 1 / fps;
  const near = (frag, r) => frag.generation === r.generation && Math.abs(frag.time - r.mediaTime) < frame / 4;
  const samples = [];
  for (const p of presses) {
    if (p.missed || p.unpaired || !p.shown) {
      samples.push({ total: null });
      continue;
    }
    const r = m.renders.find((x) => x.wall > p.keyAt && x.white === p.white);
    if (!r) {
      samples.push({ total: null });
      continue;
    }
    const slot = r.epoch === null ? null : r.epoch + r.mediaTime * 1000;
    const frag = m.frags.find((f) => near(f, r));
    samples.push({
      total: r.wall - p.keyAt,
      input: p.seen - p.keyAt,
      toSlot: slot === null ? null : slot - p.drawn,
      host: slot === null || !frag ? null : frag.arrived - slot,
      toAppend: frag && frag.appended ? frag.appended - frag.arrived : null,
      toShown: frag && frag.appended ? r.wall - frag.appended : null,
    });
  }
  const pick = (key) => samples.map((s) => s[key]);
  // Sync samples in media time, within each generation, over the measured part of the run.
  const gaps = [];
  const measured = m.syncs.filter((s) => m.frags.some((f) => f.generation === s.generation && f.time === s.time && f.arrived >= m.startedAt));
  for (let i = 1; i < measured.length; i += 1) {
    if (measured[i].generation === measured[i - 1].generation) gaps.push(measured[i].time - measured[i - 1].time);
  }
  const renders = m.renders.filter((r) => r.wall >= m.startedAt);
  const timing = (name) => round(pct(m.timings.map((t) => t[name]), 50));
  return {
    size: `${width} wide`,
    fps,
    seconds: round(seconds),
    presses: presses.length,
    missed: samples.filter((s) => s.total === null).length,
    unpaired: presses.filter((p) => p.unpaired).length,
    keyToPictureMedianMs: round(pct(pick("total"), 50)),
    keyToPictureP95Ms: round(pct(pick("total"), 95)),
    stagesMedianMs: {
      input: round(pct(pick("input"), 50), 2),
      toSlot: round(pct(pick("toSlot"), 50)),
      host: round(pct(pick("host"), 50)),
      toAppend: round(pct(pick("toAppend"), 50)),
      toShown: round(pct(pick("toShown"), 50)),
    },
    hostTimingsMedianMs: {
      source: timing("sourceMs"), encode: timing("encodeMs"), encodeIn: timing("mftInputMs"), encodeOut: timing("mftOutputMs"),
      fmp4Wrap: timing("fmp4WrapMs"), queue: timing("queueMs"), queuedPackets: timing("queuedPackets"),
    },
    bufferMedianMs: round(pct(renders.map((r) => r.ahead * 1000), 50)),
    renderedFps: round(renders.length / seconds),
    syncSpacingS: { median: round(pct(gaps, 50), 3), max: round(pct(gaps, 100), 3), above1s: gaps.filter((g) => g > 1 + frame / 2).length, count: measured.length },
    generationResets: m.resets,
    seeks: m.seeks,
    waiting: m.waiting,
    stalls: m.events.filter((e) => e === "media-stall").length,
    controlDrops: m.control.filter((c) => !c.enabled && c.reason !== "user-stop").map((c) => c.reason),
    hostCpuPercent: round(cpuPercent),
    // Each repair seek, with the removal just before it (what it asked for, what it took).
    seekDetails: m.seekRows.map((d) => ({ from: d.seekFrom, to: d.seekTo, bufferStart: d.bufferStart, bufferEnd: d.bufferEnd })),
    removalsTakingPlayhead: m.removes.filter((r) => r.after && !r.after.some(([s, e]) => r.playhead >= s && r.playhead <= e))
      .map((r) => ({ asked: [r.start, r.end], playhead: r.playhead, before: r.before, after: r.after })),
    pageSays: m.pageSays,
    bufferTitle: m.bufferTitle,
  };
}

async function main() {
  const unavailable = firefoxUnavailable();
  if (unavailable) throw new Error(unavailable);
  const binary = option("host", null) || findHostBinary();
  if (!binary) throw new Error("no built console host (build*/apps/pebbleton-windows/pebbleton-windows); pass --host PATH");
  const runs = option("runs", "960x30:20,1920x30:60").split(",").map((r) => {
    const [size, seconds] = r.split(":");
    const [width, fps] = size.split("x").map(Number);
    return { width, fps, seconds: Number(seconds) };
  });
  const client = buildClient();
  const browser = await launchFirefox();
  const results = { host: binary, loadBefore: os.loadavg().map((l) => round(l, 2)), runs: [] };
  try {
    for (const spec of runs) {
      const r = await run(binary, browser, client, spec);
      results.runs.push(r);
      console.log(`${spec.width} wide, fps ${spec.fps}, ${r.seconds} s: key to changed picture median ${r.keyToPictureMedianMs} ms, ` +
        `p95 ${r.keyToPictureP95Ms} ms (${r.presses} presses, ${r.missed} missed, of them ${r.unpaired} dropped: ` +
        `their flip line was not theirs); stages (median ms) input ${r.stagesMedianMs.input}, ` +
        `to slot ${r.stagesMedianMs.toSlot}, host ${r.stagesMedianMs.host}, to append ${r.stagesMedianMs.toAppend}, ` +
        `to shown ${r.stagesMedianMs.toShown}; host MediaTimings ${JSON.stringify(r.hostTimingsMedianMs)}; page buffer median ` +
        `${r.bufferMedianMs} ms; ${r.renderedFps} frames/s; sync spacing ${JSON.stringify(r.syncSpacingS)}; resets ` +
        `${r.generationResets}, seeks ${r.seeks}, waiting ${r.waiting}, stalls ${r.stalls}, control drops ` +
        `${JSON.stringify(r.controlDrops)} (seeks ${JSON.stringify(r.seekDetails)}, removals that took the playhead ` +
        `${JSON.stringify(r.removalsTakingPlayhead)}); host CPU ${r.hostCpuPercent}%; page shows ${JSON.stringify(r.pageSays)} (${r.bufferTitle})`);
    }
  } finally {
    await browser.close();
    fs.rmSync(path.dirname(client), { recursive: true, force: true });
  }
  results.loadAfter = os.loadavg().map((l) => round(l, 2));
  console.log(JSON.stringify(results));
}

if (require.main === module) {
  main().catch((error) => {
    console.error(`hevc_key_to_picture_measure: ${error.message}`);
    process.exit(1);
  });
}

module.exports = { pairFlip };
