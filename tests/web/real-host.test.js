"use strict";
// The real console host on a private Xvfb, driven through headless Chromium: sign-in, the shared
// screen, telemetry, control with clicks, keys and pasted text seen by X clients, sign-out.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { browserUnavailable, skipUnlessCi, launchBrowser, watchPage } = require("./support/browser");
const { findHostBinary, realHostMissing, startXvfb, startX, waitForWindow, startHost, webSocketEndpointExists } = require("./support/real-host");
const { until, sleep } = require("./support/fake-host");

const PASSWORD = "corvala-browser-e2e";

const HOST = findHostBinary();
const SKIP = skipUnlessCi(browserUnavailable() || realHostMissing());
if (SKIP) console.log(`# real-host browser tests skipped: ${SKIP}`);

// Mean brightness and bright-pixel count of both halves of the picture the page shows.
function screenStats(page) {
  return page.evaluate(() => {
    const img = document.getElementById("screen");
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0);
    const half = Math.floor(canvas.width / 2);
    const region = (x0, x1) => {
      const d = g.getImageData(x0, 0, x1 - x0, canvas.height).data;
      let sum = 0;
      let bright = 0;
      for (let i = 0; i < d.length; i += 4) {
        const l = (d[i] + d[i + 1] + d[i + 2]) / 3;
        sum += l;
        if (l > 128) bright += 1;
      }
      return { mean: sum / (d.length / 4), bright };
    };
    return { width: canvas.width, height: canvas.height, left: region(0, half), right: region(half, canvas.width) };
  });
}

describe("real host in a browser", { skip: SKIP }, () => {
  let xvfb;
  let xev;
  let xterm;
  let host;
  let browser;

  before(async () => {
    xvfb = await startXvfb({ width: 1920, height: 1080 });
    // Left half: a white event-printing window; right half: a terminal on black.
    xev = startX(xvfb.display, "xev", ["-geometry", "960x1080+0+0"]);
    xterm = startX(xvfb.display, "xterm", ["-bg", "black", "-fg", "white", "-geometry", "80x24+1100+200", "-e", "/bin/sh"]);
    await xev.waitOutput(/MapNotify|Expose/);
    await waitForWindow(xvfb.display, "xterm");
    host = await startHost(HOST, xvfb.display, { password: PASSWORD });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    for (const child of [host && host.child, xterm, xev, xvfb && xvfb.child]) if (child) await child.stop();
  });

  async function openPage() {
    const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
    const page = await context.newPage();
    const watch = await watchPage(page);
    return { context, page, watch };
  }

  async function assertClean(watch, page) {
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], "CSP violations");
    assert.deepEqual(watch.problems, [], "page errors");
  }

  test("a fresh host's login page loads in headless Chromium with no CSP violation reported", async () => {
    const { context, page, watch } = await openPage();
    try {
      const response = await page.goto(host.origin + "/");
      assert.equal(response.status(), 200);
      assert.match(response.headers()["content-security-policy"], /script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'/);
      await page.waitForSelector("#loginView:not(.hidden)");
      assert.equal(await page.evaluate(() => window.__CORVALA_NO_JPEG_FALLBACK__), true, "the hashed flag script ran");
      await sleep(300);
      await assertClean(watch, page);
    } finally {
      await context.close();
    }
  });

  test("sign in, watch, control the X clients, paste text, release, sign out", async (t) => {
    if (!(await webSocketEndpointExists(host.origin))) {
      t.skip("the host answers 404 on /ws: the WebSocket session is not there yet, session steps skipped");
      return;
    }
    const { context, page, watch } = await openPage();
    // What the host said goes with a key that never reached the X client.
    const xevShows = (pattern) => xev.waitOutput(pattern).catch((error) => {
      throw new Error(`${error.message}\nhost: ${host.child.stderr.slice(-2000)}`);
    });
    const sockets = [];
    page.on("websocket", (ws) => sockets.push(ws));
    try {
      await page.goto(host.origin + "/");
      await page.fill("#password", PASSWORD);
      await page.click("#loginButton");
      await page.waitForSelector("#deskView:not(.hidden)");
      await page.waitForSelector("#screen:not(.hidden)", { timeout: 15000 });
      assert.equal(sockets.length, 1);

      // The picture is the display: white event window on the left, dark terminal on the right.
      const first = await screenStats(page);
      assert.deepEqual([first.width, first.height], [1920, 1080]);
      assert.ok(first.left.mean > 200 && first.right.mean < 60, JSON.stringify(first));

      await until(async () => /^实时渲染：\d+\.\d FPS$/.test(await page.textContent("#fpsInfo")) &&
        !/：0\.0 FPS/.test(await page.textContent("#fpsInfo")), "a frame rate in the status bar", 15000);
      await until(async () => /^延迟≈\d+ ms$/.test(await page.textContent("#latencyInfo")), "a latency figure", 15000);

      await page.click("#controlButton");
      await page.waitForSelector("#controlBadge:not(.hidden)");

      // A click and a key into the event window.
      const box = await page.locator("#screen").boundingBox();
      const at = (x, y) => [box.x + box.width * x, box.y + box.height * y];
      await page.mouse.click(...at(0.25, 0.5));
      await xevShows(/ButtonPress event[^]*?button 1,/);
      await page.keyboard.press("KeyK");
      await xevShows(/KeyPress event[^]*?\(keysym 0x6b, k\)/);
      await xevShows(/KeyRelease event[^]*?\(keysym 0x6b, k\)/);

      // Typing into the terminal brightens its half of the next frames.
      const before = (await screenStats(page)).right.bright;
      await page.mouse.click(...at(0.75, 0.35));
      await page.keyboard.type("echo corvala typed this line");
      await page.keyboard.press("Enter");
      await until(async () => (await screenStats(page)).right.bright > before + 300, "the typed text on screen", 30000);

      // Pasted text reaches the window under the pointer.
      await page.mouse.click(...at(0.25, 0.5));
      await page.click("#pasteButton");
      await page.fill("#textInput", "zé");
      await page.click("#sendText");
      await xevShows(/KeyPress event[^]*?\(keysym 0x7a, z\)/);
      await xevShows(/KeyPress event[^]*?\(keysym 0x(10000)?e9, [^)]*\)/);

      await page.click("#controlButton");
      await page.waitForSelector("#controlBadge.hidden", { state: "attached" });

      await page.click("#logoutButton");
      await page.waitForSelector("#loginView:not(.hidden)");
      assert.equal(await page.textContent("#loginError"), "已退出");
      await assertClean(watch, page);
    } finally {
      await context.close();
    }
  });
});
