"use strict";
// Page shell, sign-in and sign-out against a scripted fake host, in headless Chromium.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const { startSuite, openClient, FakeHost, until, browserSkip } = require("./support/harness");
const { NO_JPEG_FALLBACK_SCRIPT, SECURITY_HEADERS } = require("./support/web-server");

const PASSWORD = "correct horse battery";
const MARKUP = "<img src=x onerror=alert(1)>";

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ headers: res.headers, body: Buffer.concat(chunks).toString("utf8") }));
    }).on("error", reject);
  });
}


describe("sign-in page", { skip: browserSkip() }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  test("the page loads under the strict policy, runs the hashed flag script and nothing inline", async () => {
    const served = await get(suite.web.origin + "/");
    assert.equal(served.body.split("<script>window.__CORVALA_NO_JPEG_FALLBACK__").length, 2, "exactly one flag script");
    assert.ok(served.body.includes(NO_JPEG_FALLBACK_SCRIPT), "the flag script follows the opening head tag");
    for (const [name, value] of Object.entries(SECURITY_HEADERS)) assert.equal(served.headers[name], value, name);

    const host = new FakeHost();
    const client = await openClient(suite, host);
    try {
      await client.waitShown("loginView");
      assert.equal(await client.shown("deskView"), false);
      const globals = await client.page.evaluate(() => ({
        flag: window.__CORVALA_NO_JPEG_FALLBACK__,
        media: typeof QorMediaMetrics === "object" && Object.keys(QorMediaMetrics).join(),
        rtc: typeof QorRtcMetrics === "object" && Object.keys(QorRtcMetrics).join(),
        inlineStyles: document.querySelectorAll("[style], style").length,
        handlers: [...document.querySelectorAll("*")].filter((el) =>
          [...el.attributes].some((a) => a.name.startsWith("on"))).length,
      }));
      assert.deepEqual(globals, {
        flag: true,
        media: "bufferTarget,median,ClockSync,FrameCadence,PlaybackDelay,playableAhead,RenderRate",
        rtc: "selectedPath,Traffic,StatsTraffic,bytes",
        inlineStyles: 0,
        handlers: 0,
      });
      await until(() => host.requestsTo("/api/session").length === 1, "the first session probe");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("login refusals show the host's text, translated where the table knows it", async () => {
    const cases = [
      // [query, reply, expected #loginError]
      ["", { status: 401, body: { error: "访问密码不正确" } }, "访问密码不正确"],
      ["", { status: 429, headers: { "retry-after": "60" }, body: { error: "尝试过于频繁，请 60 秒后重试" } },
        "尝试过于频繁，请 60 秒后重试"],
      ["", { status: 400, body: "Failed to parse the request body as JSON" }, "无法登录"],
      ["", { status: 401, body: { error: MARKUP } }, MARKUP],
      ["?lang=en", { status: 401, body: { error: "访问密码不正确" } }, "Incorrect access password."],
      ["?lang=en", { status: 429, headers: { "retry-after": "60" }, body: { error: "尝试过于频繁，请 60 秒后重试" } },
        "Too many attempts. Try again in 60 seconds."],
      ["?lang=en", { status: 429, body: { error: "登录会话过多，请退出旧会话或重启共享" } }, "登录会话过多，请退出旧会话或重启共享"],
      ["?lang=en", { status: 403, body: { error: "来源不匹配，请从当前地址登录" } }, "Origin mismatch. Sign in from the current address."],
      ["?lang=en", { status: 503, body: {} }, "Could not sign in"],
    ];
    for (const query of ["", "?lang=en"]) {
      const host = new FakeHost();
      const client = await openClient(suite, host, { query });
      try {
        await until(() => host.requestsTo("/api/session").length === 1, "the first session probe");
        for (const [caseQuery, reply, expected] of cases) {
          if (caseQuery !== query) continue;
          const sent = host.requestsTo("/api/login").length;
          host.loginReplies.push(reply);
          await client.signIn(PASSWORD);
          await until(() => host.requestsTo("/api/login").length === sent + 1, "the login request");
          await client.waitText("loginError", expected);
          assert.equal(await client.page.evaluate(() => document.getElementById("loginError").children.length), 0);
          assert.equal(await client.page.isEnabled("#loginButton"), true);
          assert.equal(await client.shown("loginView"), true);
        }
        const request = host.requestsTo("/api/login")[0];
        assert.deepEqual(JSON.parse(request.body), { password: PASSWORD });
        assert.match(request.headers["content-type"], /^application\/json/);
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("a login that cannot reach the host shows the browser's own error text", async () => {
    const host = new FakeHost();
    const client = await openClient(suite, host);
    try {
      await until(() => host.requestsTo("/api/session").length === 1, "the first session probe");
      host.loginReplies.push({ abort: "connectionrefused" });
      await client.signIn(PASSWORD);
      await until(async () => (await client.text("loginError")) !== "", "a login error");
      assert.notEqual(await client.text("loginError"), "无法登录");
      assert.equal(await client.page.isEnabled("#loginButton"), true);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("a login submitted during the first session probe waits for it", async () => {
    const cases = [
      // [probe reply, login requests expected, view]
      [{ status: 401, body: { error: "请先登录" } }, 1, "deskView"],
      [{ status: 200, body: null }, 0, "deskView"],
    ];
    for (const [reply, logins, view] of cases) {
      const host = new FakeHost({ loggedIn: reply.status === 200 });
      let release;
      const probe = { ...reply, hold: new Promise((r) => { release = r; }) };
      if (probe.body === null) probe.body = { ...host.identity(), busy: false, ok: true };
      host.sessionReplies.push(probe);
      // The probe gives up after 8 s of the page's time: it stands, whatever opening takes.
      const client = await openClient(suite, host, { clock: "paused" });
      try {
        await client.signIn(PASSWORD);
        await new Promise((r) => setTimeout(r, 200));
        assert.equal(host.requestsTo("/api/login").length, 0, "nothing is sent while the probe is pending");
        release();
        await client.waitShown(view);
        await host.nextConnection(1);
        assert.equal(host.requestsTo("/api/login").length, logins);
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("a signed-in browser opens the desk at once; signing out tears down first, then reports", async () => {
    const cases = [
      [{ status: 200, body: { ok: true } }, "已退出"],
      [{ status: 500, body: { error: "x" } }, "已断开控制，但未能确认服务器退出。请恢复网络后重新退出，或在 App 停止共享。"],
      [{ abort: "connectionreset" }, "已断开控制，但未能确认服务器退出。请恢复网络后重新退出，或在 App 停止共享。"],
    ];
    for (const [reply, message] of cases) {
      const host = new FakeHost({ loggedIn: true });
      const client = await openClient(suite, host);
      try {
        const conn = await host.nextConnection(1);
        await client.waitShown("deskView");
        assert.equal(await client.shown("loginView"), false);
        await conn.waitFor("stream");
        host.logoutReplies.push(reply);
        await client.page.click("#logoutButton");
        await client.waitShown("loginView");
        await client.waitText("loginError", message);
        assert.ok(conn.closed, "the socket is closed");
        assert.ok(conn.messages("release").length >= 1, "held input is released on the old socket");
        assert.equal(host.requestsTo("/api/logout").length, 1);
        assert.equal(host.requestsTo("/api/login").length, 0);
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("a busy host is retried every 3 s from the desk, never the login view", async () => {
    const host = new FakeHost({ loggedIn: true });
    host.busy = true;
    // The attempts run 3 s apart from the busy reply: the page's clock stands from the start, so no
    // attempt leaves unseen while the page loads on a busy machine.
    const client = await openClient(suite, host, { clock: "paused" });
    try {
      await until(() => host.requestsTo("/api/session").length >= 2, "the connect probe");
      await client.waitText("emptyDetail", "已有浏览器连接。请先退出原会话；本页会自动重试。");
      await client.waitText("stateText", "等待重连");
      let probes = host.requestsTo("/api/session").length;
      await client.runFor(3000);
      await until(() => host.requestsTo("/api/session").length === probes + 1, "the first attempt");
      await client.waitText("stateText", "等待重连");
      for (let round = 0; round < 2; round += 1) {
        probes = host.requestsTo("/api/session").length;
        await client.runFor(2999);
        await new Promise((r) => setTimeout(r, 150));
        assert.equal(host.requestsTo("/api/session").length, probes, "no attempt before 3 s");
        await client.runFor(1);
        await until(() => host.requestsTo("/api/session").length === probes + 1, "an attempt at 3 s");
        await client.waitText("stateText", "等待重连");
      }
      assert.equal(host.connections.length, 0, "no socket while busy");
      assert.equal(await client.shown("deskView"), true);
      host.busy = false;
      await client.runFor(3000);
      await host.nextConnection(1);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("after a host restart the session probe sends the page to the login view", async () => {
    const host = new FakeHost({ loggedIn: true });
    const client = await openClient(suite, host, { clock: true });
    try {
      const conn = await host.nextConnection(1);
      await conn.waitFor("stream");
      await client.pauseClock();
      host.loggedIn = false;
      await conn.close();
      await client.waitText("stateText", "等待重连");
      await client.runFor(3000);
      await client.waitShown("loginView");
      await client.waitText("loginError", "会话已过期或共享已重启，请重新登录");
      assert.equal(host.connections.length, 1);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("the password toggle and the English login view", async () => {
    const cases = [
      ["?lang=en", "en", "Connect to this computer", "Connect", "Show", "Hide"],
      ["?lang=EN", "zh-CN", "连接这台电脑", "连接", "显示", "隐藏"],
      ["?lang=fr", "zh-CN", "连接这台电脑", "连接", "显示", "隐藏"],
    ];
    for (const [query, lang, title, button, show, hide] of cases) {
      const client = await openClient(suite, new FakeHost(), { query });
      try {
        await client.waitText("loginTitle", title);
        assert.equal(await client.page.evaluate(() => document.documentElement.lang), lang);
        assert.equal(await client.text("loginButton"), button);
        assert.equal(await client.text("showPassword"), show);
        await client.page.click("#showPassword");
        assert.equal(await client.attr("password", "type"), "text");
        assert.equal(await client.text("showPassword"), hide);
        await client.page.click("#showPassword");
        assert.equal(await client.attr("password", "type"), "password");
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });
});
