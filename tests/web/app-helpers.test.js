"use strict";
// Unit tests of the client's pure helpers (web/src/lib, imported as modules): texts and languages, the
// capture-time comment, control numbering and recovery rules, input shaping and limits.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

// The helper modules, merged into one namespace once loaded; t and lt take the language last.
const LIB = path.join(__dirname, "..", "..", "web", "src", "lib");
const app = {};
test.before(async () => {
  for (const name of ["numbers", "texts", "protocol", "input-rules", "hevc", "diagnostics"]) {
    Object.assign(app, await import(path.join(LIB, name + ".js")));
  }
  app.t = (zh, en, language) => app.pickText([zh, en], language);
  app.lt = app.localize;
});

const comment = (ms, magic = "QORT") => {
  const bytes = Buffer.alloc(40);
  bytes.set([0xff, 0xd8, 0xff, 0xfe, 0x00, 0x0e]);
  bytes.write(magic, 6, "ascii");
  bytes.writeBigUInt64BE(BigInt(ms), 10);
  return new Uint8Array(bytes);
};

test("lt renders pairs by language and translates host texts only on an exact match in English", () => {
  const cases = [
    [["中文", "English"], "zh", "中文"],
    [["中文", "English"], "en", "English"],
    ["访问密码不正确", "zh", "访问密码不正确"],
    ["访问密码不正确", "en", "Incorrect access password."],
    ["请先登录", "en", "Please sign in first."],
    ["文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符", "en",
      "Text is limited to 2000 characters / 6000 UTF-8 bytes and cannot contain null characters."],
    ["文本不能含制表符、换行符和退格符以外的控制字符", "en",
      "Text cannot contain control characters other than tab, line breaks and backspace."],
    ["访问密码不正确。", "en", "访问密码不正确。"],
    ["访问密码", "en", "访问密码"],
    ["请先启用控制", "en", "请先启用控制"],
    ["<img src=x onerror=alert(1)>", "en", "<img src=x onerror=alert(1)>"],
    [null, "en", ""],
  ];
  for (const [value, language, expected] of cases) assert.equal(app.lt(value, language), expected, String(value));
  assert.equal(app.t("中", "en-ish", "en"), "en-ish");
  assert.equal(app.t("中", "en-ish", "zh"), "中");
});

test("readQuery takes only the values that count", () => {
  const cases = [
    ["", { lang: "zh", format: null, latencyStable: false, noJpegFallback: false, diagnostics: false }],
    ["?lang=en&format=jpeg&latency=stable&noJpegFallback=1&diagnostics=1",
      { lang: "en", format: "jpeg", latencyStable: true, noJpegFallback: true, diagnostics: true }],
    ["?lang=EN&format=JPEG&latency=Stable&noJpegFallback=true&diagnostics=yes",
      { lang: "zh", format: null, latencyStable: false, noJpegFallback: false, diagnostics: false }],
    ["?format=auto", { lang: "zh", format: "auto", latencyStable: false, noJpegFallback: false, diagnostics: false }],
    ["?format=hevc-fmp4", { lang: "zh", format: null, latencyStable: false, noJpegFallback: false, diagnostics: false }],
  ];
  for (const [search, expected] of cases) assert.deepEqual(app.readQuery(search), expected, search);
});

test("readFrameTimeComment reads the capture time only from the exact layout", () => {
  const max = 2 ** 53 - 1;
  const cases = [
    ["good", comment(1797483747662), 1797483747662],
    ["zero", comment(0), 0],
    ["largest safe", comment(max), max],
    ["wrong magic", comment(1000, "QORX"), null],
    ["wrong length", (() => { const b = comment(1000); b[5] = 0x0f; return b; })(), null],
    ["no comment marker", (() => { const b = comment(1000); b[3] = 0xe0; return b; })(), null],
    ["17 bytes", comment(1000).slice(0, 17), null],
    ["exactly 18 bytes", comment(1000).slice(0, 18), 1000],
    ["bytes 0 and 1 are not examined", (() => { const b = comment(77); b[0] = 0; b[1] = 0; return b; })(), 77],
    ["nothing", null, null],
  ];
  for (const [name, bytes, expected] of cases) assert.equal(app.readFrameTimeComment(bytes), expected, name);
});

