#!/usr/bin/env node
"use strict";
// Key press to changed picture, end to end: the real console host shares a private 1920x1080 Xvfb
// on which a small X client of this script (bench/key_flip_client.c) flips a square at every key
// press while a band moves down the lower part of the screen at 60 Hz. Headless Chromium (or
// Firefox ESR, --browser firefox) signs in through the client page, takes control, and presses a key 30 times; each time the script waits
// until the page shows the square's new colour. For each frame rate it reports:
//   - key press to changed picture (median, p95), and the stages it can see:
//       input     page keydown -> the X client saw the key press (WebSocket, session, injection)
//       to frame  the flip drawn -> the frame request whose picture first shows it (capture, the
//                 wait for the newest frame, the request cycle); the request time is the host's
//                 FrameTimeComment
//       encode+send  that frame request -> the picture's bytes reached the page
//       decode+paint the bytes -> the animation frame after the one that painted the picture
//     and how often a request after the flip still showed the old square (capture lag);
//   - pictures per second shown and host CPU (% of one core, ms per picture) while pressing, its
//     peak resident memory, and a bare tjCompress2 of the same screen for comparison;
//   - sign-in click to first picture on a static and on a moving screen (fresh host each time).
//
//   node bench/key_to_picture_measure.js [--fps 10,20,60] [--presses 30] [--first-runs 3] [--host PATH]
//                                        [--browser chromium|firefox]
//
// Host, X client and browser run on one machine and read the same wall clock. A measurement, not
// a test: it never fails on a figure.
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { option, buildClient, cpuSeconds, CLK_TCK, launch, openPage } = require("./measure_support");
const support = path.join(__dirname, "..", "tests", "web", "support");
const { findHostBinary, startXvfb, startX, startHost } = require(path.join(support, "real-host"));

const PASSWORD = "corvala-measure-pass";
const QUALITY = 75;
const SQUARE = { x: 1600 + 80, y: 100 + 80 }; // centre of the square (key_flip_client.c)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(values, p) {
  const sorted = values.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const median = (values) => percentile(values, 50);
const round = (v, digits = 1) => (v === null ? null : Number(v.toFixed(digits)));

// CPU seconds of each thread of `pid`, summed by thread name.
function threadCpu(pid) {
  const byName = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim().replace(/\d+$/, "#");
      const fields = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8").split(")").pop().trim().split(/\s+/);
      byName[name] = (byName[name] || 0) + (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
    } catch { /* the thread ended meanwhile */ }
  }
  return byName;
}

function peakRssMiB(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmHWM:"));
  return line ? Number(line.split(/\s+/)[1]) / 1024 : null;
}

// Runs in the page before its scripts. Each picture put up in #screen is recorded at the next
// animation frame with its FrameTimeComment time, the time its bytes arrived (the client makes the
// object URL as soon as the binary message is in) and the colour at the square's centre.
function recordRenders(square) {
  window.__renders = [];
  window.__keys = [];
  window.__wakes = [];
  // Resolves with every render so far once one shown after `after` has the square `white`.
  window.__waitRender = (after, white, timeoutMs) => new Promise((resolve) => {
    const check = () => {
      if (window.__renders.some((r) => r.shown > after && r.white === white)) return resolve(window.__renders.slice());
      window.__wakes.push(check);
    };
    setTimeout(() => resolve(null), timeoutMs);
    check();
  });
  const wall = () => performance.timeOrigin + performance.now();
  addEventListener("keydown", () => window.__keys.push(wall()), true);
  const arrived = new Map();
  const createObjectURL = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    const url = createObjectURL(blob);
    if (blob && blob.type === "image/jpeg") {
      const at = wall();
      arrived.set(url, blob.slice(0, 18).arrayBuffer().then((buf) => {
        const b = new Uint8Array(buf);
        const magic = [0xff, 0xfe, 0x00, 0x0e, 81, 79, 82, 84];
        let ms = null;
        if (b.length >= 18 && magic.every((v, i) => b[i + 2] === v)) {
          ms = 0;
          for (let i = 10; i < 18; i += 1) ms = ms * 256 + b[i];
        }
        return { at, capture: ms };
      }));
    }
    return url;
  };
  const probe = document.createElement("canvas");
  probe.width = 1;
  probe.height = 1;
  const g = probe.getContext("2d", { willReadFrequently: true });
  document.addEventListener("DOMContentLoaded", () => {
    const screen = document.getElementById("screen");
    new MutationObserver(() => {
      const pending = arrived.get(screen.src);
      if (!pending) return;
      const url = screen.src;
      arrived.delete(url);
      // Stamped at the frame after the one that paints it: a browser that decodes a picture as it
      // paints it has done so by then. A picture replaced before that counts as never shown.
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const shown = wall();
        if (screen.src !== url) return;
        g.drawImage(screen, square.x, square.y, 1, 1, 0, 0, 1, 1);
        const white = g.getImageData(0, 0, 1, 1).data[0] > 128;
        pending.then((p) => {
          window.__renders.push({ shown, arrived: p.at, capture: p.capture, white });
          for (const wake of window.__wakes.splice(0)) wake();
        });
      }));
    }).observe(screen, { attributes: true, attributeFilter: ["src"] });
  });
}

