"use strict";
// The diagnostic drawer in headless Chromium: the export right after load, the attention mark of
// an error row, the filters, clearing, and host texts shown as text.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { startSuite, openClient, FakeHost, until, browserSkip } = require("./support/harness");

describe("diagnostic drawer", { skip: browserSkip() }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  const drawerButton = (client, name) => client.page.locator(".qor-log-head button", { hasText: name });

  async function exportJson(client) {
    const [download] = await Promise.all([client.page.waitForEvent("download"), drawerButton(client, "导出 JSON").click()]);
    assert.match(download.suggestedFilename(), /^corvala-diagnostics-\d+\.json$/);
    return JSON.parse(fs.readFileSync(await download.path(), "utf8"));
  }

  test("an export before the session probe has answered holds one row and nine zero counters", async () => {
    const host = new FakeHost();
    let answer;
    host.sessionReplies.push({ hold: new Promise((r) => { answer = r; }), status: 401, body: { error: "请先登录" } });
    // The probe gives up after 8 s of the page's time: it stands, whatever opening takes.
    const client = await openClient(suite, host, { clock: "paused" });
    try {
      // The desk (and the drawer's button) is not shown yet; the page global holds the same snapshot.
      await client.page.waitForFunction(() => window.__qorDiagnosticSnapshot !== undefined);
      const snapshot = await client.page.evaluate(() => window.__qorDiagnosticSnapshot);
      assert.equal(snapshot.version, 1);
      assert.equal(snapshot.clientBuild, "corvala-diagnostic-log-v11");
      assert.equal(snapshot.scope, "current page; bounded logs; no SDP/cookie/input payload");
      assert.deepEqual(Object.values(snapshot.counters), [0, 0, 0, 0, 0, 0, 0, 0, 0]);
      assert.deepEqual(snapshot.rows.map((r) => r.event), ["diagnostic-start"]);
      assert.equal(snapshot.rows[0].detail.fallbackPolicy, "hevc-only", "the page's flag script ran");
      answer();
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("an error row marks the button for good; filters pick rows; host texts stay text", async () => {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const client = await openClient(suite, host, { clock: true });
    try {
      const conn = await host.nextConnection(1);
      await client.waitShown("screen");
      await client.page.click("#controlButton");
      await client.waitShown("controlBadge");
      // A host error whose text looks like markup: it reaches a row's title and must stay text.
      conn.send({ type: "error", message: "<img src=x id=injected>" });
      await conn.close();
      await client.waitShown("controlBadge", false);
      await client.waitText("diagnosticButton", "诊断 · 有异常");
      assert.equal(await client.page.$eval("#diagnosticButton", (b) => b.classList.contains("qor-log-attention")), true);

      await client.page.click("#diagnosticButton");
      const titles = () => client.page.$$eval(".qor-log-row b", (rows) => rows.map((r) => r.textContent));
      await until(async () => (await titles()).some((t) => t.endsWith("控制已停止：<img src=x id=injected>")), "the stop row");
      assert.equal(await client.page.$("#injected"), null);
      assert.match(await client.text("qorLogSummary"), /停控 1（界面最近60条；导出完整400条；清空行不清计数）$/);

      // Health samples count as rows but only "all" shows them. One is taken every 5 s of the page's time.
      await client.runFor(5000);
      await until(() => client.page.evaluate(() => window.__qorDiagnosticSnapshot.rows.some((r) => r.event === "health-sample")),
        "a health sample");
      await client.page.waitForTimeout(600);
      const shownEvents = () => client.page.$$eval(".qor-log-row", (rows) => rows.map((r) => r.dataset.event));
      assert.ok(!(await shownEvents()).includes("health-sample"));
      await client.page.selectOption(".qor-log-head select", "all");
      assert.ok((await shownEvents()).includes("health-sample"));
      await client.page.selectOption(".qor-log-head select", "control");
      assert.ok((await shownEvents()).every((e) => e.startsWith("control-")));

      const exported = await exportJson(client);
      assert.ok(exported.rows.some((r) => r.event === "ws-close" && r.level === "error"));
      assert.equal(exported.counters.controlStop, 1);

      await drawerButton(client, "清空可见日志").click();
      assert.deepEqual(await shownEvents(), []);
      assert.match(await client.text("qorLogSummary"), /停控 1/);
      await client.waitText("diagnosticButton", "诊断 · 有异常");
      await drawerButton(client, "收起").click();
      assert.equal(await client.attr("diagnosticButton", "aria-expanded"), "false");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });
});