test("control request ids are never 0 and wrap to 1; the generation is named only for HEVC", () => {
  const cases = [
    [0, "jpeg", 7, { type: "control", enabled: true, requestId: 1 }],
    [41, "hevc-fmp4", 3, { type: "control", enabled: true, requestId: 42, generation: 3 }],
    [41, "hevc-fmp4", 0, { type: "control", enabled: true, requestId: 42 }],
    [4294967294, "jpeg", 0, { type: "control", enabled: true, requestId: 4294967295 }],
    [4294967295, "jpeg", 0, { type: "control", enabled: true, requestId: 1 }],
  ];
  for (const [seq, format, generation, expected] of cases) {
    const { message, seq: next } = app.numberControlMessage({ type: "control", enabled: true }, seq, format, generation);
    assert.deepEqual(message, expected);
    assert.equal(next, expected.requestId);
  }
});

test("identities match only when both are complete and equal", () => {
  const a = { hostInstance: "h", sessionId: "s", build: "b1" };
  const cases = [
    [a, { hostInstance: "h", sessionId: "s", build: "other build" }, true],
    [a, { hostInstance: "h", sessionId: "t" }, false],
    [a, { hostInstance: "g", sessionId: "s" }, false],
    [{ hostInstance: "", sessionId: "" }, { hostInstance: "", sessionId: "" }, false],
    [{ hostInstance: "h" }, { hostInstance: "h" }, false],
    [null, a, false],
    [a, null, false],
  ];
  for (const [x, y, expected] of cases) assert.equal(app.identityMatches(x, y), expected, JSON.stringify([x, y]));
});

test("which closes leave a transport recovery intent", () => {
  const cases = [
    [1006, false, true], [1005, false, true], [1000, false, true], [1011, false, true], [undefined, false, true],
    [1002, false, false], [1003, false, false], [1008, false, false], [1009, false, false],
    [4000, false, false], [4999, false, false], [1006, true, false],
  ];
  for (const [code, byWatchdog, expected] of cases) {
    assert.equal(app.closeKeepsRecovery(code, byWatchdog), expected, `${code} ${byWatchdog}`);
  }
  const recoverable = [
    [{ enabled: false, errorCode: "video-not-ready", recoverable: true }, true],
    [{ enabled: false, errorCode: "video-generation-stale", recoverable: true }, true],
    [{ enabled: false, errorCode: "video-not-ready", recoverable: "true" }, false],
    [{ enabled: false, errorCode: "native-control-denied", recoverable: true }, false],
    [{ enabled: true, errorCode: "video-not-ready", recoverable: true }, false],
  ];
  for (const [msg, expected] of recoverable) assert.equal(app.isRecoverableReply(msg), expected, JSON.stringify(msg));
});

test("stream choice and the no-HEVC notice", () => {
  const both = ["jpeg", "hevc-fmp4"];
  const cases = [
    ["auto", both, true, "hevc-fmp4", false],
    ["auto", both, false, "jpeg", true],
    ["auto", ["jpeg"], false, "jpeg", false],
    ["auto", ["jpeg"], true, "jpeg", false],
    ["jpeg", both, false, "jpeg", false],
    ["jpeg", both, true, "jpeg", false],
    ["auto", "hevc-fmp4", true, "jpeg", false],
  ];
  for (const [select, formats, supported, format, notice] of cases) {
    const got = app.chooseStreamFormat(select, formats, supported);
    assert.equal(got.format, format, JSON.stringify([select, formats, supported]));
    assert.equal(app.lt(got.notice, "zh"), notice ? "浏览器无可用 HEVC 支持，使用 JPEG" : "");
  }
});

test("the prefetch window is above 1 only for HEVC with prefetch 3", () => {
  const cases = [["hevc-fmp4", "3", 3, 3], ["hevc-fmp4", "1", 3, 1], ["hevc-fmp4", "3", 1, 1], ["jpeg", "3", 3, 1]];
  for (const [format, select, limit, expected] of cases) assert.equal(app.prefetchWindow(format, select, limit), expected);
});

