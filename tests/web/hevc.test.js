"use strict";
// HEVC playback rules against a scripted host and the scripted media source of fake-media.js, in
// headless Chromium: codec texts, generation checks, the append backlog, the render watchdog,
// eviction repair, pruning, video_ready cadence, the fallback with the no-fallback flag on and
// off, and Chromium's own refusal of an HEVC source buffer.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openClient, advancing, FakeHost, until, sleep, browserSkip } = require("./support/harness");
const { startWebServer } = require("./support/web-server");
const { withTimeComment } = require("./support/fake-host");
const { initSegment, movieFragment, group } = require("./support/fmp4");

const FORMATS = ["jpeg", "hevc-fmp4"];
const RESET_DIAGNOSTICS = {
  version: 1, resetReason: "encoder-start", encoderStartReason: "stream-begin", encoderInstance: 1, resetId: 1,
};

describe("HEVC playback", { skip: browserSkip() }, () => {
  // `flagged` serves the page with the no-fallback flag script, as the host does; `plain` without it.
  let flagged;
  let plain;
  before(async () => {
    flagged = await startSuite();
    plain = { ...flagged, web: await startWebServer({ flagScript: false }) };
  });
  after(async () => {
    if (plain) await plain.web.close();
    if (flagged) await flagged.close();
  });

  // The pages whose clock stands from their first script on and moves only in the test's steps.
  const held = new WeakSet();
  // Waits for `probe`, moving a held page's clock on by a millisecond at each try.
  const waitOn = (client, probe, what) => until(held.has(client) ? advancing(client.page, probe) : probe, what);

  // A signed-in page on HEVC whose frame requests the test answers by hand. `hold`: the page's
  // clock stands from the start, so that every page timer (the requests' 8 s, the render
  // watchdog's 2.5 s and 8 s, the video_ready cadence) runs from an event the test sees, and only
  // as far as the test moves it, however slowly a busy machine runs the steps between.
  // A window (`prefetch`) is chosen before the first frame request, which leaves on the page's
  // clock: a page with one is held.
  async function hevcDesk(suite, { prefetch, hold = Boolean(prefetch) } = {}) {
    const host = new FakeHost({ loggedIn: true, formats: FORMATS, jpeg: flagged.jpeg });
    host.frameReply = null;
    const client = await openClient(suite, host, { media: "fake", clock: hold ? "paused" : false });
    if (hold) held.add(client);
    if (prefetch) await client.page.$eval("#prefetchSelect", (s, v) => { s.value = v; }, prefetch);
    const conn = await host.nextConnection(1);
    await conn.waitFor((m) => m.type === "stream" && m.format === "hevc-fmp4");
    await waitOn(client, () => conn.messages("frame").length > 0, "a frame request");
    return { host, client, conn };
  }

  const fake = (client, fn, arg) => client.page.evaluate(fn, arg);
  const render = (client, count = 1) => fake(client, (n) => window.__fakeMedia.render(n), count);
  const events = (client) => fake(client, () => window.__qorDiagnosticSnapshot.rows.map((r) => r.event));
  const frames = (conn) => conn.messages("frame").length;
  const jpegRequested = (conn) => conn.messages("stream").some((m) => m.format === "jpeg");

  // Starts generation `generation` and renders its first frame.
  async function play(client, conn, generation = 1, header = {}, bytes = undefined) {
    const readies = conn.messages("video_ready").length;
    conn.sendVideo({ reset: true, generation, mediaEpoch: Date.now() - 500, diagnostics: RESET_DIAGNOSTICS, ...header }, bytes);
    await waitOn(client, async () => (await render(client)) > 0 && !(await client.shown("emptyState")), `generation ${generation} to render`);
    await until(() => conn.messages("video_ready").length > readies, "its video_ready");
    assert.deepEqual(conn.messages("video_ready").at(-1), { type: "video_ready", generation });
  }

  // Chooses the (unchanged) format selector again, as a user does; resolves once HEVC is asked for.
  async function reselect(client, conn) {
    await until(async () => !(await client.page.$eval("#mediaSelect", (s) => s.disabled)), "the selector");
    const mark = conn.received.length;
    await client.page.$eval("#mediaSelect", (s) => s.dispatchEvent(new Event("change")));
    await conn.waitFor((m) => m.type === "stream" && m.format === "hevc-fmp4", "HEVC again", mark);
  }

  async function expectFallback(client, conn, notice) {
    await client.waitText("mediaNotice", notice);
    await until(() => jpegRequested(conn), "the switch to JPEG");
  }

  test("codec texts: a dotted hvc1 profile plays; a bare or malformed one falls back with its text", async () => {
    const { client, conn } = await hevcDesk(plain);
    try {
      await play(client, conn, 1, { codec: "hvc1.1.6.L120.B0" });
      const refused = ["hvc1", "hvc1.1.6.L93.B0\"", "hvc1..1", "hev1.1.6.L93.B0"];
      for (const codec of refused) {
        const streams = conn.messages("stream").length;
        conn.sendVideo({ reset: true, generation: 2, codec });
        await client.waitText("mediaNotice", `浏览器不支持服务端 HEVC 格式 ${codec}，已回退 JPEG`);
        await until(() => conn.messages("stream").length > streams && conn.messages("stream").at(-1).format === "jpeg", "the JPEG request");
        // The selector kept "auto": choosing it again asks for HEVC again.
        await reselect(client, conn);
        await until(async () => (await client.text("mediaNotice")) === "", "the notice to clear");
      }
      await play(client, conn, 3, { codec: "hvc1.2.4.L153.B0" });
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("fragments that arrive after a status dropped the pipeline wait for the next reset; another generation fails the timeline", async () => {
    const { host, client, conn } = await hevcDesk(plain);
    try {
      await play(client, conn);
      conn.send({ type: "status", clientTime: null, serverTime: Date.now(), status: host.status({ ready: false }) });
      await client.waitText("emptyDetail", "正在等待画面，请检查被控电脑的屏幕录制权限");
      // Answers to requests made before the status: generation 1, no pipeline any more.
      conn.sendVideo({ generation: 1 });
      conn.sendVideo({ generation: 1 });
      conn.sendVideo({ generation: 1 });
      await sleep(300);
      assert.equal(jpegRequested(conn), false, "no fallback for fragments of a dropped pipeline");
      assert.ok(!(await events(client)).includes("media-fallback"));
      await play(client, conn, 2);
      conn.sendVideo({ generation: 3 });
      await expectFallback(client, conn, "HEVC 视频时间线无效，已回退 JPEG");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("the append backlog: window 1 refuses a fragment during an append, window 3 a fifth one or more than 8 MiB", async () => {
    const MiB = 1024 * 1024;
    const cases = [
      { name: "window 1", window: "1", fragments: [64] },
      { name: "window 3, fifth fragment", window: "3", fragments: [64, 64, 64, 64, 64] },
      { name: "window 3, bytes", window: "3", fragments: [5 * MiB, 4 * MiB] },
    ];
    for (const c of cases) {
      // The window is chosen before the first request, so every request is made under it. The
      // page's clock stands while the fragments travel: megabytes through the test's socket can
      // take longer on a busy machine than the page waits for a picture before it gives up.
      const { client, conn } = await hevcDesk(plain, { prefetch: c.window });
      try {
        await play(client, conn);
        await fake(client, () => window.__fakeMedia.hold(true));
        conn.sendVideo({ reset: true, generation: 2 });
        await waitOn(client, () => fake(client, () => window.__fakeMedia.ctl.held.length === 1), "the held append");
        for (const size of c.fragments.slice(0, -1)) conn.sendVideo({ generation: 2 }, Buffer.alloc(size, 1));
        await sleep(300);
        assert.equal(jpegRequested(conn), false, `${c.name}: still within the bound`);
        conn.sendVideo({ generation: 2 }, Buffer.alloc(c.fragments.at(-1), 1));
        await client.waitText("mediaNotice", "浏览器处理 HEVC 速度不足，已回退 JPEG");
        await until(() => jpegRequested(conn), "the switch to JPEG");
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("fragments requested under window 3 are judged by window 3 after the switch to window 1", async () => {
    // No picture comes after the reset: the page's clock stands, so its 8 s without one cannot run
    // out and fall back however slowly the steps below go.
    const { client, conn } = await hevcDesk(plain, { hold: true });
    try {
      await play(client, conn);
      await fake(client, () => window.__fakeMedia.hold(true));
      conn.sendVideo({ reset: true, generation: 2 });
      await waitOn(client, () => fake(client, () => window.__fakeMedia.ctl.held.length === 1), "the held append");
      // Two replies so far: at least two requests made under window 3 are still open.
      await waitOn(client, () => frames(conn) >= 4, "requests under window 3");
      await client.page.selectOption("#prefetchSelect", "1");
      conn.sendVideo({ generation: 2 });
      conn.sendVideo({ generation: 2 });
      await sleep(300);
      assert.equal(jpegRequested(conn), false, "no fallback for fragments requested under window 3");
      await fake(client, () => window.__fakeMedia.hold(false));
      for (let i = 0; i < 3; i += 1) {
        await fake(client, () => window.__fakeMedia.release());
        await sleep(50);
      }
      await waitOn(client, () => fake(client, () => window.__fakeMedia.ctl.appends.length === 4), "both fragments appended");
      assert.equal(jpegRequested(conn), false);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("a render stall of 2.5 s stops control but playback goes on when frames return", async () => {
    // The frame that returns must come before the 8 s playback time-out, and control must be on
    // before the stall: the page's clock stands throughout and moves in steps until the stall is
    // seen, however slow the machine is.
    const { client, conn } = await hevcDesk(flagged, { hold: true });
    try {
      await play(client, conn);
      await fake(client, () => window.__fakeMedia.setRanges([[0, 10]]));
      await client.takeControl();
      await until(advancing(client.page, async () => !(await client.shown("controlBadge")), 50), "the stall to stop control");
      assert.equal(await client.attr("controlButton", "title"), "控制停止原因: video-render-timeout");
      assert.equal(await client.text("emptyDetail"), "视频暂未继续显示，已停止控制");
      assert.ok((await events(client)).includes("media-stall"));
      await render(client);
      await client.waitShown("emptyState", false);
      assert.equal(await client.shown("videoScreen"), true);
      const seen = await events(client);
      assert.ok(seen.includes("media-render-resumed"));
      assert.ok(!seen.includes("media-fallback-suppressed") && !seen.includes("media-playback-timeout"));
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("8 s without a rendered frame: the flag stops with the reason; without it the page falls back and control stops as media-fallback", async () => {
    {
      // The 8 s run from the reset fragment's arrival: the page's clock stands from the start and
      // moves only in the test's steps, however long the fragment takes to reach the page.
      const { host, client, conn } = await hevcDesk(flagged, { hold: true });
      try {
        // Requests are answered, so the frame watchdog (8 s on an unanswered request) stays out of it.
        host.frameReply = (c) => c.send({ type: "video_wait", status: host.status() });
        conn.send({ type: "video_wait", status: host.status() });
        conn.sendVideo({ reset: true, generation: 1, diagnostics: RESET_DIAGNOSTICS });
        await waitOn(client, () => fake(client, () => window.__fakeMedia.ctl.appends.length === 1), "the first append");
        await client.runFor(7000);
        await sleep(100);
        assert.equal(await client.text("emptyDetail"), "正在初始化 HEVC / fMP4 播放器…");
        await client.runFor(2000);
        await client.waitText("emptyDetail", "HEVC 播放超时，JPEG 回退已禁用");
        assert.equal(await client.text("mediaNotice"), "HEVC 播放超时，JPEG 回退已禁用");
        const requests = frames(conn);
        await client.runFor(3000);
        await sleep(200);
        assert.equal(frames(conn), requests, "nothing more is asked of the host");
        assert.equal(jpegRequested(conn), false);
        const snapshot = await fake(client, () => window.__qorDiagnosticSnapshot);
        assert.ok(snapshot.rows.every((r) => r.detail.fallbackPolicy === "hevc-only"));
        assert.deepEqual(snapshot.rows.filter((r) => r.event.startsWith("media-fallback")).map((r) => r.event), ["media-fallback-suppressed"]);
        // A reset fragment that was already on its way plays again, and the failure text goes with it.
        conn.sendVideo({ reset: true, generation: 2, mediaEpoch: Date.now() - 500, diagnostics: RESET_DIAGNOSTICS });
        await waitOn(client, async () => (await render(client)) > 0 && !(await client.shown("emptyState")), "the resumed pipeline to render");
        assert.equal(await client.text("mediaNotice"), "");
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
    {
      const { host, client, conn } = await hevcDesk(plain);
      try {
        await play(client, conn);
        await fake(client, () => window.__fakeMedia.setRanges([[0, 10]]));
        await client.takeControl();
        host.frameReply = (c) => c.sendBinary(withTimeComment(flagged.jpeg, Date.now()));
        conn.sendVideo({ generation: 5 });
        await expectFallback(client, conn, "HEVC 视频时间线无效，已回退 JPEG");
        await client.waitShown("screen");
        assert.equal(await client.attr("controlButton", "title"), "控制停止原因: media-fallback");
        const history = await fake(client, () => window.__qorControlDiagnostics);
        assert.equal(history.at(-1).reason, "media-fallback");
        const snapshot = await fake(client, () => window.__qorDiagnosticSnapshot);
        assert.ok(snapshot.rows.every((r) => r.detail.fallbackPolicy === "jpeg-automatic"));
        await client.assertClean();
      } finally {
        await client.close();
      }
    }
  });

  test("with the flag, a video_wait still in flight neither runs the refused fallback again nor asks for more", async () => {
    const { host, client, conn } = await hevcDesk(flagged);
    try {
      await until(() => frames(conn) >= 3, "three requests in flight");
      const failed = host.status({ mediaError: "HEVC 启动失败: 编码器不可用" });
      for (let i = 0; i < 3; i += 1) conn.send({ type: "video_wait", status: failed });
      await client.waitText("emptyDetail", "HEVC 启动失败: 编码器不可用");
      const requests = frames(conn);
      await sleep(800);
      assert.equal(frames(conn), requests, "no frame request after the refused fallback");
      assert.equal((await events(client)).filter((e) => e === "media-fallback-suppressed").length, 1);
      assert.equal(jpegRequested(conn), false);
      // A new selection starts again.
      await reselect(client, conn);
      await until(() => frames(conn) > requests, "requests after the new selection");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("a new generation while controlling: control goes off for the resync and comes back once that generation renders", async () => {
    // The page's clock stands, so that no render stall or resync deadline runs out while the
    // machine is slow; the resync's 2.5 s pass only in the test's steps.
    const { client, conn } = await hevcDesk(flagged, { hold: true });
    try {
      await play(client, conn);
      await client.takeControl();
      const enables = () => conn.messages("control").filter((m) => m.enabled === true);
      assert.deepEqual(enables().map((m) => m.generation), [1]);
      conn.sendVideo({ reset: true, generation: 2, mediaEpoch: Date.now() - 500, diagnostics: RESET_DIAGNOSTICS });
      await client.waitShown("controlBadge", false);
      await client.waitText("controlButton", "取消恢复控制");
      await client.waitText("stateText", "正在重同步画面，随后恢复控制…");
      assert.equal(await client.attr("controlButton", "title"), "控制停止原因: video-generation-reset");
      // Nothing is asked before the new generation shows a frame.
      await client.runFor(100);
      assert.equal(enables().length, 1, "no enable before the generation renders");
      const mark = conn.received.length;
      await waitOn(client, async () => (await render(client)) > 0 && !(await client.shown("emptyState")), "generation 2 to render");
      await until(() => enables().length === 2, "the enable of the resync");
      // The host hears that the generation plays before the enable that names it.
      const sent = conn.received.slice(mark).filter((m) => m.type === "video_ready" || m.type === "control");
      const enableAt = sent.findIndex((m) => m.type === "control");
      assert.deepEqual(sent[enableAt - 1], { type: "video_ready", generation: 2 });
      assert.equal(sent[enableAt].generation, 2);
      await client.waitShown("controlBadge");
      await client.waitText("controlButton", "停止控制");
      const history = await fake(client, () => window.__qorControlDiagnostics);
      assert.deepEqual(history.slice(-3).map((entry) => [entry.enabled, entry.reason, entry.generation]),
        [[true, "server-control", 1], [false, "video-generation-reset", 2], [true, "server-control", 2]]);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("an evicted playhead moves back to the earliest retained media; control returns only after the host confirmed the disable", async () => {
    // Control must go off for the discontinuity alone: the page's clock stands until the host
    // confirms the disable (no render stall runs out however slow the machine is) and moves only
    // in the steps the test gives it.
    const { host, client, conn } = await hevcDesk(flagged, { hold: true });
    try {
      await play(client, conn);
      await client.takeControl();
      const grant = host.controlReply;
      const heldDisables = [];
      host.controlReply = (m) => {
        if (m.enabled === false) {
          heldDisables.push(m);
          return null;
        }
        return grant(m);
      };
      const frame = await fake(client, () => window.__fakeMedia.frame);
      await fake(client, (f) => {
        window.__fakeMedia.setRanges([[5, 5 + 20 * f]]);
        window.__fakeMedia.setTime(1);
      }, frame);
      conn.sendVideo({ generation: 1 });
      await until(advancing(client.page, () => fake(client, () => window.__fakeMedia.time() >= 5)), "the seek");
      assert.equal(await fake(client, () => window.__fakeMedia.time()), 5, "to the start of the retained media");
      await until(advancing(client.page, async () => !(await client.shown("controlBadge"))), "control to stop");
      assert.equal(await client.attr("controlButton", "title"), "控制停止原因: video-buffer-discontinuity");
      await until(advancing(client.page, () => heldDisables.length === 1), "the disable");
      const seek = (await fake(client, () => window.__qorDiagnosticSnapshot.rows)).find((r) => r.event === "media-seek");
      assert.equal(seek.detail.seekFrom, 1);
      assert.equal(seek.detail.seekTo, 5);
      const enables = conn.messages("control").filter((m) => m.enabled).length;
      await render(client, 3);
      // A second: the rate line, redrawn every 500 ms and blank for a window under 250 ms, then
      // shows a rate whatever part of its cycle the generation began in.
      await client.runFor(1000);
      await sleep(100);
      assert.equal(conn.messages("control").filter((m) => m.enabled).length, enables, "no enable before the disable is confirmed");
      // The presented-frame counter jumped across the seek; the rate shown counts the frames rendered.
      const rendered = Number((await client.text("fpsInfo")).match(/^实时渲染：([\d.]+) FPS/)[1]);
      assert.ok(rendered < 30, `rendered rate ${rendered}`);
      // The clock stands on: the 2.5 s the host has to grant the enable run only in the test's steps.
      const acks = (await events(client)).filter((e) => e === "control-server-ack").length;
      conn.send({ type: "control", enabled: false, currentGeneration: 1, requestId: heldDisables[0].requestId, generation: 1 });
      await until(async () => (await events(client)).filter((e) => e === "control-server-ack").length > acks, "the confirmation taken");
      const mark = conn.received.length;
      await render(client);
      const enable = await conn.waitFor((m) => m.type === "control" && m.enabled, "the enable", mark);
      const ready = conn.received.slice(mark).findIndex((m) => m.type === "video_ready");
      assert.ok(ready >= 0 && ready < conn.received.slice(mark).indexOf(enable), "video_ready goes before the enable");
      await client.waitShown("controlBadge");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("played media is cut only at a sync sample the page appended, so the browser's removal never reaches the playhead", async () => {
    // Control must stay on for the repair's sake alone: the page's clock stands (no render stall or
    // unanswered request runs out however slow the machine is) and moves only in the steps the
    // fake media's callbacks need.
    const { client, conn } = await hevcDesk(flagged, { hold: true });
    try {
      const ranges = () => fake(client, () => window.__fakeMedia.ranges().map((r) => r.map((t) => Number(t.toFixed(3)))));
      // Sync samples at 0 s and at frame 137 (4.5667 s, a time a double cannot hold exactly);
      // the playhead at 6.5 s. Cutting at playhead - 1 s (5.5) would take everything up to the
      // next sync sample, the end: the playhead with it; so would a cut that ends exactly at 137/30.
      const key = 137 / 30;
      await play(client, conn, 1, {}, Buffer.concat([initSegment(), movieFragment({ start: 0, samples: group(key) })]));
      await client.takeControl();
      conn.sendVideo({ generation: 1 }, movieFragment({ start: key, samples: group(9 - key), sequence: 2 }));
      await until(advancing(client.page, async () => JSON.stringify(await ranges()) === "[[0,9]]"), "nine seconds buffered");
      await fake(client, () => window.__fakeMedia.setTime(6.5));
      conn.sendVideo({ generation: 1 }, movieFragment({ start: 9, samples: [{ duration: 1 / 30, key: false }], sequence: 3 }));
      await until(advancing(client.page, () => fake(client, () => window.__fakeMedia.ctl.removes.length > 0)), "a removal");
      const removes = await fake(client, () => window.__fakeMedia.ctl.removes);
      assert.equal(removes.length, 1);
      assert.equal(removes[0][0], 0);
      assert.ok(removes[0][1] > key - 1 / 30 && removes[0][1] < key, `the removal ends just short of the sync sample: ${removes[0][1]}`);
      await until(advancing(client.page, async () => JSON.stringify(await ranges()) === "[[4.567,9.033]]"), "the media from the sync sample on kept");
      assert.equal(await render(client, 3), 3);
      assert.ok(!(await events(client)).includes("media-seek"), "no repair seek");
      assert.equal(await client.shown("controlBadge"), true, "control stays on");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("video_ready goes out with the first frame and then at most every 800 ms", async () => {
    // The 800 ms run from the first frame's confirmation: the page's clock stands from the start.
    const { client, conn } = await hevcDesk(flagged, { hold: true });
    try {
      await play(client, conn);
      // Media to render from.
      await fake(client, () => window.__fakeMedia.setRanges([[0, 10]]));
      const readies = () => conn.messages("video_ready").length;
      const before = readies();
      await client.runFor(1000);
      await render(client);
      await until(() => readies() > before, "a renewal after a second");
      const first = readies();
      await client.runFor(300);
      await render(client);
      await client.runFor(400);
      await render(client);
      await sleep(150);
      assert.equal(readies(), first, "none within 800 ms of the last");
      await client.runFor(100);
      await render(client);
      await until(() => readies() === first + 1, "the renewal at 800 ms");
      await render(client);
      await sleep(150);
      assert.equal(readies(), first + 1);
      await client.assertClean();
    } finally {
      await client.close();
    }
  });

  test("Chromium's own source buffer refuses HEVC: the page says so and falls back to JPEG", async () => {
    const host = new FakeHost({ loggedIn: true, formats: FORMATS, jpeg: flagged.jpeg });
    host.frameReply = (c) => {
      if (c.messages("stream").at(-1).format === "jpeg") c.sendBinary(withTimeComment(flagged.jpeg, Date.now()));
      else if (!c.sentReset) {
        c.sentReset = true;
        c.sendVideo({ reset: true, generation: 1, codec: "hvc1.1.6.L93.B0" });
      }
    };
    const client = await openClient(plain, host, { media: "claim" });
    try {
      const conn = await host.nextConnection(1);
      await conn.waitFor((m) => m.type === "stream" && m.format === "hevc-fmp4");
      await conn.waitFor((m) => m.type === "stream" && m.format === "jpeg");
      await client.waitText("mediaNotice", "无法创建 HEVC SourceBuffer，已回退 JPEG");
      await client.waitShown("screen");
      await client.assertClean();
    } finally {
      await client.close();
    }
  });
});
