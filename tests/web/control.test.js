"use strict";
// Remote control and input against a scripted fake host: control protocol 2 numbering, grants,
// stale replies and refusals, the host's own switch-offs, recovery after a dropped transport,
// keys, pointer and the text dialog, in headless Chromium.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openClient, pauseClock, advancing, FakeHost, until, sleep, browserSkip } = require("./support/harness");

const TEXT_LIMIT = "最多 2000 字 / 6000 UTF-8 字节（表情符号可能占更多字节）";
const TEXT_LIMIT_EN = "At most 2000 characters / 6000 UTF-8 bytes (emoji may use more bytes)";
const TEXT_CONTROL = "文本不能含制表符、换行符和退格符以外的控制字符";
const TEXT_CONTROL_EN = "Text cannot contain control characters other than tab, line breaks and backspace.";

describe("control", { skip: browserSkip() }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  async function desk(clientOptions = {}) {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const client = await openClient(suite, host, clientOptions);
    const conn = await host.nextConnection(1);
    await client.waitShown("screen");
    return { host, client, conn };
  }

  const enables = (conn) => conn.messages("control").filter((m) => m.enabled === true);

  test("numbered requests; only the grant of the latest enable turns control on", async () => {
    const { host, client, conn } = await desk();
    try {
      host.controlReply = null;
      await client.page.click("#controlButton");
      const enable = await conn.waitFor((m) => m.type === "control" && m.enabled === true);
      assert.deepEqual(enable, { type: "control", enabled: true, requestId: 1 });
      await client.waitText("controlButton", "取消开启控制");

      const ignored = [
        { type: "control", enabled: true, currentGeneration: 0 },
        { type: "control", enabled: true, currentGeneration: 0, requestId: 7 },
      ];
      for (const reply of ignored) {
        conn.send(reply);
        await sleep(250);
        assert.equal(await client.shown("controlBadge"), false, JSON.stringify(reply));
      }

      conn.send({ type: "control", enabled: true, currentGeneration: 0, requestId: 1 });
      await client.waitShown("controlBadge");
      await client.waitText("controlButton", "停止控制");
      await client.waitText("stateText", "正在控制");
      assert.equal(await client.page.isEnabled("#pasteButton"), true);
      assert.equal(await client.page.evaluate(() => document.getElementById("screen").classList.contains("controlling")), true);

      // A hard refusal is never filtered, whatever request it names.
      conn.send({ type: "control", enabled: false, currentGeneration: 0, requestId: 99, error: "远程输入被拒绝",
        errorCode: "native-control-denied", recoverable: false });
      await client.waitText("stateText", "远程输入被拒绝");
      await client.waitShown("controlBadge", false);
      assert.equal(await client.text("controlButton"), "开始控制");
      assert.equal(await client.page.isEnabled("#pasteButton"), false);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("a reply to a request of the old socket is stale on the new one; ids keep counting", async () => {
    const { host, client, conn } = await desk();
    try {
      host.controlReply = null;
      await client.page.click("#controlButton");
      await conn.waitFor((m) => m.type === "control" && m.enabled === true);
      await conn.close(1008, "policy");
      const next = await host.nextConnection(2);
      await client.waitShown("screen");
      next.send({ type: "control", enabled: true, currentGeneration: 0, requestId: 1 });
      await sleep(400);
      assert.equal(await client.shown("controlBadge"), false, "the old socket's grant is ignored");
      assert.equal(await client.text("controlButton"), "开始控制");

      host.controlReply = new FakeHost().controlReply;
      await client.takeControl();
      assert.deepEqual(conn.messages("control").map((m) => m.requestId), [1]);
      assert.deepEqual(next.messages("control").map((m) => m.requestId), [2]);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("a recoverable refusal keeps trying until its deadline, then stops control", async () => {
    const { host, client, conn } = await desk({ clock: true });
    try {
      host.controlReply = null;
      await client.pauseClock();
      await client.page.click("#controlButton");
      await conn.waitFor((m) => m.type === "control" && m.enabled === true);
      conn.send({ type: "control", enabled: false, currentGeneration: 0, requestId: 1, errorCode: "video-not-ready",
        error: "请先等待第一帧画面", recoverable: true });
      await client.waitText("controlButton", "取消恢复控制");
      await client.waitText("stateText", "正在重同步画面，随后恢复控制…");
      await client.runFor(2400);
      await sleep(150);
      assert.equal(await client.text("controlButton"), "取消恢复控制", "still waiting before the deadline");
      await client.runFor(100);
      await client.waitText("controlButton", "开始控制");
      const last = await conn.waitFor((m) => m.type === "control" && m.enabled === false);
      assert.equal(last.requestId, 2);
      assert.equal(await client.shown("controlBadge"), false);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("cancelling while an enable is in flight: the late grant changes nothing", async () => {
    const { host, client, conn } = await desk();
    try {
      host.controlReply = null;
      await client.page.click("#controlButton");
      await conn.waitFor((m) => m.type === "control" && m.enabled === true);
      await client.page.click("#controlButton");
      const disable = await conn.waitFor((m) => m.type === "control" && m.enabled === false);
      assert.equal(disable.requestId, 2);
      conn.send({ type: "control", enabled: true, currentGeneration: 0, requestId: 1 });
      conn.send({ type: "control", enabled: false, currentGeneration: 0, requestId: 2 });
      await sleep(400);
      assert.equal(await client.shown("controlBadge"), false);
      assert.equal(await client.text("controlButton"), "开始控制");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("the host's own switch-offs stop control and show their text", async () => {
    const cases = [
      ["", { error: "视频未继续显示，已停止控制", reason: "video-lease-expired" }, "视频未继续显示，已停止控制"],
      ["?lang=en", { error: "视频未继续显示，已停止控制", reason: "video-lease-expired" },
        "Video stopped updating; control was stopped."],
      ["", { error: "注入失败" }, "注入失败"],
      ["", {}, "仅查看"],
      ["?lang=en", {}, "View only"],
    ];
    for (const [query, extra, shown] of cases) {
      const { client, conn } = await desk({ query });
      try {
        await client.takeControl();
        conn.send({ type: "control", enabled: false, currentGeneration: 0, ...extra });
        await client.waitShown("controlBadge", false);
        await client.waitText("stateText", shown);
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("a JPEG that fails to decode stops control under its own reason and tells the host", async () => {
    const { host, client, conn } = await desk();
    try {
      await client.takeControl();
      const disables = conn.messages("control").filter((m) => m.enabled === false).length;
      const good = host.frameReply;
      host.frameReply = (c) => {
        host.frameReply = good;
        c.sendBinary(Buffer.from("definitely not a JPEG image"));
      };
      await client.waitShown("controlBadge", false);
      assert.equal(await client.attr("controlButton", "title"), "控制停止原因: jpeg-decode-error");
      await until(() => conn.messages("control").filter((m) => m.enabled === false).length > disables, "a disable");
      await client.waitShown("screen");
      assert.equal(await client.attr("controlButton", "title"), "控制停止原因: jpeg-decode-error");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("control resumes after a dropped transport, never after a policy close", async () => {
    const cases = [[undefined, true], [1011, true], [1008, false], [4001, false]];
    for (const [code, resumes] of cases) {
      const { host, client, conn } = await desk({ clock: true });
      try {
        await client.takeControl();
        // A recovery lasts 15 s of the page's time, which stands from here on: it moves 3 s for the
        // reconnection and then in small steps, however long reconnecting takes on a busy machine.
        await client.pauseClock();
        await conn.close(code, "drop");
        await client.waitShown("controlBadge", false);
        await client.runFor(3000);
        const step = (probe) => advancing(client.page, probe);
        await until(step(() => host.connections.length >= 2), "the reconnection");
        const next = host.connections[1];
        await until(step(() => client.shown("screen")), "the picture");
        if (resumes) {
          await until(step(() => client.shown("controlBadge")), "control back");
          assert.equal(enables(next).length, 1, `code ${code}`);
        } else {
          await client.runFor(800);
          // Each picture would serve a recovery before its next request goes out on the ordered
          // socket: two more requests put a shown picture between.
          const requests = next.messages("frame").length;
          await until(step(() => next.messages("frame").length >= requests + 2), "two more frame requests");
          assert.deepEqual(enables(next), [], `code ${code}`);
          assert.equal(await client.shown("controlBadge"), false);
        }
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("a session probe of a restarted host or a new sign-in ends the recovery, and the button says so at once", async () => {
    const cases = [["hostInstance", "c".repeat(64)], ["sessionId", "d".repeat(64)]];
    for (const [member, value] of cases) {
      const { host, client, conn } = await desk({ clock: true });
      try {
        await client.takeControl();
        // The recovery's 15 s and the 3 s before the next attempt pass only as the test moves them.
        await client.pauseClock();
        await conn.close(undefined, "drop");
        await client.waitText("controlButton", "取消重连恢复");
        assert.equal(await client.page.isEnabled("#controlButton"), true, member);
        // A busy host opens no socket after the probe: nothing else redraws the controls.
        host[member] = value;
        host.busy = true;
        await client.runFor(3000);
        await client.waitText("emptyDetail", "已有浏览器连接。请先退出原会话；本页会自动重试。");
        assert.equal(await client.text("controlButton"), "开始控制", member);
        assert.equal(await client.page.isEnabled("#controlButton"), false, member);
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("a framed page reloaded within 15 s of a dropped transport takes control back", async () => {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    const { context, page } = await suite.pool.take();
    try {
      const origin = suite.web.origin;
      await host.attach(page);
      // A gateway page of the same origin; the static server forbids framing, so the framed
      // client is served without those two headers.
      await page.route(`${origin}/gateway`, (r) => r.fulfill({ contentType: "text/html",
        body: '<iframe id="f" src="/?framed=1" width="960" height="640"></iframe>' }));
      await page.route((url) => url.pathname === "/" && url.search === "?framed=1", async (r) => {
        const reply = await r.fetch();
        const headers = { ...reply.headers() };
        delete headers["x-frame-options"];
        delete headers["content-security-policy"];
        await r.fulfill({ response: reply, headers });
      });
      await page.clock.install();
      await page.goto(`${origin}/gateway`);
      const framed = page.frameLocator("#f");
      const badge = () => page.frame({ url: /framed=1/ }).evaluate(() =>
        !document.getElementById("controlBadge").classList.contains("hidden"));
      const conn = await host.nextConnection(1);
      await until(() => framed.locator("#controlButton").isEnabled(), "the control button");
      await framed.locator("#controlButton").click();
      await until(badge, "control on");
      // The page may ask until 15 s after the drop, of its own time: that stands from here on and
      // moves only in the test's small steps, however long the reload takes on a busy machine.
      await pauseClock(page);
      await conn.close(undefined, "drop");
      await until(() => page.evaluate(() => Boolean(window.__corvalaControlReconnect)), "the record on the gateway");
      await page.evaluate(() => document.getElementById("f").contentWindow.location.reload());
      await until(advancing(page, () => host.connections.length >= 2), "the reloaded page's connection");
      const next = host.connections[1];
      await until(advancing(page, () => enables(next).length === 1), "an enable from the reloaded page");
      await until(advancing(page, badge), "control back on");
    } finally {
      await context.close();
    }
  });

  test("keys: one down and one up per press, unlisted keys stay local, the stop chord is never sent", async () => {
    const { client, conn } = await desk();
    try {
      await client.takeControl();
      await client.page.focus("#screen");
      const keys = () => conn.messages("key").map((m) => `${m.code}:${m.down ? "down" : "up"}:${m.repeat}`);
      await client.page.keyboard.down("KeyA");
      await client.page.keyboard.down("KeyA"); // auto-repeat
      await client.page.keyboard.up("KeyA");
      await client.page.keyboard.press("Numpad1");
      await until(() => keys().length === 2, "the key messages");
      await sleep(200);
      assert.deepEqual(keys(), ["KeyA:down:false", "KeyA:up:false"]);

      const releases = conn.messages("release").length;
      await client.page.keyboard.down("Control");
      await client.page.keyboard.down("Alt");
      await client.page.keyboard.down("Shift");
      await client.page.keyboard.press("Escape");
      await client.waitShown("controlBadge", false);
      await client.page.keyboard.up("Shift");
      await client.page.keyboard.up("Alt");
      await client.page.keyboard.up("Control");
      await sleep(200);
      assert.deepEqual(keys().slice(2), ["ControlLeft:down:false", "AltLeft:down:false", "ShiftLeft:down:false"]);
      assert.ok(conn.messages("release").length > releases, "held keys are released at the host");
      assert.equal(conn.messages("control").at(-1).enabled, false);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("pointer: buttons carry the normalised position; a burst of moves sends the latest only", async () => {
    const { client, conn } = await desk({ clock: true });
    try {
      await client.takeControl();
      const box = await client.page.locator("#screen").boundingBox();
      await client.page.mouse.click(box.x + box.width / 4, box.y + box.height / 2);
      await until(() => conn.messages("button").length === 2, "press and release");
      const [down, up] = conn.messages("button");
      assert.equal(down.down, true);
      assert.equal(up.down, false);
      for (const m of [down, up]) {
        assert.equal(m.button, 0);
        assert.equal(m.clicks, 1);
        assert.ok(Math.abs(m.x - 0.25) < 0.01 && Math.abs(m.y - 0.5) < 0.01, JSON.stringify(m));
      }

      await client.pauseClock();
      const moves = conn.messages("pointer").length;
      for (let i = 1; i <= 10; i += 1) await client.page.mouse.move(box.x + (box.width * i) / 20, box.y + box.height / 2);
      // The pointer interval is at most 1000 ms (never below one message per second).
      await client.runFor(1000);
      await until(() => conn.messages("pointer").length === moves + 1, "one coalesced move");
      await sleep(150);
      assert.equal(conn.messages("pointer").length, moves + 1);
      const last = conn.messages("pointer").at(-1);
      assert.ok(Math.abs(last.x - 0.5) < 0.001 && Math.abs(last.y - 0.5) < 0.001, JSON.stringify(last));
      assert.ok(Math.abs(last.x * 2047 - Math.round(last.x * 2047)) < 1e-6, "quantised to 1/2047");

      // A drag beyond the picture is clamped to its edge.
      await client.page.mouse.down();
      await client.page.mouse.move(box.x + box.width + 200, box.y - 50);
      await client.runFor(1000);
      await until(() => conn.messages("pointer").length === moves + 2, "the dragged move");
      const edge = conn.messages("pointer").at(-1);
      assert.deepEqual([edge.x, edge.y], [1, 0]);
      await client.page.mouse.up();
      await until(() => conn.messages("button").length === 4, "the drag's release");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("the text dialog refuses what the host would refuse and sends the rest", async () => {
    const cases = [
      ["", "a\u0000b", TEXT_LIMIT],
      ["", "x".repeat(2001), TEXT_LIMIT],
      ["", "\u{1F600}".repeat(1501), TEXT_LIMIT],
      ["?lang=en", "nul\u0000", TEXT_LIMIT_EN],
      // Control characters no key types: the host would refuse the whole text.
      ["", "a\u0001b", TEXT_CONTROL],
      ["", "\u0001".repeat(2000), TEXT_CONTROL],
      ["?lang=en", "\u001b[1mbold", TEXT_CONTROL_EN],
      ["", "a\tb\nc", null],
      ["", "a\ud800b", TEXT_LIMIT],
      ["", "\u{1F600}".repeat(1500), null],
      ["", "你好 <b>world</b>", null],
    ];
    for (const query of ["", "?lang=en"]) {
      const { client, conn } = await desk({ query });
      try {
        await client.takeControl();
        for (const [caseQuery, text, refusal] of cases) {
          if (caseQuery !== query) continue;
          const releases = conn.messages("release").length;
          await client.page.click("#pasteButton");
          await until(() => client.page.evaluate(() => document.getElementById("textDialog").open), "the dialog");
          await until(() => conn.messages("release").length > releases, "a release when the dialog opens");
          await client.page.evaluate((t) => { document.getElementById("textInput").value = t; }, text);
          await client.page.click("#sendText");
          if (refusal) {
            await client.waitText("textError", refusal);
            assert.equal(await client.page.evaluate(() => document.getElementById("textDialog").open), true);
            await client.page.click("#cancelText");
            await until(async () => !(await client.page.evaluate(() => document.getElementById("textDialog").open)), "closed");
          } else {
            const sent = await conn.waitFor((m) => m.type === "text");
            assert.deepEqual(sent, { type: "text", text });
            conn.received.splice(conn.received.indexOf(sent), 1);
            await until(async () => !(await client.page.evaluate(() => document.getElementById("textDialog").open)), "closed");
            assert.equal(await client.text("textError"), "");
          }
        }
        assert.deepEqual(conn.messages("text"), [], "no refused text reached the host");
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });
});
