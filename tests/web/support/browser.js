"use strict";
// Headless Chromium through playwright-core, always Debian's /usr/bin/chromium (never a
// downloaded browser). chromium.launch() gives every run a fresh temporary --user-data-dir.
const fs = require("node:fs");

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function loadPlaywright() {
  try {
    return require("playwright-core");
  } catch {
    return null;
  }
}

// Why browser tests cannot run here, or null when they can.
function browserUnavailable() {
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is missing (install Debian's chromium: scripts/setup)`;
  if (!loadPlaywright()) return "playwright-core is not installed (npm ci: scripts/setup)";
  return null;
}

// The `skip` option of a browser suite: the reason it cannot run here, or false. Under CI (the
// variable CI set, as CI runs do) a missing browser is a broken setup, so the suite fails instead
// of passing as skipped; developers without the browser still get the skip.
function skipUnlessCi(reason) {
  if (!reason) return false;
  const ci = process.env.CI;
  if (ci && ci !== "0" && ci.toLowerCase() !== "false") {
    throw new Error(`browser tests cannot run under CI: ${reason}`);
  }
  return reason;
}

function browserSkip() {
  return skipUnlessCi(browserUnavailable());
}

async function launchBrowser() {
  return loadPlaywright().chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Records what a page must never produce: uncaught errors, console errors and CSP violations.
// The violation listener is an init script (run by the browser before any page script, outside
// the page's policy) so it also sees violations of the page's first scripts.
async function watchPage(page) {
  const problems = [];
  const dialogs = [];
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("console", (msg) => {
    // The browser logs every non-2xx reply; refusals are part of the scripted conversations.
    if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource")) {
      problems.push(`console: ${msg.text()}`);
    }
  });
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return {
    problems,
    dialogs,
    async cspViolations() {
      return page.evaluate(() => window.__cspViolations.slice());
    },
  };
}

module.exports = { CHROMIUM, CHROMIUM_ARGS, browserUnavailable, browserSkip, skipUnlessCi, launchBrowser, watchPage };
