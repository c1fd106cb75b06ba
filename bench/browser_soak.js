#!/usr/bin/env node
"use strict";
// Soaks the real console host: a private 1920x1080 Xvfb whose content changes all the time,
// headless Chromium streaming JPEG frames through the client page at --fps, and the page reloaded
// (a new login check, a new WebSocket, a new capture start) every --reconnect seconds, the first
// half a period after start. Samples the host's resident memory, open descriptors and threads
// every --sample seconds (half way between two reloads) and prints the figures at start and end,
// so that growth over a long run shows.
//
//   node bench/browser_soak.js [--minutes 20] [--fps 20] [--reconnect 30] [--sample 60] [--host PATH]
//
// The first sample is taken once the first frames have been shown.
const fs = require("node:fs");
const path = require("node:path");
const { option } = require("./measure_support");
const support = path.join(__dirname, "..", "tests", "web", "support");
const { browserUnavailable, launchBrowser } = require(path.join(support, "browser"));
const { findHostBinary, startXvfb, startX, startHost } = require(path.join(support, "real-host"));

const PASSWORD = "corvala-soak-password";

// Resident memory (MiB), open descriptors and threads of a process, from /proc.
function reading(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (field) => Number((status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, "m")) || [0, 0])[1]);
  return {
    rssMiB: Number((kib("VmRSS") / 1024).toFixed(1)),
    descriptors: fs.readdirSync(`/proc/${pid}/fd`).length,
    threads: fs.readdirSync(`/proc/${pid}/task`).length,
  };
}

// Resident memory moves by a whole frame buffer (8 MiB at 1920x1080) from one moment to the next
// while frames are in flight, so each sample is five readings 100 ms apart: their median, and
// their largest as rssMaxMiB.
async function sample(pid) {
  const readings = [];
  for (let i = 0; i < 5; i += 1) {
    if (i > 0) await new Promise((r) => setTimeout(r, 100));
    readings.push(reading(pid));
  }
  const rss = readings.map((r) => r.rssMiB).sort((a, b) => a - b);
  const last = readings[readings.length - 1];
  return { rssMiB: rss[2], rssMaxMiB: rss[4], descriptors: last.descriptors, threads: last.threads };
}

// Frames shown by the page since the last call (each change of #screen's picture counts).
async function countShown(page) {
  return page.evaluate(() => {
    const n = window.__shown || 0;
    window.__shown = 0;
    return n;
  });
}

function countPictures() {
  window.__shown = 0;
  document.addEventListener("DOMContentLoaded", () => {
    const screen = document.getElementById("screen");
    new MutationObserver(() => { window.__shown += 1; }).observe(screen, { attributes: true, attributeFilter: ["src"] });
  });
}

// Loads the page and logs in when the page asks for the password; resolves once pictures show.
async function connect(page, origin) {
  await page.goto(origin + "/");
  await page.waitForSelector("#screen:not(.hidden), #password:visible", { timeout: 20000 });
  if (await page.isVisible("#password")) {
    await page.fill("#password", PASSWORD);
    await page.click("#loginButton");
  }
  await page.waitForSelector("#screen:not(.hidden)", { timeout: 20000 });
  await page.waitForFunction(() => window.__shown > 0, null, { timeout: 20000 });
}

async function main() {
  const unavailable = browserUnavailable();
  if (unavailable) throw new Error(unavailable);
  const binary = option("host", null) || findHostBinary();
  if (!binary) throw new Error("no built console host (build*/apps/pebbleton-windows/pebbleton-windows); pass --host PATH");
  const minutes = Number(option("minutes", "20"));
  const fps = Number(option("fps", "20"));
  const reconnectMs = Number(option("reconnect", "30")) * 1000;
  const sampleMs = Number(option("sample", "60")) * 1000;

  const xvfb = await startXvfb({ width: 1920, height: 1080 });
  const children = [xvfb.child];
  const browser = await launchBrowser();
  try {
    children.push(startX(xvfb.display, "xterm", ["-bg", "black", "-fg", "white", "-geometry", "320x90+0+0",
      "-e", "sh", "-c", "while :; do date +%T.%N; sleep 0.01; done"]));
    const host = await startHost(binary, xvfb.display, { password: PASSWORD, fps });
    children.push(host.child);
    const pid = host.child.proc.pid;

    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const page = await context.newPage();
    await page.addInitScript(countPictures);
    await connect(page, host.origin);

    const start = Date.now();
    const samples = [{ minute: 0, ...(await sample(pid)) }];
    console.log(`start: ${JSON.stringify(samples[0])}`);
    let nextReconnect = start + reconnectMs / 2;
    let nextSample = start + sampleMs;
    let reconnects = 0;
    let shown = 0;
    const end = start + minutes * 60000;
    while (Date.now() < end) {
      await page.waitForTimeout(Math.max(0, Math.min(nextReconnect, nextSample, end) - Date.now()));
      if (host.child.exited) throw new Error(`the host ended: ${JSON.stringify(host.child.exited)} ${host.child.stderr.slice(-2000)}`);
      const now = Date.now();
      if (now >= nextSample) {
        shown += await countShown(page);
        const s = { minute: Number(((now - start) / 60000).toFixed(1)), ...(await sample(pid)) };
        samples.push(s);
        console.log(`${JSON.stringify(s)} frames shown so far ${shown}`);
        nextSample += sampleMs;
      }
      if (now >= nextReconnect && now < end) {
        shown += await countShown(page);
        await connect(page, host.origin);
        reconnects += 1;
        nextReconnect += reconnectMs;
      }
    }
    shown += await countShown(page);
    const last = { minute: Number(((Date.now() - start) / 60000).toFixed(1)), ...(await sample(pid)) };
    samples.push(last);
    await context.close();
    console.log(`end: ${JSON.stringify(last)}`);
    console.log(JSON.stringify({ host: binary, fps, minutes, reconnects, framesShown: shown,
      start: samples[0], end: last, peakRssMiB: Math.max(...samples.map((s) => s.rssMiB)), samples }));
  } finally {
    await browser.close();
    for (const child of children.reverse()) await child.stop();
  }
}

main().catch((error) => {
  console.error(`browser_soak: ${error.message}`);
  process.exit(1);
});