test("control button label: the first rule that holds", () => {
  const cases = [
    [{ enablePending: true }, "取消开启控制"],
    [{ enablePending: true, controlling: true }, "停止控制"],
    [{ enablePending: true, transportIntent: true }, "取消重连恢复"],
    [{ transportIntent: true, resyncIntent: true, controlling: true }, "取消重连恢复"],
    [{ resyncIntent: true, controlling: true }, "取消恢复控制"],
    [{ controlling: true }, "停止控制"],
    [{}, "开始控制"],
  ];
  for (const [state, label] of cases) assert.equal(app.lt(app.controlButtonLabel(state), "zh"), label, JSON.stringify(state));
});

test("pointer positions are clamped to the picture and quantised to 1/2047", () => {
  const rect = { left: 100, top: 50, width: 400, height: 200 };
  const cases = [
    [{ clientX: 300, clientY: 150 }, { x: 0.5, y: 0.5 }],
    [{ clientX: 0, clientY: 0 }, { x: 0, y: 0 }],
    [{ clientX: 900, clientY: 900 }, { x: 1, y: 1 }],
    [{ clientX: 200, clientY: 100 }, { x: 0.25, y: 0.25 }],
  ];
  for (const [point, expected] of cases) assert.deepEqual(app.normalized(point, rect), expected);
  assert.deepEqual(app.normalized({ clientX: 5, clientY: 5 }, { left: 0, top: 0, width: 0, height: 0 }), { x: 0, y: 0 });

  const q = app.compactMove({ x: 0.3, y: 1 / 4094 + 1e-9 });
  for (const v of [q.x, q.y]) assert.ok(Math.abs(v * 2047 - Math.round(v * 2047)) < 1e-9, String(v));
  assert.ok(Math.abs(q.x - 0.3) <= 0.5 / 2047);
  assert.deepEqual(app.compactMove({ x: 0, y: 1 }), { x: 0, y: 1 });
});

test("input interval: at most 20 messages per second, paced by the stream and the rendering", () => {
  const cases = [
    ["jpeg", undefined, 0, 50],
    ["jpeg", undefined, 30, 50],
    ["jpeg", undefined, 7.2, 125],
    ["hevc-fmp4", 10, 0, 100],
    ["hevc-fmp4", 60, 60, 50],
    ["hevc-fmp4", undefined, 0, 50],
    ["hevc-fmp4", 30, 0.4, 1000],
  ];
  for (const [format, fps, rendered, ms] of cases) assert.equal(app.inputInterval(format, fps, rendered), ms, `${format} ${fps} ${rendered}`);
});

test("click counts and wheel accumulation", () => {
  for (const [detail, clicks] of [[1, 1], [2, 2], [3, 3], [4, 3], [0, 1], [undefined, 1], [1.5, 1]]) {
    assert.equal(app.clickCount(detail), clicks, String(detail));
  }
  const cases = [
    // [accumulated, delta, deltaMode, result]
    [0, 3, 1, 48],
    [0, 1, 2, 120],
    [0, 500, 0, 120],
    [0, -500, 0, -120],
    [900, 120, 0, 960],
    [-900, -3, 2, -960],
    [10, NaN, 0, 10],
  ];
  for (const [acc, delta, mode, result] of cases) assert.equal(app.accumulateScroll(acc, delta, mode), result);
});

test("forwarded keys are exactly the host's set", () => {
  const yes = ["KeyA", "KeyZ", "Digit0", "F1", "F12", "Enter", "Space", "Backquote", "ArrowDown", "PageUp", "Delete",
    "ShiftRight", "ControlLeft", "AltRight", "MetaLeft"];
  const no = ["Numpad1", "NumpadEnter", "F13", "Insert", "IntlBackslash", "CapsLock", "ContextMenu", "keya", "", undefined];
  for (const code of yes) assert.equal(app.allowedCode(code), true, code);
  for (const code of no) assert.equal(app.allowedCode(code), false, String(code));
});