const VIEWPORT = { width: 1920, height: 1080 };
const KIND = option("browser", "chromium");

async function signIn({ page, fill, waitFor }, origin) {
  await page.goto(origin + "/");
  await fill("#password", PASSWORD);
  const clicked = await page.evaluate(() => performance.timeOrigin + performance.now());
  await page.click("#loginButton");
  await waitFor(() => window.__renders.length > 0, 20000);
  const first = await page.evaluate(() => window.__renders[0].shown);
  return first - clicked;
}

async function withScreen(client, band, body) {
  const xvfb = await startXvfb({ width: 1920, height: 1080 });
  const children = [xvfb.child];
  try {
    const x = startX(xvfb.display, client, band ? ["--band"] : []);
    children.push(x);
    await x.waitOutput(/ready/);
    return await body(xvfb, x, children);
  } finally {
    for (const child of children.reverse()) await child.stop();
  }
}

async function firstPicture(binary, browser, client, band, fps) {
  return withScreen(client, band, async (xvfb, x, children) => {
    await sleep(300);
    const host = await startHost(binary, xvfb.display, { password: PASSWORD, fps });
    children.push(host.child);
    const opened = await openPage(KIND, browser, VIEWPORT, recordRenders, SQUARE);
    try {
      return await signIn(opened, host.origin);
    } finally {
      await opened.close();
    }
  });
}

async function keyToPicture(binary, browser, client, fps, presses) {
  return withScreen(client, true, async (xvfb, x, children) => {
    const host = await startHost(binary, xvfb.display, { password: PASSWORD, fps });
    children.push(host.child);
    const pid = host.child.proc.pid;
    const opened = await openPage(KIND, browser, VIEWPORT, recordRenders, SQUARE);
    const { page } = opened;
    try {
      await signIn(opened, host.origin);
      await page.click("#controlButton");
      await page.waitForSelector("#controlBadge:not(.hidden)");
      // The picture takes the keyboard focus; the click lands on the X client's window.
      const box = await opened.box("#screen");
      await page.mouse.click(box.x + box.width * 0.1, box.y + box.height * 0.1);
      await sleep(1000);

      const samples = [];
      let flipsSeen = 0;
      const cpuBefore = cpuSeconds(pid);
      const threadsBefore = threadCpu(pid);
      const started = Date.now();
      await page.evaluate(() => { window.__renders.length = 0; });
      for (let i = 0; i < presses; i += 1) {
        await sleep(200 + Math.random() * 200); // a different phase against the frame cycle each time
        await page.evaluate(() => { window.__keys.length = 0; });
        await page.keyboard.press("KeyF");
        const flip = (await x.waitOutput(new RegExp(`flip ${flipsSeen + 1} (\\d) ([\\d.]+) ([\\d.]+)`), 5000));
        flipsSeen += 1;
        const white = flip[1] === "1";
        const seen = Number(flip[2]);
        const drawn = Number(flip[3]);
        const keyAt = (await page.evaluate(() => window.__keys.slice()))[0];
        const renders = await page.evaluate(([after, w]) => window.__waitRender(after, w, 5000), [keyAt, white]);
        const render = renders && renders.find((r) => r.shown > keyAt && r.white === white);
        if (render) {
          // Pictures requested after the flip that still showed the old square.
          const stale = renders.filter((r) => r.capture !== null && r.capture > drawn && r.shown < render.shown &&
            r.white !== white).length;
          samples.push({
            total: render.shown - keyAt,
            input: seen - keyAt,
            toFrame: render.capture === null ? null : render.capture - drawn,
            encodeSend: render.capture === null ? null : render.arrived - render.capture,
            decodePaint: render.shown - render.arrived,
            stale,
          });
        }
        if (!render) samples.push({ total: null });
      }
      const elapsed = (Date.now() - started) / 1000;
      const cpu = cpuSeconds(pid) - cpuBefore;
      const threadsAfter = threadCpu(pid);
      const pictures = (await page.evaluate(() => window.__renders.length));
      const pick = (key) => samples.map((s) => s[key]).filter((v) => v !== null && v !== undefined);
      return {
        fps,
        presses,
        missed: samples.filter((s) => s.total === null).length,
        keyToPictureMedianMs: round(median(pick("total"))),
        keyToPictureP95Ms: round(percentile(pick("total"), 95)),
        stagesMedianMs: {
          input: round(median(pick("input")), 2),
          toFrame: round(median(pick("toFrame"))),
          encodeSend: round(median(pick("encodeSend"))),
          decodePaint: round(median(pick("decodePaint"))),
        },
        staleRequestsPerPress: round(pick("stale").reduce((a, b) => a + b, 0) / Math.max(1, pick("stale").length), 2),
        picturesPerSecond: round(pictures / elapsed, 2),
        hostCpuPercent: round((cpu / elapsed) * 100),
        hostCpuMsPerPicture: round((cpu * 1000) / Math.max(1, pictures), 2),
        peakRssMiB: round(peakRssMiB(pid)),
        // Host CPU per picture by thread name (threads that ended meanwhile are missing).
        threadCpuMsPerPicture: Object.fromEntries(Object.entries(threadsAfter)
          .map(([name, t]) => [name, round(((t - (threadsBefore[name] || 0)) * 1000) / Math.max(1, pictures), 2)])
          .filter(([, ms]) => ms > 0)),
      };
    } finally {
      await opened.close();
    }
  });
}

