#!/usr/bin/env node
"use strict";
// Measures the JPEG road end to end: the real console host shares a private 1920x1080 Xvfb whose
// content changes all the time, headless Chromium or Firefox ESR shows it through the client page,
// and for each host, browser and frame rate this reports the pictures shown per second, the
// latency from each picture's capture-time comment (host wall clock) to the frame that shows it
// (median and p95), and where the page spends the time of a picture:
//   arrive→load   the binary message (its object URL made) to the loading image's load event
//   load→swap     that load to #screen taking the object URL: any decode the page waits for
//                 (load→decode: waiting for the decode of the picture before; decode: decode())
//   swap→shown    the swap to the end of the frame that paints it (second animation frame after)
//   waiting       pictures arrived and not yet shown or dropped, seen as each one arrives
// and the main thread's frames: animation frames per second and those later than 50 ms.
//
//   node bench/browser_jpeg_measure.js [--browser chromium,firefox] [--fps 10,20] [--seconds 15]
//                                      [--warmup 3] [--runs 1] [--host PATH[,PATH...]]
//
// Several hosts (say, the builds before and after a change, each carrying its own page) are run
// interleaved, round after round, so that a busy machine weighs on all of them alike. Host and
// browser run on one machine, so both read the same wall clock. A measurement, not a test: it
// never fails on a figure.
const path = require("node:path");
const os = require("node:os");
const { option, percentile, launch, openPage } = require("./measure_support");
const support = path.join(__dirname, "..", "tests", "web", "support");
const { findHostBinary, startXvfb, startX, startHost, webSocketEndpointExists } = require(path.join(support, "real-host"));

