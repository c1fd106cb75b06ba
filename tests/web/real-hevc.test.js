"use strict";
// Real HEVC playback: the console host with its injected software encoder on a private Xvfb,
// played by headless Firefox ESR through the page served by the host. Two generations, the
// video_ready confirmations, the display's content in the video element, control, and a click
// that reaches an X client of the test.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { skipUnlessCi } = require("./support/browser");
const { firefoxUnavailable, launchFirefox, watchFirefoxPage, HEVC_TYPE } = require("./support/firefox");
const { findHostBinary, realHostMissing, startXvfb, startX, waitForWindow, startHost } = require("./support/real-host");
const { until } = require("./support/fake-host");

const PASSWORD = "corvala-firefox-hevc";
const WIDTH = 1280;
const HEIGHT = 720;

const HOST = findHostBinary();
const SKIP = skipUnlessCi(firefoxUnavailable() || realHostMissing());
if (SKIP) console.log(`# real HEVC tests skipped: ${SKIP}`);

// Runs in the page before its scripts: keeps the type and generation of every JSON message the
// page sends on its WebSocket.
function recordSent() {
  window.__sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const m = JSON.parse(data);
      window.__sent.push({ type: m.type, generation: m.generation, enabled: m.enabled, format: m.format });
    } catch {
      // not JSON
    }
    return send.call(this, data);
  };
}

// Mean brightness of the left and right halves of the current video frame; null while the
// element has no picture (no size yet, as between two media sources).
function videoHalves(page) {
  return page.evaluate(() => {
    const v = document.getElementById("videoScreen");
    if (!v.videoWidth || !v.videoHeight) return null;
    const canvas = document.createElement("canvas");
    canvas.width = v.videoWidth;
    canvas.height = v.videoHeight;
    const g = canvas.getContext("2d");
    g.drawImage(v, 0, 0);
    const half = Math.floor(canvas.width / 2);
    const mean = (x0, x1) => {
      const d = g.getImageData(x0, 0, x1 - x0, canvas.height).data;
      let sum = 0;
      for (let i = 0; i < d.length; i += 4) sum += (d[i] + d[i + 1] + d[i + 2]) / 3;
      return sum / (d.length / 4);
    };
    return { width: canvas.width, height: canvas.height, left: mean(0, half), right: mean(half, canvas.width) };
  });
}

describe("real HEVC playback in Firefox", { skip: SKIP }, () => {
  let xvfb;
  let xev;
  let xterm;
  let host;
  let browser;

  before(async () => {
    xvfb = await startXvfb({ width: WIDTH, height: HEIGHT });
    // Left half: a white event-printing window; right half: a terminal on black.
    xev = startX(xvfb.display, "xev", ["-geometry", `${WIDTH / 2}x${HEIGHT}+0+0`]);
    xterm = startX(xvfb.display, "xterm", ["-bg", "black", "-fg", "white", "-geometry", "60x20+760+100", "-e", "/bin/sh"]);
    await xev.waitOutput(/MapNotify|Expose/);
    await waitForWindow(xvfb.display, "xterm");
    host = await startHost(HOST, xvfb.display, { password: PASSWORD, env: { CORVALA_TEST_SOFTWARE_HEVC: "1" } });
    browser = await launchFirefox();
  });

  after(async () => {
    if (browser) await browser.close();
    for (const child of [host && host.child, xterm, xev, xvfb && xvfb.child]) if (child) await child.stop();
  });

  test("the page plays HEVC through generations, confirms it, shows the display and controls it", async () => {
    const page = await browser.newPage();
    const watch = await watchFirefoxPage(page);
    await page.evaluateOnNewDocument(recordSent);
    await page.setViewport({ width: 1400, height: 900 });
    await page.goto(host.origin + "/");
    assert.equal(await page.evaluate((t) => MediaSource.isTypeSupported(t), HEVC_TYPE), true, "Firefox plays HEVC here");

    await page.type("#password", PASSWORD);
    await page.click("#loginButton");
    const sent = () => page.evaluate(() => window.__sent.slice());
    await until(async () => (await sent()).some((m) => m.type === "stream" && m.format === "hevc-fmp4"), "HEVC to be chosen", 20000)
      .catch((error) => { throw new Error(`${error.message}; host: ${host.child.stderr.slice(-1500)}`); });
    const readyFor = async (generation) => (await sent()).some((m) => m.type === "video_ready" && m.generation === generation);
    await until(() => readyFor(1), "video_ready for generation 1", 30000);

    // A new stream selection starts a new encoder and the next generation.
    await page.select("#mediaSelect", "jpeg");
    await page.waitForSelector("#screen:not(.hidden)", { timeout: 20000 });
    await page.select("#mediaSelect", "auto");
    await until(() => readyFor(2), "video_ready for generation 2", 30000);
    await page.waitForSelector("#videoScreen:not(.hidden)");
    await page.waitForSelector("#emptyState.hidden");
    const resets = await page.evaluate(() => window.__qorDiagnosticSnapshot.rows
      .filter((r) => r.event === "media-generation-reset").map((r) => r.detail.generation));
    assert.deepEqual(resets, [1, 2]);
    // Renewals keep coming while frames render.
    const renewals = (await sent()).filter((m) => m.type === "video_ready" && m.generation === 2).length;
    await until(async () => (await sent()).filter((m) => m.type === "video_ready" && m.generation === 2).length >= renewals + 2,
      "video_ready renewals", 10000);

    const halves = await until(async () => {
      const h = await videoHalves(page);
      return h && h.left > 180 && h.right < 90 && h;
    }, "the white window left and the dark terminal right in the video", 15000);
    assert.equal(halves.width, WIDTH);
    assert.equal(halves.height, HEIGHT);
    assert.match(await page.$eval("#frameInfo", (e) => e.textContent), /^1280 × 720 · HEVC \/ fMP4 · \d+\.\d\d Mbps · 目标 \d+\.\d Mbps$/);

    await page.click("#controlButton");
    await page.waitForSelector("#controlBadge:not(.hidden)", { timeout: 10000 });
    const box = await (await page.$("#videoScreen")).boundingBox();
    const before = xev.stdout.length;
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
    await until(() => /ButtonPress event[\s\S]*button 1/.test(xev.stdout.slice(before)), "the click in the X client", 10000);

    const rows = await page.evaluate(() => window.__qorDiagnosticSnapshot.rows);
    assert.ok(rows.every((r) => r.detail.fallbackPolicy === "hevc-only"), "the host's flag script took effect");
    const failures = rows.filter((r) => /fallback|pipeline-failed|playback-timeout/.test(r.event)).map((r) => r.event);
    assert.deepEqual(failures, []);
    assert.deepEqual(watch.problems, []);
    assert.deepEqual(await watch.cspViolations(), []);
    await page.close();
  });
});
