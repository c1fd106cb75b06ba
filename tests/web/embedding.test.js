"use strict";
// The client inside a same-origin gateway page, in headless Chromium. The host forbids every
// frame (X-Frame-Options DENY, frame-ancestors 'none'); a gateway that fronts it on one origin
// serves the client with headers of its own. Here the test plays that gateway through routing:
// it serves the parent page and passes the client's files on with frame-ancestors 'self',
// leaving the host's own responses as they are.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, pauseClock, advancing, FakeHost, until, sleep, browserSkip } = require("./support/harness");
const { watchPage } = require("./support/browser");


// The gateway page: legacy diagnostics controls, a fake peer connection and data channel whose
// statistics calls are counted, the framed client, a same-origin sibling frame and a frame of
// another origin.
function gatewayPage(foreignOrigin) {
  return `<!doctype html><html><head><meta charset="utf-8"></head><body>
<button id="btnDiag">diag</button><div id="diag" style="display: flex">log</div><button id="btnJournal">journal</button>
<iframe name="client" src="/?lang=zh" width="1200" height="700"></iframe>
<iframe name="sibling" src="/sibling.html"></iframe>
<iframe name="foreign" src="${foreignOrigin}/foreign.html"></iframe>
<script>
window.received = [];
addEventListener("message", (e) => { if (e.source === frames.client) received.push(e.data); });
class FakeChannel extends EventTarget {
  constructor() { super(); this.readyState = "open"; this.id = 1; this.bufferedAmount = 2048; this.label = "tunnel"; }
}
class FakePeer extends EventTarget {
  constructor() { super(); this.connectionState = "connected"; this.iceConnectionState = "connected"; this.statsCalls = 0; }
  async getStats() {
    this.statsCalls += 1;
    const n = this.statsCalls;
    if (this.held) await this.held;
    return new Map([["dc1", { id: "dc1", type: "data-channel", label: "tunnel", dataChannelIdentifier: 1, bytesSent: 100 * n, bytesReceived: 1000 * n }]]);
  }
}
window.__dc = { pc: new FakePeer(), dc: new FakeChannel() };
window.toClient = (msg) => frames.client.postMessage(msg, location.origin);
</script></body></html>`;
}

