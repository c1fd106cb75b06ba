"use strict";
// Opening the client against a fake host, and reading its page from the test.
const { launchBrowser, watchPage, browserSkip } = require("./browser");
const { startWebServer } = require("./web-server");
const { FakeHost, until, sleep, makeJpeg } = require("./fake-host");
const { installFakeMediaSource, claimHevcSupport } = require("./fake-media");

// Makes the browser report no HEVC decoding, whatever the build, so format choices are stable.
function denyHevc() {
  const original = MediaSource.isTypeSupported.bind(MediaSource);
  MediaSource.isTypeSupported = (type) => (/hvc1|hev1/i.test(String(type)) ? false : original(type));
  try {
    delete window.ManagedMediaSource;
  } catch {
    // not present
  }
}

// Opening a page costs Chromium about a second; the next fresh context and page are made while
// the current test runs.
class PagePool {
  constructor(browser) {
    this.browser = browser;
    this.next = null;
  }

  make() {
    const made = (async () => {
      const context = await this.browser.newContext({ viewport: { width: 1280, height: 800 } });
      return { context, page: await context.newPage() };
    })();
    made.catch(() => {});
    return made;
  }

  take() {
    const taken = this.next || this.make();
    this.next = this.make();
    return taken;
  }

  async close() {
    if (!this.next) return;
    try {
      await (await this.next).context.close();
    } catch {
      // the browser is going away anyway
    }
  }
}

// One browser, one static server and one test JPEG shared by the tests of a file. The server
// inserts the no-fallback flag script as the host does, unless `flagScript` is false.
async function startSuite({ flagScript = true } = {}) {
  const browser = await launchBrowser();
  const web = await startWebServer({ flagScript });
  const jpeg = await makeJpeg(browser);
  const pool = new PagePool(browser);
  return {
    browser,
    web,
    jpeg,
    pool,
    async close() {
      await pool.close();
      await browser.close();
      await web.close();
    },
  };
}

const MEDIA = { deny: denyHevc, fake: installFakeMediaSource, claim: claimHevcSupport };

// A fresh browser context (empty storage and cookies) with the client loaded against `host`.
// `media`: "deny" (no HEVC at all), "fake" (the scripted media source of fake-media.js) or
// "claim" (Chromium's own media source, claiming HEVC support it does not have).
// `clock`: true installs the page's fake clock, running with real time until pauseClock();
// "paused" has it stand from the page's first script on, so that no page timer fires however long
// the test's own steps take on a busy machine, until the test moves it (runFor).
async function openClient(suite, host, { query = "", clock = false, media = "deny" } = {}) {
  const { context, page } = await suite.pool.take();
  const watch = await watchPage(page);
  await page.addInitScript(MEDIA[media]);
  await host.attach(page);
  if (clock === "paused") await installPausedClock(page);
  else if (clock) await page.clock.install();
  await page.goto(suite.web.origin + "/" + query);
  const client = new Client(page, watch, context);
  return client;
}

// The page's clock, paused at the current time before anything runs on it: installed a minute
// back and paused at now, which leaves a minute for the two calls.
async function installPausedClock(page) {
  const now = Date.now();
  await page.clock.install({ time: now - 60000 });
  await page.clock.pauseAt(now);
}

// The fake clock: pause it (about 20 ms from now), then move it on by hand. The page's clock
// keeps running while the pause is requested, so a time already passed is tried again, further
// ahead each time: a busy machine can take longer than 20 ms for the two calls.
async function pauseClock(page) {
  for (let attempt = 0; ; attempt += 1) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + (20 << attempt));
      return;
    } catch (error) {
      if (attempt >= 7 || !/fast-forward to the past/.test(error.message)) throw error;
    }
  }
}

// A probe for until() that first moves a paused page clock on by `stepMs`: the page's timers then
// run only as far as the test's own steps move them, however slowly those go on a busy machine.
function advancing(page, probe, stepMs = 1) {
  return async () => {
    await page.clock.runFor(stepMs);
    return probe();
  };
}

class Client {
  constructor(page, watch, context) {
    this.page = page;
    this.watch = watch;
    this.context = context;
  }

  text(id) {
    return this.page.evaluate((id) => document.getElementById(id).textContent, id);
  }

  attr(id, name) {
    return this.page.evaluate(([id, name]) => document.getElementById(id).getAttribute(name), [id, name]);
  }

  // Shown: neither the class "hidden" nor the attribute on it or an ancestor.
  shown(id) {
    return this.page.evaluate((id) => {
      for (let el = document.getElementById(id); el; el = el.parentElement) {
        if (el.classList.contains("hidden") || el.hasAttribute("hidden")) return false;
      }
      return true;
    }, id);
  }

  async waitText(id, expected, timeoutMs) {
    let seen;
    try {
      await until(async () => (seen = await this.text(id)) === expected, `#${id} to read ${JSON.stringify(expected)}`, timeoutMs);
    } catch (error) {
      error.message += ` (it reads ${JSON.stringify(seen)})`;
      throw error;
    }
  }

  async waitShown(id, shown = true, timeoutMs) {
    await until(async () => (await this.shown(id)) === shown, `#${id} to be ${shown ? "shown" : "hidden"}`, timeoutMs);
  }

  async pauseClock() {
    await pauseClock(this.page);
  }

  async runFor(ms) {
    await this.page.clock.runFor(ms);
  }

  // Turns control on with the button, as a user does, once the button can be pressed.
  async takeControl() {
    await until(() => this.page.isEnabled("#controlButton"), "the control button");
    await this.page.click("#controlButton");
    await this.waitShown("controlBadge");
  }

  async signIn(password) {
    await this.page.fill("#password", password);
    await this.page.click("#loginButton");
  }

  // No uncaught error, console error, CSP violation or dialog so far.
  async assertClean() {
    const assert = require("node:assert/strict");
    assert.deepEqual(this.watch.problems, [], "page errors");
    assert.deepEqual(await this.watch.cspViolations(), [], "CSP violations");
    assert.deepEqual(this.watch.dialogs, [], "dialogs");
  }

  async close() {
    await this.context.close();
  }
}

module.exports = { startSuite, openClient, pauseClock, advancing, Client, FakeHost, until, sleep, browserSkip };
