#!/usr/bin/env node
"use strict";
// Measures the JPEG road end to end: the real console host shares a private 1920x1080 Xvfb whose
// content changes all the time, headless Chromium shows it through the client page, and for each
// frame rate this reports the frames rendered per second and the latency from each frame's
// capture-time comment (host wall clock) to its rendering in the page (median and p95).
//
//   node bench/browser_jpeg_measure.js [--fps 10,20] [--seconds 15] [--warmup 3] [--host PATH]
//
// Host and browser run on one machine, so both read the same wall clock.
const path = require("node:path");
const { option, percentile } = require("./measure_support");
const support = path.join(__dirname, "..", "tests", "web", "support");
const { browserUnavailable, launchBrowser } = require(path.join(support, "browser"));
const { findHostBinary, startXvfb, startX, startHost, webSocketEndpointExists } = require(path.join(support, "real-host"));

const PASSWORD = "corvala-measure-pass";

// Runs in the page before its scripts: remembers each JPEG blob's capture time as its object URL
// is made, and stamps every picture change of #screen at the next animation frame.
function recordRenders() {
  window.__renders = [];
  const captured = new Map();
  const createObjectURL = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    const url = createObjectURL(blob);
    if (blob && blob.type === "image/jpeg") {
      captured.set(url, blob.slice(0, 18).arrayBuffer().then((buf) => {
        const b = new Uint8Array(buf);
        const magic = [0xff, 0xfe, 0x00, 0x0e, 81, 79, 82, 84];
        if (b.length < 18 || magic.some((v, i) => b[i + 2] !== v)) return null;
        let ms = 0;
        for (let i = 10; i < 18; i += 1) ms = ms * 256 + b[i];
        return ms;
      }));
    }
    return url;
  };
  document.addEventListener("DOMContentLoaded", () => {
    const screen = document.getElementById("screen");
    new MutationObserver(() => {
      const pending = captured.get(screen.src);
      if (!pending) return;
      captured.delete(screen.src);
      requestAnimationFrame(() => {
        const shown = Date.now();
        pending.then((capture) => window.__renders.push({ shown, capture }));
      });
    }).observe(screen, { attributes: true, attributeFilter: ["src"] });
  });
}

async function measure(binary, browser, fps, seconds, warmup) {
  const xvfb = await startXvfb({ width: 1920, height: 1080 });
  const children = [xvfb.child];
  try {
    // A terminal over the whole display that prints a new line every 10 ms.
    children.push(startX(xvfb.display, "xterm", ["-bg", "black", "-fg", "white", "-geometry", "320x90+0+0",
      "-e", "sh", "-c", "while :; do date +%T.%N; sleep 0.01; done"]));
    const host = await startHost(binary, xvfb.display, { password: PASSWORD, fps });
    children.push(host.child);
    if (!(await webSocketEndpointExists(host.origin))) throw new Error("the host answers 404 on /ws: no WebSocket session yet");

    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    try {
      const page = await context.newPage();
      await page.addInitScript(recordRenders);
      await page.goto(host.origin + "/");
      await page.fill("#password", PASSWORD);
      await page.click("#loginButton");
      await page.waitForSelector("#screen:not(.hidden)", { timeout: 20000 });
      await page.waitForTimeout(warmup * 1000);
      const start = Date.now();
      await page.evaluate(() => { window.__renders.length = 0; });
      await page.waitForTimeout(seconds * 1000);
      const renders = await page.evaluate(() => window.__renders.slice());
      const elapsed = (Date.now() - start) / 1000;
      const shownByPage = { rate: await page.textContent("#fpsInfo"), latency: await page.textContent("#latencyInfo") };
      const latencies = renders.filter((r) => r.capture !== null).map((r) => r.shown - r.capture).sort((a, b) => a - b);
      return {
        fps,
        renderedFps: Number((renders.length / elapsed).toFixed(2)),
        frames: renders.length,
        latencyMedianMs: percentile(latencies, 50),
        latencyP95Ms: percentile(latencies, 95),
        withoutComment: renders.length - latencies.length,
        shownByPage,
      };
    } finally {
      await context.close();
    }
  } finally {
    for (const child of children.reverse()) await child.stop();
  }
}

async function main() {
  const unavailable = browserUnavailable();
  if (unavailable) throw new Error(unavailable);
  const binary = option("host", null) || findHostBinary();
  if (!binary) throw new Error("no built console host (build*/apps/pebbleton-windows/pebbleton-windows); pass --host PATH");
  const rates = option("fps", "10,20").split(",").map(Number);
  const seconds = Number(option("seconds", "15"));
  const warmup = Number(option("warmup", "3"));
  const browser = await launchBrowser();
  const results = [];
  try {
    for (const fps of rates) {
      const result = await measure(binary, browser, fps, seconds, warmup);
      results.push(result);
      console.log(`fps ${fps}: rendered ${result.renderedFps}/s over ${result.frames} frames; ` +
        `capture-to-render latency median ${result.latencyMedianMs} ms, p95 ${result.latencyP95Ms} ms ` +
        `(page shows "${result.shownByPage.rate}", "${result.shownByPage.latency}")`);
    }
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify({ host: binary, seconds, results }));
}

main().catch((error) => {
  console.error(`browser_jpeg_measure: ${error.message}`);
  process.exit(1);
});
