"use strict";
// Frame pulling and JPEG display against a scripted fake host: the request window, the delays
// after waiting replies and decode failures, the 8 s watchdog, and latency from the capture-time
// comment, in headless Chromium.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openClient, advancing, FakeHost, until, sleep, browserSkip } = require("./support/harness");
const { withTimeComment } = require("./support/fake-host");


describe("frames", { skip: browserSkip() }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  // A signed-in page whose frame requests the test answers by hand. A page whose clock stands from
  // the start (`clock: "paused"`) has it moved a millisecond at a time until its first request.
  async function manualDesk(clientOptions = {}) {
    const host = new FakeHost({ loggedIn: true, jpeg: suite.jpeg });
    host.frameReply = null;
    const client = await openClient(suite, host, clientOptions);
    const conn = await host.nextConnection(1);
    if (clientOptions.clock === "paused") {
      await until(advancing(client.page, () => conn.messages("frame").length === 1), "the first request");
    } else {
      await conn.waitFor("frame");
    }
    return { host, client, conn };
  }

  test("JPEG keeps one request in flight and asks again once the image is shown", async () => {
    // Unanswered requests close the socket after 8 s of the page's time, which stands from the
    // start, so that a slow page load cannot run the first request's 8 s out.
    const { client, conn } = await manualDesk({ clock: "paused" });
    try {
      const frameRequests = (n) => advancing(client.page, () => conn.messages("frame").length === n);
      await client.runFor(400);
      await sleep(400);
      assert.equal(conn.messages("frame").length, 1);
      assert.equal(await client.shown("emptyState"), true);
      conn.sendBinary(withTimeComment(suite.jpeg, Date.now()));
      await until(advancing(client.page, () => client.shown("screen")), "the picture");
      assert.equal(await client.shown("emptyState"), false);
      await until(frameRequests(2), "the next request");
      await client.runFor(400);
      await sleep(400);
      assert.equal(conn.messages("frame").length, 2);
      conn.sendBinary(withTimeComment(suite.jpeg, Date.now()));
      await until(frameRequests(3), "the request after");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("the next JPEG request leaves 10 ms after the shown picture's paint, at most 260 ms after it, and not later on a hidden page", async () => {
    // The page's animation frames are held by the test: a browser busy painting the picture.
    // Each case runs the page's clock to `held` ms after the picture with no request, then (after
    // letting the frame run, in the first) moves it `then` ms on and sees the request. The picture
    // comes within a millisecond of the clock's last step, hence a millisecond more each time.
    const cases = [
      { name: "painted", hidden: false, held: 200, paint: true, then: 11 },
      { name: "never painted", hidden: false, held: 259, paint: false, then: 2 },
      { name: "hidden page", hidden: true, held: 9, paint: false, then: 2 },
    ];
    for (const c of cases) {
      const { client, conn } = await manualDesk({ clock: "paused" });
      try {
        await client.page.evaluate((hidden) => {
          window.__heldFrames = [];
          window.requestAnimationFrame = (callback) => window.__heldFrames.push(callback);
          if (hidden) Object.defineProperty(document, "visibilityState", { get: () => "hidden" });
        }, c.hidden);
        conn.sendBinary(withTimeComment(suite.jpeg, Date.now()));
        await until(() => client.shown("screen"), `${c.name}: the picture`);
        await client.runFor(c.held);
        await sleep(100);
        assert.equal(conn.messages("frame").length, 1, `${c.name}: no request after ${c.held} ms`);
        if (c.paint) await client.page.evaluate(() => window.__heldFrames.splice(0).forEach((f) => f(performance.now())));
        await client.runFor(c.then);
        await until(() => conn.messages("frame").length === 2, `${c.name}: the request by ${c.held + c.then} ms`);
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("the next request waits 700 ms after a waiting reply and 500 ms after a decode failure", async () => {
    const cases = [
      { reply: (conn, host) => conn.send({ type: "waiting", status: host.status() }), delay: 700,
        detail: "请在服务端授权屏幕录制，然后重新打开 App" },
      { reply: (conn, host) => conn.send({ type: "waiting", status: host.status({ message: "屏幕采集尚未就绪" }) }),
        delay: 700, detail: "屏幕采集尚未就绪" },
      { reply: (conn) => conn.sendBinary(withTimeComment(Buffer.from("definitely not a JPEG image"), Date.now())),
        delay: 500, detail: "JPEG 画面解码失败，正在重试" },
    ];
    for (const c of cases) {
      const { host, client, conn } = await manualDesk({ clock: true });
      try {
        await client.pauseClock();
        c.reply(conn, host);
        await client.waitText("emptyDetail", c.detail);
        assert.equal(await client.shown("emptyState"), true);
        await client.runFor(c.delay - 1);
        await sleep(150);
        assert.equal(conn.messages("frame").length, 1, `no request before ${c.delay} ms`);
        await client.runFor(1);
        await until(() => conn.messages("frame").length === 2, `the request at ${c.delay} ms`);
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("an image dropped because a status blanked the screen while it decoded still leads to the next request", async () => {
    const { host, client, conn } = await manualDesk();
    try {
      // Hold every image's load handler back, so the status lands while the picture decodes.
      await client.page.evaluate(() => {
        const Native = window.Image;
        window.Image = function SlowImage() {
          const image = new Native();
          let handler = null;
          Object.defineProperty(image, "onload", { get: () => handler, set: (h) => { handler = h; } });
          image.addEventListener("load", () => setTimeout(() => handler && handler(), 300));
          return image;
        };
      });
      conn.sendBinary(withTimeComment(suite.jpeg, Date.now()));
      conn.send({ type: "status", clientTime: null, serverTime: Date.now(), status: host.status({ ready: false }) });
      await client.waitText("emptyDetail", "正在等待画面，请检查被控电脑的屏幕录制权限");
      await until(() => conn.messages("frame").length === 2, "the request after the dropped image");
      assert.equal(await client.shown("screen"), false);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("a request unanswered for 8 s closes the socket; the page reconnects without resuming control", async () => {
    const { host, client, conn } = await manualDesk({ clock: true });
    try {
      conn.sendBinary(withTimeComment(suite.jpeg, Date.now()));
      await client.waitShown("screen");
      await client.page.click("#controlButton");
      await client.waitShown("controlBadge");
      await until(() => conn.messages("frame").length === 2, "the second request");
      // Answer it on the paused clock, so the next request leaves at a known time and stalls.
      await client.pauseClock();
      conn.sendBinary(withTimeComment(suite.jpeg, Date.now()));
      for (let i = 0; i < 50 && conn.messages("frame").length < 3; i += 1) {
        await client.runFor(1);
        await new Promise((r) => setTimeout(r, 20));
      }
      await until(() => conn.messages("frame").length === 3, "the stalled request");
      await client.runFor(7990);
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(conn.closed, null, "still open before 8 s");
      await client.runFor(10);
      await until(() => conn.closed, "the watchdog to close the socket");
      assert.equal(conn.closed.by, "page");
      await client.waitShown("emptyState");
      assert.equal(await client.shown("controlBadge"), false);
      // The reason stays in view while the page waits to reconnect.
      await client.runFor(2990);
      assert.equal(await client.text("stateText"), "等待重连");
      assert.equal(await client.text("emptyDetail"), "画面接收超时，已停用控制");

      host.frameReply = (c) => c.sendBinary(withTimeComment(suite.jpeg, Date.now()));
      await client.runFor(10);
      const next = await host.nextConnection(2);
      await client.page.clock.resume();
      await client.waitShown("screen");
      await sleep(800);
      assert.deepEqual(next.messages("control"), [], "no control request after a frame time-out");
      assert.equal(await client.text("controlButton"), "开始控制");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("latency is measured from the capture-time comment, and only from a well-formed one", async () => {
    const plainJpeg = suite.jpeg;
    const badMagic = (ms) => {
      const bytes = withTimeComment(plainJpeg, ms);
      bytes.write("QORX", 6, "ascii");
      return bytes;
    };
    const cases = [
      { name: "comment", frame: (ms) => withTimeComment(plainJpeg, ms - 40), latency: true },
      { name: "no comment", frame: () => plainJpeg, latency: false },
      { name: "wrong magic", frame: (ms) => badMagic(ms - 40), latency: false },
    ];
    for (const c of cases) {
      const host = new FakeHost({ loggedIn: true, jpeg: plainJpeg });
      host.frameReply = (conn) => conn.sendBinary(c.frame(Date.now()));
      const client = await openClient(suite, host, { clock: !c.latency });
      try {
        await client.waitShown("screen");
        await until(async () => /^实时渲染：\d+\.\d FPS$/.test(await client.text("fpsInfo")), "a rendered rate");
        await until(async () => /^320 × 180 · JPEG · \d+\.\d\d Mbps$/.test(await client.text("frameInfo")), "the frame line");
        if (c.latency) {
          const text = await until(async () => {
            const t = await client.text("latencyInfo");
            return /^延迟≈\d+ ms$/.test(t) && t;
          }, "a latency figure");
          const ms = Number(text.match(/\d+/)[0]);
          // The clocks are matched over the socket: the figure may be short by up to half the best
          // round trip, which the figure's title gives (a busy machine makes it several ms). Above, only
          // a figure of another clock or unit is refused: a busy machine can take seconds to show a frame.
          const title = await client.attr("latencyInfo", "title");
          const error = Number((title.match(/±(\d+(?:\.\d+)?) ms/) || [])[1]);
          assert.ok(Number.isFinite(error), `${c.name}: the title gives the clock error: ${title}`);
          assert.ok(ms >= 40 - error - 0.5 && ms < 30000, `${c.name}: ${text} (±${error} ms)`);
        } else {
          // Once the clocks are matched (the title gives the error), a picture after that would
          // give a figure: the next request follows it. The held clock then runs the next refresh.
          await until(async () => /±/.test(await client.attr("latencyInfo", "title")), "matched clocks");
          const conn = host.connections.at(-1);
          const requests = conn.messages("frame").length;
          await until(() => conn.messages("frame").length >= requests + 2, "two more frame requests");
          await client.pauseClock();
          await client.runFor(500);
          assert.equal(await client.text("latencyInfo"), "延迟：校时中…", c.name);
        }
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });
});
