"use strict";
// Headless Firefox ESR (Debian's /usr/bin/firefox-esr) through puppeteer-core over WebDriver BiDi.
// Firefox here plays HEVC through Media Source Extensions, which Chromium cannot; every launch
// gets a fresh profile in a temporary folder, removed when the browser closes.
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const FIREFOX = "/usr/bin/firefox-esr";
const HEVC_TYPE = 'video/mp4; codecs="hvc1.1.6.L93.90"';

function loadPuppeteer() {
  try {
    return require("puppeteer-core");
  } catch {
    return null;
  }
}

function firefoxUnavailable() {
  if (!fs.existsSync(FIREFOX)) return `${FIREFOX} is missing (install Debian's firefox-esr: scripts/setup)`;
  if (!loadPuppeteer()) return "puppeteer-core is not installed (npm ci: scripts/setup)";
  return null;
}

async function launchFirefox() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "corvala-firefox-"));
  const browser = await loadPuppeteer().launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: FIREFOX,
    headless: true,
    userDataDir: profile,
    extraPrefsFirefox: {
      // Muted video plays without a gesture; nothing is fetched in the background.
      "media.autoplay.default": 0,
      "app.update.enabled": false,
      "browser.shell.checkDefaultBrowser": false,
    },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  };
  return browser;
}

// Records what a page must never produce: uncaught errors, console errors and CSP violations.
// The violation listener runs before the page's own scripts.
async function watchFirefoxPage(page) {
  const problems = [];
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  await page.evaluateOnNewDocument(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return {
    problems,
    cspViolations: () => page.evaluate(() => window.__cspViolations.slice()),
  };
}

module.exports = { FIREFOX, HEVC_TYPE, firefoxUnavailable, launchFirefox, watchFirefoxPage };
