#!/usr/bin/env node
"use strict";
// Measures the HEVC road end to end next to the JPEG road: the real console host with the test
// software encoder shares a private 1920x1080 Xvfb whose content changes all the time, headless
// Firefox ESR shows it through the client page, and for each run this reports the frames rendered
// per second, the latency from each frame's host time to its presentation (median and p95) and
// the bytes per second received on the WebSocket.
//
//   node bench/browser_hevc_measure.js [--runs hevc:30,hevc:60,jpeg:20] [--seconds 15] [--warmup 5] [--host PATH]
//
// The host needs a build with -DCORVALA_TEST_SOFTWARE_HEVC=ON; it is started with
// CORVALA_TEST_SOFTWARE_HEVC=1. A frame's host time is its media epoch plus its media time for
// HEVC, and its capture-time comment for JPEG; presentation is the page's own render event
// (diagnostics=1), which for HEVC carries the browser's expected display time. Host and browser
// run on one machine, so both read the same wall clock.
const path = require("node:path");
const { option, percentile } = require("./measure_support");
const support = path.join(__dirname, "..", "tests", "web", "support");
const { firefoxUnavailable, launchFirefox } = require(path.join(support, "firefox"));
const { findHostBinary, startXvfb, startX, startHost } = require(path.join(support, "real-host"));

const PASSWORD = "corvala-measure-pass";

// Runs in the page before its scripts: counts the bytes of every WebSocket message and keeps the
// page's render events.
function instrument() {
  window.__bytes = 0;
  window.__renders = [];
  const Native = window.WebSocket;
  function Counted(url, protocols) {
    const socket = protocols === undefined ? new Native(url) : new Native(url, protocols);
    socket.addEventListener("message", (e) => {
      window.__bytes += e.data instanceof ArrayBuffer ? e.data.byteLength : e.data.length;
    });
    return socket;
  }
  Counted.prototype = Native.prototype;
  for (const name of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) Counted[name] = Native[name];
  window.WebSocket = Counted;
  window.addEventListener("corvala:render", (e) => {
    const d = e.detail;
    window.__renders.push({ format: d.format, wall: d.wall, hostTime: d.mediaEpoch === null ? null : d.mediaEpoch + d.mediaTime * 1000 });
  });
}

async function measure(binary, browser, format, fps, seconds, warmup) {
  const xvfb = await startXvfb({ width: 1920, height: 1080 });
  const children = [xvfb.child];
  try {
    // A terminal over the whole display that prints a new line every 10 ms.
    children.push(startX(xvfb.display, "xterm", ["-bg", "black", "-fg", "white", "-geometry", "320x90+0+0",
      "-e", "sh", "-c", "while :; do date +%T.%N; sleep 0.01; done"]));
    const host = await startHost(binary, xvfb.display, { password: PASSWORD, fps, env: { CORVALA_TEST_SOFTWARE_HEVC: "1" } });
    children.push(host.child);
    const page = await browser.newPage();
    try {
      await page.setViewport({ width: 1920, height: 1080 });
      await page.evaluateOnNewDocument(instrument);
      await page.goto(`${host.origin}/?diagnostics=1&format=${format === "hevc" ? "auto" : "jpeg"}`);
      await page.type("#password", PASSWORD);
      await page.click("#loginButton");
      const wanted = format === "hevc" ? "hevc-fmp4" : "jpeg";
      await page.waitForFunction((f) => window.__renders.some((r) => r.format === f), { timeout: 30000 }, wanted)
        .catch(() => { throw new Error(`no ${wanted} frame rendered; host: ${host.child.stderr.slice(-1500)}`); });
      await new Promise((r) => setTimeout(r, warmup * 1000));
      await page.evaluate(() => { window.__renders.length = 0; window.__bytes = 0; });
      const start = Date.now();
      await new Promise((r) => setTimeout(r, seconds * 1000));
      const { renders, bytes } = await page.evaluate(() => ({ renders: window.__renders.slice(), bytes: window.__bytes }));
      const elapsed = (Date.now() - start) / 1000;
      const shown = renders.filter((r) => r.format === wanted);
      const latencies = shown.filter((r) => r.hostTime !== null).map((r) => Math.round(r.wall - r.hostTime)).sort((a, b) => a - b);
      const pageSays = await page.evaluate(() => ["fpsInfo", "latencyInfo", "frameInfo", "bufferInfo"].map((id) => document.getElementById(id).textContent));
      return {
        format: wanted,
        fps,
        renderedFps: Number((shown.length / elapsed).toFixed(2)),
        frames: shown.length,
        latencyMedianMs: percentile(latencies, 50),
        latencyP95Ms: percentile(latencies, 95),
        bytesPerSecond: Math.round(bytes / elapsed),
        pageSays,
      };
    } finally {
      await page.close();
    }
  } finally {
    for (const child of children.reverse()) await child.stop();
  }
}

async function main() {
  const unavailable = firefoxUnavailable();
  if (unavailable) throw new Error(unavailable);
  const binary = option("host", null) || findHostBinary();
  if (!binary) throw new Error("no built console host (build*/apps/pebbleton-windows/pebbleton-windows); pass --host PATH");
  const runs = option("runs", "hevc:30,hevc:60,jpeg:20").split(",").map((r) => {
    const [format, fps] = r.split(":");
    return { format, fps: Number(fps) };
  });
  const seconds = Number(option("seconds", "15"));
  const warmup = Number(option("warmup", "5"));
  const browser = await launchFirefox();
  const results = [];
  try {
    for (const run of runs) {
      const r = await measure(binary, browser, run.format, run.fps, seconds, warmup);
      results.push(r);
      console.log(`${r.format} at fps ${r.fps}: rendered ${r.renderedFps}/s over ${r.frames} frames; host-to-presentation ` +
        `latency median ${r.latencyMedianMs} ms, p95 ${r.latencyP95Ms} ms; ${(r.bytesPerSecond / 1024).toFixed(0)} KiB/s ` +
        `(page shows ${r.pageSays.map((t) => JSON.stringify(t)).join(", ")})`);
    }
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify({ host: binary, seconds, results }));
}

main().catch((error) => {
  console.error(`browser_hevc_measure: ${error.message}`);
  process.exit(1);
});