async function bareEncode(client) {
  return withScreen(client, true, async (xvfb) => {
    const out = execFileSync(client, ["--bare-encode", "40", String(QUALITY)],
      { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
    const match = out.match(/bare (\d+)x(\d+) ([\d.]+) ms (\d+) bytes/);
    return { ms: Number(match[3]), bytes: Number(match[4]) };
  });
}

async function main() {
  const binary = option("host", null) || findHostBinary();
  if (!binary) throw new Error("no built console host (build*/apps/pebbleton-windows/pebbleton-windows); pass --host PATH");
  const rates = option("fps", "10,20,60").split(",").map(Number);
  const presses = Number(option("presses", "30"));
  const firstRuns = Number(option("first-runs", "3"));
  const client = buildClient();
  const bare = await bareEncode(client);
  console.log(`bare tjCompress2 of the moving-band screen (1920x1080, quality ${QUALITY}, 4:2:0): ` +
    `${bare.ms} ms CPU, ${bare.bytes} bytes`);
  const browser = await launch(KIND);
  const results = { host: binary, browser: KIND, bareEncodeMs: bare.ms, load: os.loadavg().map((l) => round(l, 2)), rates: [], firstPicture: {} };
  try {
    for (const fps of rates) {
      const r = await keyToPicture(binary, browser, client, fps, presses);
      results.rates.push(r);
      console.log(`--fps ${fps}: key to changed picture median ${r.keyToPictureMedianMs} ms, p95 ${r.keyToPictureP95Ms} ms ` +
        `(${r.missed} missed); stages (median ms) input ${r.stagesMedianMs.input}, to frame ${r.stagesMedianMs.toFrame}, ` +
        `encode+send ${r.stagesMedianMs.encodeSend}, decode+paint ${r.stagesMedianMs.decodePaint}; ` +
        `${r.staleRequestsPerPress} stale pictures per press; ${r.picturesPerSecond} pictures/s; host CPU ` +
        `${r.hostCpuPercent}% of a core, ${r.hostCpuMsPerPicture} ms/picture (${round(r.hostCpuMsPerPicture / bare.ms, 2)}x bare); ` +
        `peak RSS ${r.peakRssMiB} MiB; CPU ms/picture by thread ${JSON.stringify(r.threadCpuMsPerPicture)}`);
    }
    for (const [name, band] of [["static", false], ["moving", true]]) {
      const times = [];
      for (let i = 0; i < firstRuns; i += 1) times.push(await firstPicture(binary, browser, client, band, 20));
      results.firstPicture[name] = times.map((t) => round(t));
      console.log(`sign-in click to first picture, ${name} screen (--fps 20): ${times.map((t) => round(t)).join(", ")} ms`);
    }
  } finally {
    await browser.close();
    fs.rmSync(path.dirname(client), { recursive: true, force: true });
  }
  results.loadAfter = os.loadavg().map((l) => round(l, 2));
  console.log(JSON.stringify(results));
}

main().catch((error) => {
  console.error(`key_to_picture_measure: ${error.message}`);
  process.exit(1);
});