const PASSWORD = "corvala-measure-pass";
const VIEWPORT = { width: 1920, height: 1080 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page before its scripts. Follows each JPEG picture by its object URL: made (the
// message is in), loaded by an image of the page, decoded where the page asks for it, taken by
// #screen, the frames after that, or revoked unseen; and times every animation frame.
function recordPictures() {
  const wall = () => performance.timeOrigin + performance.now();
  const byUrl = new Map();
  window.__pictures = [];
  window.__frames = [];
  let latestSwap = null;
  const pending = () => window.__pictures.filter((p) => p.shown === undefined && p.dropped === undefined).length;

  const createObjectURL = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    const url = createObjectURL(blob);
    if (blob && blob.type === "image/jpeg") {
      const record = { arrived: wall(), waiting: pending(), capture: null };
      blob.slice(0, 18).arrayBuffer().then((buf) => {
        const b = new Uint8Array(buf);
        const magic = [0xff, 0xfe, 0x00, 0x0e, 81, 79, 82, 84];
        if (b.length < 18 || magic.some((v, i) => b[i + 2] !== v)) return;
        let ms = 0;
        for (let i = 10; i < 18; i += 1) ms = ms * 256 + b[i];
        record.capture = ms;
      });
      byUrl.set(url, record);
      window.__pictures.push(record);
    }
    return url;
  };
  const revokeObjectURL = URL.revokeObjectURL.bind(URL);
  URL.revokeObjectURL = (url) => {
    const record = byUrl.get(url);
    if (record && record.swapped === undefined) record.dropped = wall();
    byUrl.delete(url);
    revokeObjectURL(url);
  };
  const stamp = (url, key) => {
    const record = byUrl.get(url);
    if (record && record[key] === undefined) record[key] = wall();
  };
  const NativeImage = window.Image;
  window.Image = function Image(...args) {
    const image = new NativeImage(...args);
    image.addEventListener("load", () => stamp(image.src, "loaded"));
    return image;
  };
  window.Image.prototype = NativeImage.prototype;
  const decode = HTMLImageElement.prototype.decode;
  HTMLImageElement.prototype.decode = function decodeStamped() {
    const url = this.src;
    stamp(url, "decodeStarted");
    return decode.call(this).then((value) => { stamp(url, "decoded"); return value; });
  };

  const frame = () => {
    window.__frames.push(wall());
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);

  document.addEventListener("DOMContentLoaded", () => {
    const screen = document.getElementById("screen");
    screen.addEventListener("load", () => stamp(screen.src, "screenLoaded"));
    new MutationObserver(() => {
      const record = byUrl.get(screen.src);
      if (!record || record.swapped !== undefined) return;
      record.swapped = wall();
      latestSwap = record;
      // The frame after the one whose paint shows the picture: that paint is over by then.
      requestAnimationFrame(() => requestAnimationFrame(() => {
        if (latestSwap === record) record.shown = wall();
        else record.dropped = wall();
      }));
    }).observe(screen, { attributes: true, attributeFilter: ["src"] });
  });
}

const median = (values) => percentile([...values].sort((a, b) => a - b), 50);
const round = (v, digits = 1) => (v === null ? null : Number(v.toFixed(digits)));

function summarise(pictures, frames, elapsed) {
  const shown = pictures.filter((p) => p.shown !== undefined);
  const latencies = shown.filter((p) => p.capture !== null).map((p) => p.shown - p.capture).sort((a, b) => a - b);
  const stage = (from, to) => round(median(pictures.filter((p) => p[from] !== undefined && p[to] !== undefined)
    .map((p) => p[to] - p[from])));
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  return {
    shownPerSecond: round(shown.length / elapsed, 2),
    shown: shown.length,
    arrived: pictures.length,
    droppedUnseen: pictures.filter((p) => p.dropped !== undefined).length,
    latencyMedianMs: round(percentile(latencies, 50)),
    latencyP95Ms: round(percentile(latencies, 95)),
    withoutComment: shown.length - latencies.length,
    stagesMedianMs: {
      arriveToLoad: stage("arrived", "loaded"),
      loadToDecodeStart: stage("loaded", "decodeStarted"),
      decode: stage("decodeStarted", "decoded"),
      loadToSwap: stage("loaded", "swapped"),
      swapToScreenLoad: stage("swapped", "screenLoaded"),
      swapToShown: stage("swapped", "shown"),
    },
    waitingAtArrival: {
      mean: round(pictures.reduce((a, p) => a + p.waiting, 0) / Math.max(1, pictures.length), 2),
      max: pictures.reduce((a, p) => Math.max(a, p.waiting), 0),
    },
    animationFramesPerSecond: round(frames.length / elapsed),
    framesLaterThan50MsPerSecond: round(gaps.filter((g) => g > 50).length / elapsed, 2),
    longestFrameMs: round(gaps.reduce((a, g) => Math.max(a, g), 0)),
  };
}

async function measure(binary, kind, browser, fps, seconds, warmup) {
  const xvfb = await startXvfb(VIEWPORT);
  const children = [xvfb.child];
  try {
    // A terminal over the whole display that prints a new line every 10 ms.
    children.push(startX(xvfb.display, "xterm", ["-bg", "black", "-fg", "white", "-geometry", "320x90+0+0",
      "-e", "sh", "-c", "while :; do date +%T.%N; sleep 0.01; done"]));
    const host = await startHost(binary, xvfb.display, { password: PASSWORD, fps });
    children.push(host.child);
    if (!(await webSocketEndpointExists(host.origin))) throw new Error("the host answers 404 on /ws: no WebSocket session yet");

    const { page, fill, close } = await openPage(kind, browser, VIEWPORT, recordPictures);
    try {
      await page.goto(host.origin + "/");
      await fill("#password", PASSWORD);
      await page.click("#loginButton");
      await page.waitForSelector("#screen:not(.hidden)", { timeout: 20000 });
      await sleep(warmup * 1000);
      await page.evaluate(() => { window.__pictures.length = 0; window.__frames.length = 0; });
      const start = Date.now();
      await sleep(seconds * 1000);
      // Pictures still on their way at the end are left out of the counts.
      const { pictures, frames } = await page.evaluate(() => ({
        pictures: window.__pictures.filter((p) => p.shown !== undefined || p.dropped !== undefined),
        frames: window.__frames.slice(),
      }));
      const elapsed = (Date.now() - start) / 1000;
      const pageSays = await page.evaluate(() => ["fpsInfo", "latencyInfo"].map((id) => document.getElementById(id).textContent));
      return { fps, ...summarise(pictures, frames, elapsed), pageSays };
    } finally {
      await close();
    }
  } finally {
    for (const child of children.reverse()) await child.stop();
  }
}

function line(label, r) {
  const s = r.stagesMedianMs;
  return `${label} --fps ${r.fps}: shown ${r.shownPerSecond}/s (${r.shown} of ${r.arrived} arrived, ${r.droppedUnseen} unseen); ` +
    `capture-to-shown median ${r.latencyMedianMs} ms, p95 ${r.latencyP95Ms} ms; stages (median ms) arrive→load ` +
    `${s.arriveToLoad}, load→decode ${s.loadToDecodeStart}, decode ${s.decode}, load→swap ${s.loadToSwap}, swap→#screen load ${s.swapToScreenLoad}, ` +
    `swap→shown ${s.swapToShown}; waiting at arrival mean ${r.waitingAtArrival.mean}, max ${r.waitingAtArrival.max}; ` +
    `${r.animationFramesPerSecond} animation frames/s, ${r.framesLaterThan50MsPerSecond}/s later than 50 ms, longest ` +
    `${r.longestFrameMs} ms (page shows ${r.pageSays.map((t) => JSON.stringify(t)).join(", ")})`;
}

async function main() {
  const hosts = (option("host", null) || findHostBinary() || "").split(",").filter(Boolean);
  if (hosts.length === 0) throw new Error("no built console host (build*/apps/pebbleton-windows/pebbleton-windows); pass --host PATH");
  const kinds = option("browser", "chromium").split(",");
  const rates = option("fps", "10,20").split(",").map(Number);
  const seconds = Number(option("seconds", "15"));
  const warmup = Number(option("warmup", "3"));
  const runs = Number(option("runs", "1"));
  const browsers = {};
  const results = [];
  const loadBefore = os.loadavg().map((l) => round(l, 2));
  try {
    for (const kind of kinds) browsers[kind] = await launch(kind);
    for (let run = 1; run <= runs; run += 1) {
      for (const fps of rates) {
        for (const kind of kinds) {
          for (const [index, binary] of hosts.entries()) {
            const result = { run, browser: kind, host: binary, ...(await measure(binary, kind, browsers[kind], fps, seconds, warmup)) };
            results.push(result);
            console.log(line(`run ${run}, ${kind}, host ${index + 1}`, result));
          }
        }
      }
    }
  } finally {
    for (const browser of Object.values(browsers)) await browser.close();
  }
  console.log(JSON.stringify({ hosts, seconds, load: { before: loadBefore, after: os.loadavg().map((l) => round(l, 2)) }, results }));
}

main().catch((error) => {
  console.error(`browser_jpeg_measure: ${error.message}`);
  process.exit(1);
});