test("pasted text within the host's limits only: 2000 code points, 6000 UTF-8 bytes, no NUL", () => {
  const cases = [
    ["", true],
    ["x".repeat(2000), true],
    ["x".repeat(2001), false],
    ["\u{1F600}".repeat(1500), true],
    ["\u{1F600}".repeat(1501), false],
    ["你".repeat(2000), true],
    ["你".repeat(1999) + "\u{1F600}", false],
    ["a\u0000b", false],
    ["\u0000", false],
  ];
  for (const [text, ok] of cases) {
    assert.equal(app.pastedTextRefusal(text), ok ? null : app.TX.textTooLong, `${text.length} UTF-16 units`);
  }
});

test("pasted text is refused whole for a control character no key types or a lone surrogate; the rest fits a host message", () => {
  // {"type":"text","text":""} is 25 bytes; JSON writes a quote, a backslash, a tab, a line break or
  // a backspace as two. The host refuses any lone surrogate, and types no other control character.
  const control = app.TX.textControlCharacter;
  const cases = [
    ["a\u0001b", control],
    ["\u0001".repeat(2000), control],
    ["x\u000b", control],
    ["\u000cx", control],
    ["\u001b[1m", control],
    ["\u001f", control],
    ["\u007f", control],
    ["你\u0085好", control],
    ["\u009f", control],
    ["a\tb\r\nc\bd", null],
    ["\u00a0\u2028\u200b", null],
    ["\"\\".repeat(1000), null],
    ["\n".repeat(2000), null],
    ["\"".repeat(667) + "\u{1F600}".repeat(1333), null],  // the largest message: 6691 bytes
    ["\ud800", app.TX.textTooLong],
    ["a\udc00b", app.TX.textTooLong],
    ["\ude00\ud83d", app.TX.textTooLong],
    ["\ud83d\ude00", null],
  ];
  for (const [text, refusal] of cases) {
    const bytes = Buffer.byteLength(JSON.stringify(app.textMessage(text)));
    const label = `${JSON.stringify(text.slice(0, 4))}…, ${text.length} UTF-16 units, ${bytes} bytes serialized`;
    assert.equal(app.pastedTextRefusal(text), refusal, label);
    if (refusal === null) assert.ok(bytes <= 8192, label);
  }
});

test("a fallback from HEVC stops control under its own reason, with the JPEG fallback on or off", () => {
  const pair = ["HEVC 播放超时", "HEVC playback timed out"];
  const host = "HEVC 启动失败: 没有硬件编码器";
  const on = { toJpeg: true, stopReason: "media-fallback", level: "info", blankReason: "format-fallback" };
  const off = { toJpeg: false, stopReason: "media-fallback", level: "error", blankReason: "fmp4-fallback-disabled" };
  const cases = [
    [pair, false, { ...on, notice: ["HEVC 播放超时，已回退 JPEG", "HEVC playback timed out, fell back to JPEG"] }],
    [pair, true, { ...off, notice: ["HEVC 播放超时，JPEG 回退已禁用", "HEVC playback timed out, JPEG fallback is disabled for this run"] }],
    [host, false, { ...on, notice: host }],
    [host, true, { ...off, notice: host }],
  ];
  for (const [reason, disabled, expected] of cases) assert.deepEqual(app.fallbackPlan(reason, disabled), expected, `${reason} ${disabled}`);
});

