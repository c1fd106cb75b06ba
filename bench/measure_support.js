"use strict";
// What the measurement scripts share: their command-line options, percentiles, the key-flip X
// client, a process's CPU time, and a page in headless Chromium or Firefox ESR.
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const CLK_TCK = 100;
const support = path.join(__dirname, "..", "tests", "web", "support");

// The value that follows --name on the command line, or the fallback.
function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

// The p-th percentile of an ascending array (nearest rank), or null when empty.
function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Builds bench/key_flip_client.c into a temporary folder; returns the binary's path.
function buildClient() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "key-flip-"));
  const binary = path.join(dir, "key_flip_client");
  execFileSync("cc", ["-O2", "-o", binary, path.join(__dirname, "key_flip_client.c"), "-lX11", "-lturbojpeg"]);
  return binary;
}

// User plus system CPU seconds of process `pid` so far.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(")").pop().trim().split(/\s+/);
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

// Headless "chromium" (playwright-core) or "firefox" (Firefox ESR through puppeteer-core).
async function launch(kind) {
  const { browserUnavailable, launchBrowser } = require(path.join(support, "browser"));
  const { firefoxUnavailable, launchFirefox } = require(path.join(support, "firefox"));
  if (kind !== "chromium" && kind !== "firefox") throw new Error(`--browser ${kind}: chromium or firefox`);
  const unavailable = kind === "firefox" ? firefoxUnavailable() : browserUnavailable();
  if (unavailable) throw new Error(unavailable);
  return kind === "firefox" ? launchFirefox() : launchBrowser();
}

// A page of `browser` (made by launch(kind)) with `init(arg)` run before the page's scripts, and
// the few calls in which the two drivers differ.
async function openPage(kind, browser, viewport, init, arg) {
  if (kind === "firefox") {
    const page = await browser.newPage();
    await page.setViewport(viewport);
    await page.evaluateOnNewDocument(init, arg);
    return {
      page,
      fill: (selector, text) => page.type(selector, text),
      waitFor: (fn, timeout) => page.waitForFunction(fn, { timeout }),
      box: async (selector) => (await page.$(selector)).boundingBox(),
      close: () => page.close(),
    };
  }
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.addInitScript(init, arg);
  return {
    page,
    fill: (selector, text) => page.fill(selector, text),
    waitFor: (fn, timeout) => page.waitForFunction(fn, null, { timeout }),
    box: (selector) => page.locator(selector).boundingBox(),
    close: () => context.close(),
  };
}

module.exports = { option, percentile, buildClient, cpuSeconds, CLK_TCK, launch, openPage };