describe("embedding page", { skip: browserSkip() }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  // A gateway page with the client framed in it, against `host`.
  // `journal` false serves the journal module empty, as a deployment without it; `clock` installs
  // the pages' fake clock (running until paused).
  async function openGateway(host, { journal = true, clock = false } = {}) {
    const { context, page } = await suite.pool.take();
    const watch = await watchPage(page);
    // The gateway's WebSocket replacement marks the framed page.
    await page.addInitScript(() => {
      if (window.top !== window) window.__tunnelWsShim = true;
    });
    await host.attach(page);
    const foreignOrigin = suite.web.origin.replace("127.0.0.1", "localhost");
    const html = (body) => ({ status: 200, contentType: "text/html; charset=utf-8", body });
    await page.route(/\/gateway\.html$/, (route) => route.fulfill(html(gatewayPage(foreignOrigin))));
    await page.route(/\/(sibling|foreign)\.html$/, (route) => route.fulfill(html("<!doctype html><title>other</title>")));
    await page.route((url) => url.origin === suite.web.origin && url.pathname === "/", async (route) => {
      const reply = await route.fetch();
      const headers = { ...reply.headers() };
      assert.equal(headers["x-frame-options"], "DENY", "the host's own header");
      delete headers["x-frame-options"];
      headers["content-security-policy"] = headers["content-security-policy"].replace("frame-ancestors 'none'", "frame-ancestors 'self'");
      await route.fulfill({ response: reply, headers });
    });
    if (!journal) {
      await page.route(/\/diagnostic-log\.js$/, (route) => route.fulfill({ status: 200, contentType: "text/javascript; charset=utf-8", body: "" }));
    }
    if (clock) await page.clock.install();
    await page.goto(suite.web.origin + "/gateway.html");
    const client = page.frame({ name: "client" });
    await until(() => client.evaluate(() => Boolean(window.__CORVALA_CLIENT_BUILD__)).catch(() => false), "the framed client");
    return {
      context, page, watch, client,
      parent: (fn, arg) => page.evaluate(fn, arg),
      frame: (fn, arg) => page.frame({ name: "client" }).evaluate(fn, arg),
      async close() { await context.close(); },
    };
  }

  const text = (g, id) => g.frame((id) => document.getElementById(id).textContent, id);
  const events = (g) => g.frame(() => window.__qorDiagnosticSnapshot.rows.map((r) => r.event));
  const STATS = { path: "relay", connected: true, rttMs: 42, upBytes: 1024, downBytes: 2048, totalBytes: 3072 };

  async function clean(g) {
    assert.deepEqual(g.watch.problems, [], "page errors");
    assert.deepEqual(await g.frame(() => window.__cspViolations.slice()), [], "CSP violations in the client");
  }

  test("figures the parent sends while a poll of its statistics is pending are not replaced by the poll's", async () => {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const g = await openGateway(host, { clock: true });
    try {
      await until(async () => /^本次 DC ↑/.test(await text(g, "trafficInfo")), "polled figures");
      const calls = await g.parent(() => {
        window.__dc.pc.held = new Promise((resolve) => { window.releaseStats = resolve; });
        return window.__dc.pc.statsCalls;
      });
      await until(() => g.parent((n) => window.__dc.pc.statsCalls > n, calls), "a poll waiting for the statistics");
      // The page's clock stands from here: no later poll comes, however slow the steps below are.
      await pauseClock(g.page);
      await g.parent((m) => window.toClient(m), { k: "corvala-transport-stats", stats: STATS });
      await until(async () => (await text(g, "transportInfo")) === "DataChannel · TURN 转发 · RTT 42 ms", "the parent's figures");
      await g.parent(() => { window.__dc.pc.held = null; window.releaseStats(); });
      await sleep(300);
      assert.equal(await text(g, "transportInfo"), "DataChannel · TURN 转发 · RTT 42 ms", "the older poll's answer was dropped");
      assert.equal(await text(g, "trafficInfo"), "本次 DC ↑1.0 KiB ↓2.0 KiB · 合计 3.0 KiB");
      await clean(g);
    } finally {
      await g.close();
    }
  });

  test("messages count only from the parent window of the page's own origin; stats are validated", async () => {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const g = await openGateway(host);
    try {
      await until(async () => (await text(g, "transportInfo")).startsWith("DataChannel"), "the DataChannel transport line");
      const statsMessage = (stats) => ({ k: "corvala-transport-stats", stats });
      // The legacy poll fills the figures from the parent's statistics until a message arrives.
      await until(async () => /^本次 DC ↑/.test(await text(g, "trafficInfo")), "polled figures");
      await until(() => g.parent(() => window.__dc.pc.statsCalls >= 2), "the poll to run again");

      await g.page.frame({ name: "sibling" }).evaluate((m) => parent.frames.client.postMessage(m, location.origin),
        statsMessage({ ...STATS, rttMs: 7 }));
      await g.page.frame({ name: "foreign" }).evaluate((m) => parent.frames.client.postMessage(m, "*"), statsMessage({ ...STATS, rttMs: 8 }));
      const invalid = [{ ...STATS, totalBytes: -1 }, { ...STATS, upBytes: 1.5 }, { ...STATS, path: "lan" }, null];
      for (const stats of invalid) await g.parent((m) => window.toClient(m), statsMessage(stats));
      await sleep(300);
      assert.ok(!/RTT (7|8|42) ms/.test(await text(g, "transportInfo")), "ignored messages leave the record");

      const firstSent = Date.now();
      await g.parent((m) => window.toClient(m), statsMessage(STATS));
      await until(async () => (await text(g, "transportInfo")) === "DataChannel · TURN 转发 · RTT 42 ms", "the parent's figures");
      assert.equal(await text(g, "trafficInfo"), "本次 DC ↑1.0 KiB ↓2.0 KiB · 合计 3.0 KiB");
      // The poll holds off for 2500 ms after each accepted message: looked at 1500 ms after the
      // message left. A busy machine may take so long to get there that the hold-off could have
      // ended; then another message (with other figures, to see it taken) is sent and looked at.
      let sent = firstSent;
      let calls;
      for (let attempt = 1; ; attempt += 1) {
        calls = await g.parent(() => window.__dc.pc.statsCalls);
        await sleep(Math.max(0, sent + 1500 - Date.now()));
        const after = await g.parent(() => window.__dc.pc.statsCalls);
        if (Date.now() - sent <= 2000) {
          assert.equal(after, calls, "no poll within 2500 ms of the message");
          break;
        }
        assert.ok(attempt < 5, "the hold-off was never looked at in time");
        const rttMs = 42 + attempt;
        sent = Date.now();
        await g.parent((m) => window.toClient(m), statsMessage({ ...STATS, rttMs }));
        await until(async () => (await text(g, "transportInfo")) === `DataChannel · TURN 转发 · RTT ${rttMs} ms`, "the new figures");
      }
      await until(() => g.parent((n) => window.__dc.pc.statsCalls > n, calls), "the poll after the hold-off");

      // The rows the client journals reach the parent; the client asked for the parent's history once.
      const received = await g.parent(() => window.received);
      assert.deepEqual(received.filter((m) => m.k === "corvala-diagnostic-request"), [{ k: "corvala-diagnostic-request" }]);
      const mirrored = received.filter((m) => m.k === "corvala-app-diagnostic").map((m) => m.row.event);
      assert.ok(mirrored.includes("diagnostic-start") && mirrored.includes("legacy-pc-state") && mirrored.includes("dc-open"));
      const row = received.find((m) => m.k === "corvala-app-diagnostic" && m.row.event === "dc-open").row;
      assert.equal(row.detail.bufferedAmount, 2048);
      assert.equal(row.detail.dcState, "open");
      // The legacy gateway's own controls are hidden while the client runs.
      assert.deepEqual(await g.parent(() => ["btnDiag", "diag", "btnJournal"].map((id) => document.getElementById(id).style.display)),
        ["none", "none", "none"]);
      assert.equal(await g.frame(() => document.getElementById("deskView").dataset.tunnel), "true");
      await clean(g);
    } finally {
      await g.close();
    }
  });

  test("a history of 500 rows imports the last 400 and raises the transport counters; parent rows are imported", async () => {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const g = await openGateway(host);
    try {
      await g.parent(() => {
        const rows = Array.from({ length: 500 }, (_, i) => ({ id: "gw-" + i, wall: 1000 + i, source: "gateway",
          category: "transport", event: "dc-close", level: "error", title: "closed " + i, detail: { code: 1006 } }));
        window.toClient({ k: "corvala-diagnostic-history", snapshot: { rows, counters: { dcClose: 450, dcOpen: 1, videoReset: 99 } } });
        window.toClient({ k: "corvala-diagnostic-event", row: { id: "gw-live", wall: Date.now(), source: "gateway",
          category: "transport", event: "reconnect-attempt", level: "warn", title: "again", detail: { attempt: 2, sdp: "v=0" } } });
        window.toClient({ k: "corvala-diagnostic-event", row: { id: "gw-bad", wall: Date.now(), category: "Transport", event: "x" } });
      });
      const snapshot = await until(() => g.frame(() => {
        const s = window.__qorDiagnosticSnapshot;
        return s.rows.some((r) => r.id === "gw-live") && s;
      }), "the imported rows");
      const imported = snapshot.rows.filter((r) => r.id.startsWith("gw-") && r.event === "dc-close").map((r) => r.id);
      // The store holds 400 rows, so the live row and the page's own rows pushed the oldest out.
      assert.ok(imported.length > 390);
      assert.ok(imported.every((id) => Number(id.slice(3)) >= 100), "none of the first 100");
      assert.equal(imported.at(-1), "gw-499");
      // 400 imported rows counted 400 closes; the parent's higher count then wins (500 would have stayed).
      assert.equal(snapshot.counters.dcClose, 450);
      assert.equal(snapshot.counters.videoReset, 0);
      assert.equal(snapshot.counters.reconnectAttempts, 1);
      assert.deepEqual(snapshot.rows.find((r) => r.id === "gw-live").detail, { attempt: 2 });
      assert.ok(!snapshot.rows.some((r) => r.id === "gw-bad"));
      await clean(g);
    } finally {
      await g.close();
    }
  });

  test("tunnel-down: codes below 4000 offer recovery, which a reload of the frame keeps; 4000 and above stop control", async () => {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const g = await openGateway(host, { clock: true });
    try {
      const conn = await host.nextConnection(1);
      await until(() => g.frame(() => !document.getElementById("screen").classList.contains("hidden")), "a picture");
      await g.page.frame({ name: "client" }).click("#controlButton");
      await until(async () => (await text(g, "controlButton")) === "停止控制", "control");
      // The recovery lasts 15 s of the pages' time: that stands from here on and moves only in the
      // test's small steps, however long the reload takes on a busy machine.
      await pauseClock(g.page);
      const step = (probe) => advancing(g.page, probe);
      await g.parent(() => window.toClient({ k: "tunnel-down", reason: "ice-failed" }));
      await until(step(async () => (await text(g, "controlButton")) === "取消重连恢复"), "the recovery offer");
      const notice = (await g.frame(() => window.__qorDiagnosticSnapshot.rows)).find((r) => r.event === "tunnel-notification");
      assert.equal(notice.detail.code, 1006);
      assert.equal(notice.detail.reason, "ice-failed");

      // The gateway reloads the framed client within the recovery time: control comes back by itself.
      await g.parent(() => { window.received = []; frames.client.location.reload(); });
      await until(step(() => host.connections.length >= 2), "the reloaded page's connection");
      const next = host.connections[1];
      await until(step(() => next.messages("control").some((m) => m.enabled === true)), "the enable after the reload");
      const client = () => g.page.frame({ name: "client" });
      await until(step(async () => (await client().evaluate(() => document.getElementById("controlButton").textContent)) === "停止控制"),
        "control after the reload");
      assert.equal(conn.messages("control").filter((m) => m.enabled).length, 1, "the first page asked once");
      assert.deepEqual(await g.parent(() => ["btnDiag", "diag"].map((id) => document.getElementById(id).style.display)),
        ["none", "none"], "hidden again by the reloaded page");

      await g.parent(() => window.toClient({ k: "tunnel-down", reason: "replaced", code: 4001 }));
      await until(step(async () => (await client().evaluate(() => document.getElementById("controlButton").title)) === "控制停止原因: viewer-replaced"),
        "the stop");
      assert.equal(await client().evaluate(() => document.getElementById("controlButton").textContent), "开始控制");
      assert.deepEqual(g.watch.problems, []);
    } finally {
      await g.close();
    }
  });

  test("without the journal module, the parent's figures and a replacing tunnel-down still reach the client", async () => {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const g = await openGateway(host, { journal: false });
    try {
      assert.equal(await g.frame(() => typeof window.QorDiagnosticLog), "undefined");
      await host.nextConnection(1);
      await until(() => g.frame(() => !document.getElementById("screen").classList.contains("hidden")), "a picture");
      await g.page.frame({ name: "client" }).click("#controlButton");
      await until(async () => (await text(g, "controlButton")) === "停止控制", "control");
      await g.parent((m) => window.toClient(m), { k: "corvala-transport-stats", stats: STATS });
      await until(async () => (await text(g, "transportInfo")) === "DataChannel · TURN 转发 · RTT 42 ms", "the parent's figures");
      await g.parent(() => window.toClient({ k: "tunnel-down", reason: "replaced", code: 4001 }));
      await until(async () => (await g.frame(() => document.getElementById("controlButton").title)) === "控制停止原因: viewer-replaced",
        "the stop");
      assert.equal(await text(g, "controlButton"), "开始控制");
      await clean(g);
    } finally {
      await g.close();
    }
  });

  test("a top-level page sends no message and runs no poll, even with a transport object and the tunnel mark", async () => {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const { context, page } = await suite.pool.take();
    try {
      const watch = await watchPage(page);
      await page.addInitScript(() => {
        window.posted = [];
        const post = window.postMessage.bind(window);
        window.postMessage = (message, ...rest) => { window.posted.push(message); return post(message, ...rest); };
        window.statsCalls = 0;
        window.__dc = { pc: { connectionState: "connected", getStats: async () => { window.statsCalls += 1; return new Map(); } } };
        window.__tunnelWsShim = true;
      });
      await host.attach(page);
      await page.clock.install();
      await page.goto(suite.web.origin + "/");
      await until(() => page.evaluate(() => !document.getElementById("screen").classList.contains("hidden")), "a picture");
      // The page's clock stands, then runs 2.5 s at once: a poll or message would come in that time.
      await pauseClock(page);
      await page.clock.runFor(2500);
      assert.deepEqual(await page.evaluate(() => window.posted), []);
      assert.equal(await page.evaluate(() => window.statsCalls), 0);
      const rows = await page.evaluate(() => window.__qorDiagnosticSnapshot.rows.map((r) => r.event));
      assert.ok(!rows.some((e) => e.startsWith("legacy-") || e === "dc-open"), "no watch of a parent");
      assert.deepEqual(watch.problems, []);
    } finally {
      await context.close();
    }
  });
});