test("status bar texts", () => {
  const bytes = [[NaN, "—"], [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KiB"], [1048576, "1.00 MiB"]];
  for (const [n, text] of bytes) assert.equal(app.bytesText(n), text);
  assert.equal(app.jpegFrameLine(1920, 1080, 250000, 1000), "1920 × 1080 · JPEG · 2.00 Mbps");
  const fps = [
    ["zh", false, 29.96, undefined, "实时渲染：30.0 FPS"],
    ["en", false, 12.34, 30, "Rendered: 12.3 FPS / configured 30 FPS"],
    ["zh", true, 12, undefined, "实时渲染：— FPS"],
    ["zh", false, null, undefined, "实时渲染：— FPS"],
  ];
  for (const [lang, hidden, actual, configured, text] of fps) assert.equal(app.fpsInfoText(lang, hidden, actual, configured), text);
  const latency = [
    ["zh", true, 40, "延迟：等待新画面"],
    ["en", false, null, "Latency: synchronizing…"],
    ["zh", false, 41.6, "延迟≈42 ms"],
    ["en", false, 0, "Latency ≈0 ms"],
  ];
  for (const [lang, waiting, median, text] of latency) assert.equal(app.latencyInfoText(lang, waiting, median), text);
  const permissions = [
    [null, "zh", "尚未连接 · 无法检查服务端权限"],
    [{ capture: true, input: true }, "zh", "屏幕：已授权 · 控制：已授权"],
    [{ capture: true, input: "yes" }, "en", "Screen: granted · Control: not granted"],
    [{ capture: false, input: true }, "en", "Screen: not granted · Control: granted"],
  ];
  for (const [status, lang, text] of permissions) assert.equal(app.permissionText(status, lang), text);
});

test("journal field builders copy only numbers from 0 to 2^53 - 1 under their journal names", () => {
  assert.deepEqual(app.numericHostFields({ a: 1, b: -1, c: 2 ** 53, d: "3", e: NaN, f: 0 }, [["a", "A"], ["b", "B"], ["c", "C"], ["d", "D"], ["e", "E"], ["f", "F"], ["g", "G"]]),
    { A: 1, F: 0 });
  assert.deepEqual(app.numericHostFields("not an object", [["a", "A"]]), {});
  assert.deepEqual(app.hostDeliveryFields({ requestGapMs: null, backendMs: 1.5, lastSendMs: 2, packetBytes: 300, packetsDelivered: 9, emptyPolls: 0 }),
    { hostBackendMs: 1.5, hostLastSendMs: 2, hostPacketBytes: 300, hostPacketsDelivered: 9, hostEmptyPolls: 0 });
  assert.deepEqual(app.agentStatusFields({ nativeBuffered: 10, queueBytes: 20, queueLength: 3, queueOldestMs: 4.5 }),
    { agentBufferedNow: 10, agentQueueBytesNow: 20, agentQueueLengthNow: 3, agentQueueOldestNowMs: 4.5 });
  assert.deepEqual(app.agentHeaderFields(undefined), { agentRequestTracked: false });
  assert.deepEqual(app.agentHeaderFields({ requestTracked: true, requestToHeaderMs: 12, queueBytesAtHeader: 7 }),
    { agentRequestTracked: true, agentRequestToHeaderMs: 12, agentQueueAtHeader: 7 });
});

test("hostResetFields reads the reset diagnostics of version 1 only, and known reasons only", () => {
  const header = { generation: 4, width: 1920, height: 1080, fps: 30, bitrate: 2000000 };
  const base = { hostResetReason: "unreported", hostResetGeneration: 4, hostWidth: 1920, hostHeight: 1080, hostFps: 30, hostBitrate: 2000000 };
  const diagnostics = { version: 1, resetReason: "queue-byte-limit", encoderStartReason: "restart-no-output", encoderInstance: 2,
    resetId: 7, queuePacketsBefore: 120, queueBytesBefore: 9e6, queueOldestMs: 400.5, skippedUntilKeyframe: 3, mediaEpoch: 1.7e12,
    triggerOutputSeq: 88, outputSeq: 90, packetSequence: 91, dequeueGapMs: 1, sourceMs: 2, nv12Ms: 3, encodeMs: 4 };
  const cases = [
    [header, base],
    [{ ...header, diagnostics: { ...diagnostics, version: 2 } }, base],
    [{ ...header, diagnostics }, { ...base, hostResetReason: "queue-byte-limit", hostStartReason: "restart-no-output",
      hostResetVersion: 1, hostEncoderInstance: 2, hostResetId: 7, hostQueuePackets: 120, hostQueueBytes: 9e6, hostQueueOldestMs: 400.5,
      hostSkippedSamples: 3, hostMediaEpoch: 1.7e12, hostTriggerSeq: 88, hostOutputSeq: 90, hostPacketSequence: 91,
      hostDequeueGapMs: 1, hostSourceMs: 2, hostNv12Ms: 3, hostEncodeMs: 4 }],
    [{ ...header, diagnostics: { version: 1, resetReason: "unreported", encoderStartReason: "reboot" } }, { ...base, hostResetVersion: 1 }],
    [{ ...header, diagnostics: { version: 1, resetReason: "overflow" } }, { ...base, hostResetVersion: 1 }],
  ];
  cases.forEach(([input, expected], i) => assert.deepEqual(app.hostResetFields(input), expected, `case ${i}`));
});

test("statusFields: media timings, the encoder kind and the reset and start reasons the journal knows", () => {
  const status = { encoder: "NVIDIA hevc_nvenc", mediaEpoch: 123, mediaTimings: { queuedPackets: 2, encoderInstance: 1,
    captureBackpressured: true, lastResetReason: "queue-packet-limit", waitingForKeyframe: false, encoderStartReason: "probe", queueMs: -1 } };
  assert.deepEqual(app.statusFields(status), { hostQueuedNow: 2, hostEncoderInstanceNow: 1, hostEncoderBackend: "nvidia",
    hostCaptureBackpressured: true, hostLastResetReasonNow: "queue-packet-limit", hostWaitingKeyframe: false,
    hostStartReasonNow: "probe", statusMediaEpoch: 123 });
  const backends = [["Intel QSV", "intel"], ["AMD", "amd"], ["编码器未运行", "unreported"], ["NVIDIA not running", "unreported"],
    ["", "unreported"], [null, "unreported"], ["libx265", "unreported"]];
  for (const [encoder, kind] of backends) assert.equal(app.statusFields({ encoder }).hostEncoderBackend, kind, String(encoder));
  assert.deepEqual(app.statusFields(null), { hostEncoderBackend: "unreported", hostCaptureBackpressured: false,
    hostLastResetReasonNow: null, hostWaitingKeyframe: null, hostStartReasonNow: null, statusMediaEpoch: null });
});

test("transport statistics from a parent page: three paths and non-negative safe integers only", () => {
  const good = { path: "relay", connected: true, upBytes: 1, downBytes: 2, totalBytes: 3 };
  const cases = [
    [good, true], [{ ...good, path: "p2p" }, true], [{ ...good, path: "unknown", upBytes: 0 }, true],
    [{ ...good, path: "direct" }, false], [{ ...good, totalBytes: -1 }, false], [{ ...good, upBytes: 1.5 }, false],
    [{ ...good, downBytes: 2 ** 53 }, false], [{ ...good, totalBytes: "3" }, false], [null, false],
  ];
  cases.forEach(([stats, ok], i) => assert.equal(app.validTransportStats(stats) !== null, ok, `case ${i}`));
});

test("HEVC codec texts and media source kinds", () => {
  const codecs = [["hvc1.1.6.L93.B0", true], ["hvc1.1.6.L120.B0", true], ["hvc1.2", true], ["hvc1", false], ["hvc1.", false],
    ["hvc1..1", false], ["hev1.1.6.L93.B0", false], ["hvc1.1.6.L93.B0\"", false], ["hvc1.1_6", false], [7, false]];
  for (const [codec, ok] of codecs) assert.equal(app.hevcCodecAllowed(codec), ok, String(codec));

  const mime = 'video/mp4; codecs="hvc1.1.6.L93.B0"';
  function Source() {}
  Source.isTypeSupported = (t) => t === mime;
  function Managed() {}
  Managed.isTypeSupported = () => true;
  function Untyped() {}
  function Throwing() {}
  Throwing.isTypeSupported = () => { throw new Error("no"); };
  const kind = (scope, type) => { const c = app.mediaSourceChoice(scope, type); return c && c.label; };
  assert.equal(kind({ MediaSource: Source }, mime), "mse");
  assert.equal(kind({ MediaSource: Source }, "video/mp4; codecs=\"avc1\""), null);
  assert.equal(kind({ MediaSource: Source, ManagedMediaSource: Managed }, "video/webm"), "managed");
  assert.equal(kind({ WebKitMediaSource: Source }, mime), "mse");
  assert.equal(kind({ MediaSource: Throwing, ManagedMediaSource: Managed }, mime), "managed");
  assert.equal(kind({ MediaSource: Source, ManagedMediaSource: Untyped }, "video/webm"), null, "asked through MediaSource's test");
  assert.equal(kind({ ManagedMediaSource: Untyped }, "video/webm"), "managed", "no type test at all");
  assert.equal(kind({}, mime), null);
  assert.equal(app.hevcSupported({ MediaSource: Source }), true);
  assert.equal(app.hevcSupported({}), false);
});

test("the append backlog for windows 1 and 3", () => {
  const MiB = 1024 * 1024;
  const cases = [
    [1, 0, 0, false, 100, false], [1, 0, 0, true, 100, true], [1, 1, 100, false, 100, true],
    [3, 3, 300, true, 100, false], [3, 4, 400, false, 100, true],
    [3, 1, 5 * MiB, false, 3 * MiB, false], [3, 1, 5 * MiB, false, 3 * MiB + 1, true],
  ];
  for (const [win, queued, bytes, updating, size, exceeded] of cases) {
    assert.equal(app.backlogExceeded(win, queued, bytes, updating, size), exceeded, JSON.stringify([win, queued, bytes, updating, size]));
  }
});

test("sync sample times come from the fragments' boxes: per-sample, first-sample and default flags", () => {
  const { initSegment, movieFragment, group } = require("./support/fmp4");
  const track = { timescale: 30000, defaultFlags: 0 };
  const twoGroups = [...group(1), ...group(0.5)];
  const nonSyncDefault = 0x01010000;
  const cases = [
    // [what, bytes, incoming track, expected keys]
    ["a reset: the init segment then the fragment", Buffer.concat([initSegment({ timescale: 90000 }),
      movieFragment({ start: 2, samples: twoGroups, timescale: 90000 })]), undefined, [2, 3]],
    ["a later fragment under the init's timescale", movieFragment({ start: 10, samples: group(0.1) }), track, [10]],
    ["a non-sync fragment", movieFragment({ start: 10, samples: [{ duration: 0.1, key: false }] }), track, []],
    ["first-sample flags, the rest by the init's defaults", Buffer.concat([initSegment({ defaultFlags: nonSyncDefault }),
      movieFragment({ start: 1, samples: group(1), perSampleFlags: false })]), undefined, [1]],
    ["first-sample flags, the rest by tfhd's defaults", movieFragment({ start: 1, samples: group(0.5), perSampleFlags: false,
      tfhdFlags: nonSyncDefault }), track, [1]],
    ["every sample sync by default", movieFragment({ start: 0, samples: [{ key: true, duration: 0.5 }, { key: true, duration: 0.5 }],
      perSampleFlags: false, tfhdFlags: 0 }), track, [0, 0.5]],
    ["no timescale known yet", movieFragment({ start: 1, samples: group(0.1) }), undefined, []],
    ["not MP4 at all", Buffer.alloc(64, 1), track, []],
  ];
  for (const [what, bytes, incoming, keys] of cases) {
    const out = app.fragmentSyncTimes(new Uint8Array(bytes), incoming);
    assert.deepEqual(out.keys.map((k) => Number(k.toFixed(6))), keys, what);
  }
  const reset = app.fragmentSyncTimes(new Uint8Array(initSegment({ timescale: 90000, defaultFlags: 7 })));
  assert.deepEqual(reset.track, { timescale: 90000, defaultFlags: 7 }, "the init segment's timing is carried on");
  // A message cut short keeps the sync samples read before the cut and never throws.
  const whole = Buffer.concat([movieFragment({ start: 0, samples: group(1) }), movieFragment({ start: 1, samples: group(1) })]);
  for (let cut = 0; cut < whole.length; cut += 7) {
    const { keys } = app.fragmentSyncTimes(new Uint8Array(whole.subarray(0, cut)), track);
    assert.ok(keys.length <= 2 && keys.every((k, i) => k === i), `cut at ${cut}`);
  }
});

test("pruning ends at the last known sync sample at or before the cutoff", () => {
  const cases = [[[0, 4, 8], 5.5, 4], [[0, 4, 8], 4, 4], [[0, 4, 8], 3.9, 0], [[2], 1, null], [[], 9, null]];
  for (const [keys, cutoff, end] of cases) assert.equal(app.pruneEnd(keys, cutoff), end, JSON.stringify([keys, cutoff]));
});
