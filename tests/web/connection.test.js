"use strict";
// Connection layer against a scripted fake host: stream choice, host statuses, texts and
// languages, unexpected replies, and reconnection, in headless Chromium.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openClient, advancing, FakeHost, until, sleep, browserSkip } = require("./support/harness");

const MARKUP = "<img src=x onerror=alert(1)>";


describe("connection", { skip: browserSkip() }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  // A signed-in page showing its first JPEG picture. A page whose clock stands from the start
  // (`clock: "paused"`) has it moved a millisecond at a time until then.
  async function desk(hostOptions = {}, clientOptions = {}) {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg, ...hostOptions });
    const client = await openClient(suite, host, clientOptions);
    const conn = await host.nextConnection(1);
    const shown = () => client.shown("screen");
    await until(clientOptions.clock === "paused" ? advancing(client.page, shown) : shown, "the first picture");
    return { host, client, conn };
  }

  test("the hello chooses the stream; a query format stands; the HEVC notice needs an HEVC offer", async () => {
    const cases = [
      { query: "", formats: ["jpeg"], hostFormat: "auto", select: "auto", notice: "" },
      { query: "", formats: ["jpeg", "hevc-fmp4"], hostFormat: "auto", select: "auto", notice: "浏览器无可用 HEVC 支持，使用 JPEG" },
      { query: "?lang=en", formats: ["jpeg", "hevc-fmp4"], hostFormat: "auto", select: "auto",
        notice: "No HEVC support in this browser; using JPEG" },
      { query: "?format=jpeg", formats: ["jpeg", "hevc-fmp4"], hostFormat: "auto", select: "jpeg", notice: "" },
      { query: "?format=jpeg", formats: ["jpeg"], hostFormat: "auto", select: "jpeg", notice: "" },
      { query: "", formats: ["jpeg", "hevc-fmp4"], hostFormat: "jpeg", select: "jpeg", notice: "" },
      { query: "?format=h264", formats: ["jpeg"], hostFormat: "auto", select: "auto", notice: "" },
    ];
    for (const c of cases) {
      const what = JSON.stringify(c);
      const { client, conn } = await desk({ formats: c.formats, status: { format: c.hostFormat } }, { query: c.query });
      try {
        assert.deepEqual(conn.messages("stream"), [{ type: "stream", format: "jpeg" }], what);
        assert.ok(conn.messages("frame").length >= 1, what);
        assert.equal(await client.page.inputValue("#mediaSelect"), c.select, what);
        await client.waitText("mediaNotice", c.notice);
        assert.equal(await client.shown("emptyState"), false, what);
        assert.match(await client.attr("screen", "src"), /^blob:/, what);
        await client.waitText("stateText", c.query === "?lang=en" ? "View only" : "仅查看");
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("a host format preference re-selects at once until the user has chosen", async () => {
    const { host, client, conn } = await desk();
    try {
      // The host's preference also rides on every ping reply from now on.
      const status = (format) => {
        host.statusExtra.format = format;
        conn.send({ type: "status", clientTime: null, serverTime: Date.now(), status: host.status() });
      };
      // A frame request after the latest stream request: its reply has been taken.
      const streamed = (n) => until(() => {
        const streams = conn.received.flatMap((m, i) => (m.type === "stream" ? [i] : []));
        return streams.length === n && conn.received.slice(streams[n - 1]).some((m) => m.type === "frame");
      }, `stream request ${n} to be answered and followed by a frame request`);

      status("jpeg");
      await streamed(2);
      assert.equal(await client.page.inputValue("#mediaSelect"), "jpeg");
      await client.page.selectOption("#mediaSelect", "auto");
      await streamed(3);
      assert.deepEqual(conn.messages("stream").map((m) => m.format), ["jpeg", "jpeg", "jpeg"]);
      status("jpeg");
      await sleep(400);
      assert.equal(conn.messages("stream").length, 3, "the host no longer moves the user's choice");
      assert.equal(await client.page.inputValue("#mediaSelect"), "auto");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("pings every 2 s; after any close the page reconnects every 3 s without back-off", async () => {
    // The pings run from the socket's open: the page's clock stands from the start, so none leaves
    // unseen while the page loads on a busy machine.
    const { host, client, conn } = await desk({}, { clock: "paused" });
    try {
      const pings = conn.messages("ping").length;
      assert.ok(pings >= 1, "a ping at open");
      assert.equal(typeof conn.messages("ping")[0].clientTime, "number");
      await client.runFor(2000);
      await until(() => conn.messages("ping").length === pings + 1, "the next ping");
      await client.runFor(2000);
      await until(() => conn.messages("ping").length === pings + 2, "the ping after");

      await conn.close(1011, "restart");
      await client.waitText("stateText", "等待重连");
      await client.waitText("emptyDetail", "连接已断开，已停用控制。正在尝试重新连接…");
      assert.equal(await client.shown("emptyState"), true);
      assert.equal(await client.shown("screen"), false);
      const probes = host.requestsTo("/api/session").length;
      host.sessionReplies.push({ status: 500, body: { error: "x" } });
      await client.runFor(2999);
      await sleep(150);
      assert.equal(host.requestsTo("/api/session").length, probes, "nothing before 3 s");
      await client.runFor(1);
      await until(() => host.requestsTo("/api/session").length === probes + 1, "the attempt at 3 s");
      await client.waitText("emptyDetail", "无法连接服务端，请检查网络，并确认 App 已开始共享。正在自动重试…");
      await client.runFor(2999);
      await sleep(150);
      assert.equal(host.requestsTo("/api/session").length, probes + 1, "no back-off and no early attempt");
      await client.runFor(1);
      const second = await host.nextConnection(2);
      await second.waitFor("stream");
      assert.equal(host.connections.length, 2);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("an unexpected stream reply or an unparsable text closes the socket; unknown types do not", async () => {
    const cases = [
      [(conn) => conn.send({ type: "stream", format: "jpeg" }), true],
      [(conn) => conn.route.send("{not json"), true],
      [(conn) => conn.send({ type: "no-such-type" }), false],
      [(conn, host) => conn.send({ type: "video_wait", status: host.status() }), false],
    ];
    for (const [inject, closes] of cases) {
      const { host, client, conn } = await desk();
      try {
        inject(conn, host);
        if (closes) {
          await until(() => conn.closed, "the page to close the socket");
          assert.equal(conn.closed.by, "page", String(inject));
          const next = await host.nextConnection(2);
          await next.waitFor("stream");
        } else {
          await sleep(400);
          assert.equal(conn.closed, null, String(inject));
        }
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("host error messages: shown as text, translated when known, then the session ends", async () => {
    const cases = [
      ["", "会话已退出或过期，请重新登录", "会话已退出或过期，请重新登录"],
      ["?lang=en", "会话已退出或过期，请重新登录", "The session ended or expired. Please sign in again."],
      ["?lang=en", "输入请求过快，已断开连接", "Too many input requests; the connection was closed."],
      ["?lang=en", "会话已退出或过期", "会话已退出或过期"],
      ["", MARKUP, MARKUP],
      ["", "", "连接异常"],
    ];
    for (const [query, message, shown] of cases) {
      const { client, conn } = await desk({}, { query });
      try {
        conn.send({ type: "error", message });
        await client.waitText("stateText", shown);
        assert.equal(await client.attr("stateDot", "class"), "dot offline");
        assert.equal(await client.page.evaluate(() => document.getElementById("stateText").children.length), 0);
        await conn.close();
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("after the host's session-ended error the page reconnects once and then shows the login view", async () => {
    const { host, client, conn } = await desk({}, { clock: true });
    try {
      await client.pauseClock();
      conn.send({ type: "error", message: "会话已退出或过期，请重新登录" });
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

  test("input errors go to the state line; untranslated host texts stay as they are in English", async () => {
    const cases = [["", "请先启用控制", "请先启用控制"], ["?lang=en", "请先启用控制", "请先启用控制"],
      ["", undefined, "输入未生效"], ["?lang=en", undefined, "Input had no effect"]];
    for (const [query, message, shown] of cases) {
      const { client, conn } = await desk({}, { query });
      try {
        conn.send(message === undefined ? { type: "input_error" } : { type: "input_error", message });
        await client.waitText("stateText", shown);
        assert.equal(await client.attr("stateDot", "class"), "dot online");
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("a status language switches the desk's texts at once; other values change nothing", async () => {
    const { host, client, conn } = await desk();
    try {
      // Every later ping reply carries the same status.
      const status = (extra) => {
        host.statusExtra = extra;
        conn.send({ type: "status", clientTime: null, serverTime: Date.now(), status: host.status() });
      };
      await client.waitText("permissionInfo", "屏幕：已授权 · 控制：已授权");
      status({ language: "fr" });
      await sleep(300);
      assert.equal(await client.text("stateText"), "仅查看");
      assert.equal(await client.page.evaluate(() => document.documentElement.lang), "zh-CN");

      status({ language: "en", input: false });
      await client.waitText("stateText", "View only");
      const english = {
        controlButton: "Start control", pasteButton: "Send text", logoutButton: "Sign out",
        fullscreenButton: "Fullscreen",
        permissionInfo: "Screen: granted · Control: not granted", textDialogTitle: "Send text to the remote computer",
      };
      for (const [id, text] of Object.entries(english)) await client.waitText(id, text);
      assert.equal(await client.page.evaluate(() => document.documentElement.lang), "en");
      assert.equal(await client.attr("screen", "alt"), "Remote desktop image; click here to send keystrokes");
      assert.equal(await client.page.evaluate(() => document.querySelector("#mediaSelect option").textContent),
        "Auto · prefer HEVC");
      assert.equal(await client.page.isEnabled("#controlButton"), false, "no control without input");

      status({ language: "zh" });
      await client.waitText("stateText", "仅查看");
      await client.waitText("permissionInfo", "屏幕：已授权 · 控制：已授权");
      assert.equal(await client.page.isEnabled("#controlButton"), true);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });
});
