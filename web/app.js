// Corvala browser client: sign-in, the remote screen, control and input.
// One strict scope on the page's single thread. Every asynchronous continuation checks the
// connection epoch (and the socket, or the picture ticket) it started under and does nothing
// once that changed, so nothing of an old connection acts on a new one.
(function (root) {
  "use strict";

  const CLIENT_BUILD = "corvala-diagnostic-log-v11";
  const RECONNECT_MS = 3000;
  const PING_MS = 2000;
  const SEND_BUFFER_LIMIT = 32768;
  const SESSION_TIMEOUT_MS = 8000;
  const LOGIN_TIMEOUT_MS = 12000;
  const LOGOUT_TIMEOUT_MS = 8000;
  const FRAME_WATCHDOG_MS = 8000;
  const JPEG_RETRY_MS = 500;
  const WAITING_RETRY_MS = 700;
  const SEND_RETRY_MS = 100;
  const LATENCY_SAMPLES = 15;
  const TELEMETRY_THROTTLE_MS = 300;
  const TELEMETRY_TICK_MS = 500;
  const CONTROL_DEADLINE_MS = 2500;
  const CONTROL_RETRY_MS = 200;
  const RECOVERY_MS = 15000;
  const PARENT_WATCH_MS = 500;
  const VIDEO_WATCHDOG_MS = 1000;
  const HEALTH_SAMPLE_MS = 5000;
  const STATS_POLL_MS = 1000;
  const STATS_HOLD_OFF_MS = 2500;
  const HISTORY_IMPORT_LIMIT = 400;
  const RENDER_STALL_MS = 2500;
  const RENDER_TIMEOUT_MS = 8000;
  const PRUNE_INTERVAL_MS = 1000;
  // Sync sample times kept for pruning; far more than the media a browser holds for a live stream.
  const MAX_KEY_TIMES = 4096;
  // How far short of a sync sample a removal ends: well under one frame at any frame rate.
  const PRUNE_SHORT_S = 0.001;
  const VIDEO_READY_MS = 800;
  const HELD_FRAME_MAX = 1920;
  const MAX_PENDING_CONTROL = 32;
  const CONTROL_HISTORY_LIMIT = 64;
  const U32_MAX = 4294967295;
  const FORMATS = ["auto", "jpeg"];
  const INFO_KEY = "corvala.connectionInfo";

  const TOUCH_HOLD_MS = 350;
  const TOUCH_SLOP = 12;
  const TOUCH_JOIN_MS = 200;
  const TOUCH_TAP_MS = 450;
  const TOUCH_MOUSE_GUARD_MS = 700;
  const POSITION_STEPS = 2047;
  const SCROLL_STEP_LIMIT = 120;
  const SCROLL_QUEUE_LIMIT = 960;
  const TEXT_MAX_CHARS = 2000;
  const TEXT_MAX_BYTES = 6000;
  // The host's limit on one message from the browser, in bytes as sent.
  const MESSAGE_MAX_BYTES = 8192;
  const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

  // Dispose reasons that are part of normal operation; others mean the connection was lost.
  const EXPECTED_DISPOSE = new Set(["show-login", "connect-replace", "user-logout", "pagehide", "unspecified-cleanup"]);
  // Close codes after which a dropped transport must not bring control back by itself.
  const NO_RECOVERY_CLOSE_CODES = new Set([1002, 1003, 1008, 1009]);

  // The physical keys the host accepts; anything else stays with the browser.
  const ALLOWED_CODES = new Set([
    ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((c) => "Key" + c),
    ..."0123456789".split("").map((d) => "Digit" + d),
    ...Array.from({ length: 12 }, (_, i) => "F" + (i + 1)),
    "Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft", "BracketRight",
    "Backslash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash",
    "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown", "Delete",
    "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
  ]);

  // [element id, Chinese, English]: text content replaced on a language switch.
  const STATIC_TEXT = [
    ["loginTitle", "连接这台电脑", "Connect to this computer"],
    ["loginLead", "输入服务端 App 中显示的访问密码。", "Enter the access password shown in the host app."],
    ["passwordLabel", "访问密码", "Access password"],
    ["loginHint", "仅供可信内网或 VPN 使用。不要把此 HTTP 端口直接暴露到公网。",
      "For trusted LAN or VPN use only. Never expose this HTTP port to the internet."],
    ["showPassword", "显示", "Show"],
    ["loginButton", "连接", "Connect"],
    ["controlButton", "开始控制", "Start control"],
    ["pasteButton", "发送文字", "Send text"],
    ["fullscreenButton", "全屏", "Fullscreen"],
    ["logoutButton", "退出", "Sign out"],
    ["emptyTitle", "正在等待第一帧画面", "Waiting for the first frame"],
    ["emptyDetail", "请确认服务端已授予“屏幕录制”权限", "Make sure the host has granted Screen Recording"],
    ["controlBadge", "控制已开启 · 双指轻点右键 · Ctrl + Alt + Shift + Esc 可停止",
      "Control is on · two-finger tap for right-click · Ctrl + Alt + Shift + Esc to stop"],
    ["textDialogTitle", "发送文字到远程电脑", "Send text to the remote computer"],
    ["textDialogLead", "适合输入中文或一段文本，最多 2000 字 / 6000 字节。快捷键请先点击远程画面再按；部分系统快捷键会被本机截获。",
      "Best for Chinese or a block of text, up to 2000 characters / 6000 bytes. Click the remote screen before pressing shortcuts; some system shortcuts are captured locally."],
    ["cancelText", "取消", "Cancel"],
    ["sendText", "发送", "Send"],
  ];

  // [element id, attribute, Chinese, English].
  const STATIC_ATTR = [
    ["screen", "alt", "远程桌面画面，点击此处后可输入快捷键", "Remote desktop image; click here to send keystrokes"],
    ["videoScreen", "aria-label", "远程桌面 HEVC 视频，点击此处后可输入快捷键", "Remote desktop HEVC video; click here to send keystrokes"],
    ["screenStage", "aria-label", "远程桌面", "Remote desktop"],
    ["mediaSelect", "aria-label", "画面编码格式", "Frame encoding format"],
    ["textInput", "placeholder", "在这里粘贴或输入文字…", "Paste or type text here…"],
  ];

  const MEDIA_OPTIONS = [["自动 · HEVC 优先", "Auto · prefer HEVC"], ["JPEG 兼容", "JPEG compatible"]];

  // Host texts (always Chinese) with their English rendering; matched on the whole text only.
  const SERVER_EN = new Map([
    ["访问密码不正确", "Incorrect access password."],
    ["尝试过于频繁，请 60 秒后重试", "Too many attempts. Try again in 60 seconds."],
    ["请求过多", "Too many requests."],
    ["认证暂不可用", "Authentication is temporarily unavailable."],
    ["仅允许使用 App 中显示的本机或内网地址", "Only the local or LAN address shown in the host app may be used."],
    ["会话已退出或过期，请重新登录", "The session ended or expired. Please sign in again."],
    ["会话已失效", "The session is no longer valid."],
    ["已有浏览器连接，请先断开原会话", "Another browser is already connected. Disconnect that session first."],
    ["来源不匹配，请从当前地址登录", "Origin mismatch. Sign in from the current address."],
    ["来源不匹配", "Origin mismatch."],
    ["拒绝跨站请求", "Cross-site request rejected."],
    ["无法创建会话", "Could not create a session."],
    ["画面速度需要在 1–60 FPS 之间", "Frame rate must be between 1 and 60 FPS."],
    ["画面格式切换过快，请重新连接", "Frame format changed too quickly. Reconnect."],
    ["控制消息无效", "Invalid control message."],
    ["客户端只能发送 JSON 控制消息", "The client may only send JSON control messages."],
    ["坐标必须在 0 到 1 之间", "Coordinates must be between 0 and 1."],
    ["不支持此按键", "Unsupported key."],
    ["不支持此鼠标按钮", "Unsupported mouse button."],
    ["滚动超出范围", "Scroll amount out of range."],
    ["文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符",
      "Text is limited to 2000 characters / 6000 UTF-8 bytes and cannot contain null characters."],
    ["桌面后台异常", "The desktop backend failed."],
    ["桌面后台响应无效", "The desktop backend returned an invalid response."],
    ["画面数据过大", "Frame data is too large."],
    ["HEVC 格式参数无效", "Invalid HEVC format parameters."],
    ["HEVC 分片大小无效", "Invalid HEVC packet size."],
    ["HEVC 分片头无效", "Invalid HEVC packet header."],
    ["HEVC 分片元数据无效", "Invalid HEVC packet metadata."],
    ["HEVC MP4 分片结构无效", "Invalid HEVC MP4 fragment structure."],
    ["HEVC MP4 box 大小无效", "Invalid HEVC MP4 box size."],
    ["HEVC 分片存在多余数据", "HEVC packet has trailing data."],
    ["HEVC 视频缺少初始化分片", "HEVC video is missing its initialization fragment."],
    ["视频未继续显示，已停止控制", "Video stopped updating; control was stopped."],
    ["连接超时，已释放鼠标键盘", "Connection timed out; mouse and keyboard were released."],
    ["输入请求过快，已断开连接", "Too many input requests; the connection was closed."],
    ["请先登录", "Please sign in first."],
  ]);

  // Labels of control stop reasons for the journal; other reasons are shown as they are.
  const STOP_REASONS = new Map([
    ["video-render-timeout", "播放器 2.5 秒没有新渲染帧"],
    ["video-lease-expired", "服务端 video_ready 续租超时"],
    ["video-buffer-discontinuity", "播放位置已脱离保留缓冲，执行重同步"],
    ["video-generation-reset", "fMP4 代次/初始化重置"],
    ["video-resync-timeout", "播放器重同步等待超时"],
    ["transport-recovery-timeout", "连接恢复等待超时"],
    ["connection-closed", "应用 WebSocket 关闭"],
    ["page-hidden", "页面切到后台"],
    ["user-stop", "用户主动停止"],
  ]);

  // Text pairs [Chinese, English] the client writes itself.
  const TX = {
    connecting: ["正在连接…", "Connecting…"],
    viewOnly: ["仅查看", "View only"],
    inControl: ["正在控制", "In control"],
    waitingReconnect: ["等待重连", "Waiting to reconnect"],
    waitingAvailable: ["正在等待可用画面", "Waiting for an available frame"],
    screenDisabled: ["画面与控制已停用", "Screen and control are disabled"],
    closedDisabled: ["连接已断开，画面与控制均已停用", "The connection closed; screen and control are disabled"],
    sessionExpired: ["会话已过期或共享已重启，请重新登录", "The session expired or sharing restarted. Please sign in again."],
    unreachable: ["无法连接服务端，请检查网络，并确认 App 已开始共享。正在自动重试…",
      "Could not reach the host. Check the network and that the host app is sharing. Retrying automatically…"],
    busy: ["已有浏览器连接。请先退出原会话；本页会自动重试。",
      "Another browser is connected. Sign out that session first; this page retries automatically."],
    closedReconnecting: ["连接已断开，已停用控制。正在尝试重新连接…", "The connection closed and control was disabled. Reconnecting…"],
    cannotReach: ["无法连接服务端", "Could not reach the host"],
    loginFailed: ["无法登录", "Could not sign in"],
    signedOut: ["已退出", "Signed out"],
    logoutUnconfirmed: ["已断开控制，但未能确认服务器退出。请恢复网络后重新退出，或在 App 停止共享。",
      "Control was disconnected, but the host did not confirm the sign-out. Restore the network and sign out again, or stop sharing in the host app."],
    pageRestored: ["页面已恢复，请重新连接", "The page was restored. Please reconnect."],
    connectionProblem: ["连接异常", "Connection problem"],
    inputNoEffect: ["输入未生效", "Input had no effect"],
    checkRecording: ["正在等待画面，请检查被控电脑的屏幕录制权限", "Waiting for a frame; check Screen Recording on the host"],
    grantRecording: ["请在服务端授权屏幕录制，然后重新打开 App", "Grant Screen Recording in the host app, then reopen it"],
    noHevc: ["浏览器无可用 HEVC 支持，使用 JPEG", "No HEVC support in this browser; using JPEG"],
    startingHevc: ["正在启动 HEVC 硬件编码…", "Starting HEVC hardware encoding…"],
    startingJpeg: ["正在启动 JPEG 兼容画面…", "Starting JPEG-compatible frames…"],
    receiveTimeout: ["画面接收超时，已停用控制", "Timed out waiting for a frame; control was disabled"],
    jpegDecodeFailed: ["JPEG 画面解码失败，正在重试", "JPEG frame failed to decode; retrying"],
    resyncing: ["正在重同步画面，随后恢复控制…", "Resynchronizing video; control will resume…"],
    textTooLong: ["最多 2000 字 / 6000 UTF-8 字节（表情符号可能占更多字节）",
      "At most 2000 characters / 6000 UTF-8 bytes (emoji may use more bytes)"],
    showPassword: ["显示", "Show"],
    hidePassword: ["隐藏", "Hide"],
    hideInfo: ["隐藏连接信息", "Hide connection info"],
    showInfo: ["显示连接信息", "Show connection info"],
    noStatus: ["尚未连接 · 无法检查服务端权限", "Not connected · cannot check host permissions"],
    granted: ["已授权", "granted"],
    notGranted: ["未授权", "not granted"],
    client: ["客户端", "Client"],
    host: ["主机", "Host"],
    unknownVersion: ["未报告版本", "unknown version"],
    stopReason: ["控制停止原因", "Control stop reason"],
    cancelEnable: ["取消开启控制", "Cancel enabling control"],
    cancelReconnect: ["取消重连恢复", "Cancel reconnect recovery"],
    cancelResync: ["取消恢复控制", "Cancel control recovery"],
    stopControl: ["停止控制", "Stop control"],
    startControl: ["开始控制", "Start control"],
    fallbackSuffix: ["，已回退 JPEG", ", fell back to JPEG"],
    fallbackDisabledSuffix: ["，JPEG 回退已禁用", ", JPEG fallback is disabled for this run"],
    requestTimedOut: ["请求超时", "The request timed out"],
    initializingHevc: ["正在初始化 HEVC / fMP4 播放器…", "Initializing the HEVC / fMP4 player…"],
    videoStopped: ["视频暂未继续显示，已停止控制", "Video stopped updating; control was disabled"],
  };

  // ---- Pure helpers (no page, no state): exported under Node for the unit tests ----

  function finite(x) {
    return typeof x === "number" && Number.isFinite(x);
  }

  function clamp(x, lo, hi) {
    return Math.min(hi, Math.max(lo, x));
  }

  function pickText(pair, language) {
    return language === "en" ? pair[1] : pair[0];
  }

  // A pair is rendered by language; a host text is translated in English only on an exact match.
  function localize(value, language) {
    if (Array.isArray(value)) return pickText(value, language);
    const text = value === undefined || value === null ? "" : String(value);
    if (language === "en" && SERVER_EN.has(text)) return SERVER_EN.get(text);
    return text;
  }

  // The page parameters that count; anything else means the default.
  function readQuery(search) {
    const params = new URLSearchParams(search || "");
    const format = params.get("format");
    return {
      lang: params.get("lang") === "en" ? "en" : "zh",
      format: format === "auto" || format === "jpeg" ? format : null,
      latencyStable: params.get("latency") === "stable",
      noJpegFallback: params.get("noJpegFallback") === "1",
      diagnostics: params.get("diagnostics") === "1",
    };
  }

  // Capture time (Unix ms) from the comment segment right after the start-of-image marker,
  // or null when the image does not carry one in exactly that layout.
  function readFrameTimeComment(bytes) {
    const head = [0xff, 0xfe, 0x00, 0x0e, 0x51, 0x4f, 0x52, 0x54];
    if (!bytes || bytes.length < 18) return null;
    for (let i = 0; i < head.length; i += 1) {
      if (bytes[2 + i] !== head[i]) return null;
    }
    let value = 0;
    for (let i = 10; i < 18; i += 1) value = value * 256 + bytes[i];
    return value;
  }

  function prefetchWindow(format, selectValue, hostPrefetchLimit) {
    return format === "hevc-fmp4" && selectValue === "3" ? hostPrefetchLimit : 1;
  }

  // Control request ids are unsigned 32-bit, never 0, and wrap to 1.
  function nextRequestId(seq) {
    return seq >= U32_MAX ? 1 : seq + 1;
  }

  function identityMatches(a, b) {
    if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
    if (typeof a.hostInstance !== "string" || a.hostInstance === "") return false;
    if (typeof a.sessionId !== "string" || a.sessionId === "") return false;
    return a.hostInstance === b.hostInstance && a.sessionId === b.sessionId;
  }

  function copyIdentity(identity) {
    return identity ? { hostInstance: identity.hostInstance, sessionId: identity.sessionId, build: identity.build } : null;
  }

  function isRecoverableReply(msg) {
    return Boolean(msg) && msg.enabled === false && msg.recoverable === true &&
      (msg.errorCode === "video-not-ready" || msg.errorCode === "video-generation-stale");
  }

  // Whether a closed socket may leave a transport recovery intent behind.
  function closeKeepsRecovery(code, byWatchdog) {
    if (byWatchdog) return false;
    if (!finite(code) || code === 0) return true;
    return !NO_RECOVERY_CLOSE_CODES.has(code) && code < 4000;
  }

  // The stream format to request and the notice to show. The notice is only given when the host
  // offered HEVC: a host that serves JPEG only leaves nothing to explain.
  function chooseStreamFormat(selectValue, formats, hevcSupported) {
    const preferHevc = selectValue !== "jpeg";
    const offered = Array.isArray(formats) && formats.includes("hevc-fmp4");
    const format = preferHevc && offered && hevcSupported ? "hevc-fmp4" : "jpeg";
    const notice = preferHevc && offered && !hevcSupported ? TX.noHevc : "";
    return { format, notice };
  }

  function extendReason(reason, suffix) {
    return Array.isArray(reason) ? [reason[0] + suffix[0], reason[1] + suffix[1]] : reason;
  }

  // What leaving HEVC does: with the JPEG fallback on, switch and say why; with it off, stay
  // blank with the reason. Either way control stops under a reason of its own, so the journal
  // and the control button tell it apart from a user's stop.
  function fallbackPlan(reason, fallbackDisabled) {
    if (!fallbackDisabled) {
      return { toJpeg: true, stopReason: "media-fallback", notice: extendReason(reason, TX.fallbackSuffix),
        level: "info", blankReason: "format-fallback" };
    }
    return { toJpeg: false, stopReason: "media-fallback", notice: extendReason(reason, TX.fallbackDisabledSuffix),
      level: "error", blankReason: "fmp4-fallback-disabled" };
  }

  function permissionText(status, language) {
    if (!status) return pickText(TX.noStatus, language);
    const screen = pickText(status.capture ? TX.granted : TX.notGranted, language);
    const control = pickText(status.input === true ? TX.granted : TX.notGranted, language);
    return language === "en" ? `Screen: ${screen} · Control: ${control}` : `屏幕：${screen} · 控制：${control}`;
  }

  function stopReasonLabel(reason) {
    return STOP_REASONS.get(reason) || String(reason);
  }

  // Label of the control button: the first rule that holds.
  function controlButtonLabel(state) {
    const intent = state.transportIntent || state.resyncIntent;
    if (state.enablePending && !state.controlling && !intent) return TX.cancelEnable;
    if (state.transportIntent) return TX.cancelReconnect;
    if (state.resyncIntent) return TX.cancelResync;
    if (state.controlling) return TX.stopControl;
    return TX.startControl;
  }

  // Position relative to the picture's box, each axis clamped to 0..1.
  function normalized(point, rect) {
    const x = rect && rect.width > 0 ? (point.clientX - rect.left) / rect.width : 0;
    const y = rect && rect.height > 0 ? (point.clientY - rect.top) / rect.height : 0;
    return { x: clamp(finite(x) ? x : 0, 0, 1), y: clamp(finite(y) ? y : 0, 0, 1) };
  }

  function compactMove(pos) {
    return { x: Math.round(pos.x * POSITION_STEPS) / POSITION_STEPS, y: Math.round(pos.y * POSITION_STEPS) / POSITION_STEPS };
  }

  // Least time between two pointer (or two wheel) messages: at most 20 per second, fewer when
  // the stream or the measured rendering is slower, never fewer than one per second.
  function inputInterval(format, headerFps, renderedFps) {
    const nominal = format === "hevc-fmp4" ? (finite(headerFps) && headerFps > 0 ? headerFps : 30) : 20;
    const rendered = finite(renderedFps) && renderedFps > 0 ? Math.ceil(renderedFps) : nominal;
    return 1000 / Math.max(1, Math.min(20, nominal, rendered));
  }

  function clickCount(detail) {
    return Number.isInteger(detail) && detail > 0 ? Math.min(3, detail) : 1;
  }

  // One wheel delta added to an accumulated axis: lines count 16, pages 120, pixels 1.
  function accumulateScroll(accumulated, delta, deltaMode) {
    if (!finite(delta)) return accumulated;
    const factor = deltaMode === 1 ? 16 : deltaMode === 2 ? 120 : 1;
    const step = clamp(delta * factor, -SCROLL_STEP_LIMIT, SCROLL_STEP_LIMIT);
    return clamp(accumulated + step, -SCROLL_QUEUE_LIMIT, SCROLL_QUEUE_LIMIT);
  }

  function allowedCode(code) {
    return ALLOWED_CODES.has(code);
  }

  function utf8Length(text) {
    let bytes = 0;
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return bytes;
  }

  // The host ends the whole session on text it refuses, so the dialog refuses it first:
  // more than 2000 code points, more than 6000 UTF-8 bytes, a NUL character, a lone surrogate
  // (not valid JSON text for the host), or a message above the host's 8192 bytes once
  // serialized, where JSON writes most control characters as six bytes each.
  function pastedTextAllowed(text) {
    if (typeof text !== "string") return false;
    if (text.includes("\u0000") || LONE_SURROGATE.test(text)) return false;
    if (Array.from(text).length > TEXT_MAX_CHARS || utf8Length(text) > TEXT_MAX_BYTES) return false;
    return utf8Length(JSON.stringify(textMessage(text))) <= MESSAGE_MAX_BYTES;
  }

  function bytesText(n) {
    if (!finite(n)) return "—";
    if (n >= 1048576) return (n / 1048576).toFixed(2) + " MiB";
    if (n >= 1024) return (n / 1024).toFixed(1) + " KiB";
    return n.toFixed(0) + " B";
  }

  function mbps(bytes, elapsedMs) {
    return (elapsedMs > 0 ? (bytes * 8) / (elapsedMs * 1000) : 0).toFixed(2);
  }

  function jpegFrameLine(width, height, bytes, elapsedMs) {
    return `${width} × ${height} · JPEG · ${mbps(bytes, elapsedMs)} Mbps`;
  }

  function hevcFrameLine(language, meta, bytes, elapsedMs) {
    const target = finite(meta.bitrate) ? (meta.bitrate / 1000000).toFixed(1) : "—";
    return `${meta.width} × ${meta.height} · HEVC / fMP4 · ${mbps(bytes, elapsedMs)} Mbps · ` +
      pickText(["目标", "target"], language) + ` ${target} Mbps`;
  }

  function fpsInfoText(language, hidden, actual, configuredFps) {
    let text = pickText(["实时渲染：", "Rendered: "], language) + (hidden || actual === null ? "—" : actual.toFixed(1)) + " FPS";
    if (finite(configuredFps)) text += pickText([" / 配置 ", " / configured "], language) + configuredFps + " FPS";
    return text;
  }

  function latencyInfoText(language, waitingForPicture, medianMs) {
    if (waitingForPicture) return pickText(["延迟：等待新画面", "Latency: waiting for frames"], language);
    if (medianMs === null || medianMs === undefined) return pickText(["延迟：校时中…", "Latency: synchronizing…"], language);
    return pickText(["延迟≈", "Latency ≈"], language) + Math.round(medianMs) + " ms";
  }

  // Host media timings are shown in Chinese only, after the language-dependent explanation.
  function latencyTitle(language, best, timings) {
    let title = pickText(["经时钟校正的媒体时间轴→浏览器渲染估算；不含输入/采样前画面年龄/屏幕扫描。",
      "Clock-corrected media timeline→render estimate; excludes input, pre-sampling frame age and display scanout."], language);
    if (best && finite(best.rtt)) title += ` RTT ${best.rtt.toFixed(1)} ms, ±${(best.rtt / 2).toFixed(1)} ms`;
    if (timings && typeof timings === "object") {
      const fields = [["主机准备", "sourceMs"], ["GPU转色", "gpuConvertMs"], ["NV12回读", "nv12ReadbackMs"], ["MFT入", "mftInputMs"],
        ["MFT出", "mftOutputMs"], ["fMP4", "fmp4WrapMs"], ["排队", "queueMs"]];
      const one = (v) => (finite(v) ? v.toFixed(1) : "—");
      title += " · " + fields.map(([label, key]) => label + " " + one(timings[key])).join(" / ") + " ms";
    }
    return title;
  }

  // Transport figures of an embedding page's DataChannel, from its statistics record.
  function transportTexts(language, stats) {
    let name = pickText(["DataChannel · 未连接/等待统计", "DataChannel · waiting for stats"], language);
    if (stats && stats.connected === true) {
      if (stats.path === "relay") name = pickText(["DataChannel · TURN 转发", "DataChannel · TURN relay"], language);
      else if (stats.path === "p2p") name = pickText(["DataChannel · P2P 直连", "DataChannel · direct P2P"], language);
      else name = pickText(["DataChannel · 路径探测中", "DataChannel · detecting route"], language);
    }
    if (stats && finite(stats.rttMs)) name += " · RTT " + Math.round(stats.rttMs) + " ms";
    if (!stats) return { name, path: "unknown", traffic: "", trafficTitle: "" };
    const traffic = pickText(["本次 DC ↑", "Session DC ↑"], language) + bytesText(stats.upBytes) + " ↓" +
      bytesText(stats.downBytes) + pickText([" · 合计 ", " · total "], language) + bytesText(stats.totalBytes);
    const trafficTitle = stats.accounting === "ice-pair-stats"
      ? pickText(["按实际选中 ICE 传输统计累计，可能包含协议开销；路径切换/自动重连累计。",
        "Cumulative selected ICE transport statistics, possibly including protocol overhead; survives path changes/reconnects."], language)
      : pickText(["DataChannel 应用数据（含隧道帧头/HTTP/控制），不含 UDP/DTLS 开销；本页通话累计（含重新连通），刷新外层页面归零。",
        "DataChannel application data including tunnel/HTTP/control framing, excluding UDP/DTLS overhead; includes reconnects; reset on outer-page reload."], language);
    return { name, path: stats.path || "unknown", traffic, trafficTitle };
  }

  // ---- HEVC: codec texts, media source kinds, the append backlog ----

  const MAX_VIDEO_PACKET = 8388608;
  const HEVC_CODEC = /^hvc1(\.[A-Za-z0-9]+)+$/;
  const HEVC_PROBES = ["hvc1.1.6.L60.B0", "hvc1.1.6.L93.B0", "hvc1.1.6.L120.B0", "hvc1"];

  function hevcMime(codec) {
    return `video/mp4; codecs="${codec}"`;
  }

  // Only "hvc1" followed by dotted groups of letters and digits; a bare "hvc1" names no profile.
  function hevcCodecAllowed(codec) {
    return typeof codec === "string" && HEVC_CODEC.test(codec);
  }

  // The first media source kind of `scope` (a window) that exists and accepts `mime`: the
  // ordinary one (or its prefixed form) first, then the managed one. A kind without a type test
  // of its own is asked through MediaSource's; a test that throws rules its kind out.
  function mediaSourceChoice(scope, mime = "") {
    const ordinary = scope.MediaSource || scope.WebKitMediaSource;
    const kinds = [["mse", ordinary], ["managed", scope.ManagedMediaSource]];
    for (const [label, ctor] of kinds) {
      if (typeof ctor !== "function") continue;
      try {
        const owner = typeof ctor.isTypeSupported === "function" ? ctor
          : ordinary && typeof ordinary.isTypeSupported === "function" ? ordinary : null;
        if (!mime || !owner || owner.isTypeSupported(mime)) return { ctor, label };
      } catch (_) { /* this kind cannot say: skip it */ }
    }
    return null;
  }

  function hevcSupported(scope) {
    return HEVC_PROBES.some((codec) => mediaSourceChoice(scope, hevcMime(codec)) !== null);
  }

  // Whether one more fragment would overrun the append queue, judged by the prefetch window
  // the fragment was requested under.
  function backlogExceeded(requestWindow, queued, queuedBytes, updating, size) {
    if (requestWindow <= 1) return queued > 0 || Boolean(updating);
    return queued >= 4 || queuedBytes + size > MAX_VIDEO_PACKET;
  }

  // Where a browser may cut played media: the sync samples of the fragments this page appends.
  // A removal that ends inside a group of pictures runs on to the next sync sample, so the page
  // only cuts at one it knows of. `track` carries the timescale and default sample flags from the
  // initialisation segment (a reset fragment holds it) to the fragments after it. Returns the
  // updated track and the presentation times, in seconds, of the sync samples found; a box that
  // does not fit ends the walk with what was read so far.
  function fragmentSyncTimes(bytes, track = { timescale: 0, defaultFlags: 0 }) {
    const out = { track: { timescale: track.timescale, defaultFlags: track.defaultFlags }, keys: [] };
    if (!bytes || typeof bytes.byteLength !== "number") return out;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const u32 = (at) => view.getUint32(at);
    const u64 = (at) => u32(at) * 4294967296 + u32(at + 4);
    // sample_is_non_sync_sample clear, or marked as depending on no other picture.
    const isSync = (flags) => (flags & 0x10000) === 0 || ((flags >>> 24) & 3) === 2;
    let traf = null;
    function walk(start, end) {
      let at = start;
      while (at + 8 <= end) {
        let size = u32(at);
        let header = 8;
        if (size === 1) {
          if (at + 16 > end) return;
          size = u64(at + 8);
          header = 16;
        } else if (size === 0) {
          size = end - at;
        }
        if (size < header || at + size > end) return;
        visit(String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]), at + header, at + size);
        at += size;
      }
    }
    function visit(type, start, end) {
      const version = bytes[start];
      const flags = end - start >= 4 ? u32(start) & 0xffffff : 0;
      switch (type) {
        case "moov": case "trak": case "mdia": case "mvex": case "moof":
          walk(start, end);
          break;
        case "traf":
          traf = { base: 0, defaultFlags: out.track.defaultFlags, defaultDuration: 0 };
          walk(start, end);
          traf = null;
          break;
        case "mdhd":
          if (end - start >= (version === 1 ? 24 : 16)) out.track.timescale = u32(start + (version === 1 ? 20 : 12));
          break;
        case "trex":
          if (end - start >= 24) out.track.defaultFlags = u32(start + 20);
          break;
        case "tfhd": {
          if (!traf) break;
          let at = start + 8;
          if (flags & 0x01) at += 8;
          if (flags & 0x02) at += 4;
          if (flags & 0x08) { if (at + 4 <= end) traf.defaultDuration = u32(at); at += 4; }
          if (flags & 0x10) at += 4;
          if ((flags & 0x20) && at + 4 <= end) traf.defaultFlags = u32(at);
          break;
        }
        case "tfdt":
          if (traf && end - start >= (version === 1 ? 12 : 8)) traf.base = version === 1 ? u64(start + 4) : u32(start + 4);
          break;
        case "trun": {
          if (!traf || !(out.track.timescale > 0) || end - start < 8) break;
          const count = u32(start + 4);
          let at = start + 8;
          if (flags & 0x01) at += 4;
          let firstFlags = null;
          if (flags & 0x04) { if (at + 4 > end) break; firstFlags = u32(at); at += 4; }
          const fields = [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length;
          let time = traf.base;
          for (let i = 0; i < count && at + fields * 4 <= end; i += 1) {
            let duration = traf.defaultDuration;
            let sampleFlags = i === 0 && firstFlags !== null ? firstFlags : traf.defaultFlags;
            let offset = 0;
            if (flags & 0x100) { duration = u32(at); at += 4; }
            if (flags & 0x200) at += 4;
            if (flags & 0x400) { sampleFlags = u32(at); at += 4; }
            if (flags & 0x800) { offset = version === 0 ? u32(at) : view.getInt32(at); at += 4; }
            if (isSync(sampleFlags)) out.keys.push((time + offset) / out.track.timescale);
            time += duration;
          }
          traf.base = time;
          break;
        }
        default:
          break;
      }
    }
    walk(0, bytes.byteLength);
    return out;
  }

  // The end of a removal of played media: the last sync sample at or before `cutoff`, or null.
  function pruneEnd(keys, cutoff) {
    let end = null;
    for (const key of keys) {
      if (key <= cutoff) end = key;
      else break;
    }
    return end;
  }

  // ---- Journal field builders: host and agent diagnostics reduced to whitelisted numbers ----

  const HOST_RESET_LABELS = new Map([
    ["encoder-start", "编码器新实例首个初始化包"],
    ["queue-packet-limit", "主机编码输出队列包数超限"],
    ["queue-byte-limit", "主机编码输出队列字节超限"],
    ["queue-both-limits", "主机队列包数/字节门槛均曾触发"],
    ["unreported", "主机未上报重置原因（旧版本）"],
  ]);
  const START_REASONS = new Set(["unspecified", "stream-begin", "restart-no-output", "restart-capture-size", "restart-encoder-error", "probe"]);
  const MAX_SAFE = Number.MAX_SAFE_INTEGER;

  function numericHostFields(source, mapping) {
    const out = {};
    if (!source || typeof source !== "object") return out;
    for (const [from, to] of mapping) {
      const v = source[from];
      if (finite(v) && v >= 0 && v <= MAX_SAFE) out[to] = v;
    }
    return out;
  }

  const RESET_NUMBERS = [
    ["version", "hostResetVersion"], ["encoderInstance", "hostEncoderInstance"], ["resetId", "hostResetId"],
    ["queuePacketsBefore", "hostQueuePackets"], ["queueBytesBefore", "hostQueueBytes"], ["queueOldestMs", "hostQueueOldestMs"],
    ["queuePacketLimit", "hostQueuePacketLimit"], ["queueByteLimit", "hostQueueByteLimit"],
    ["encodedSampleBytes", "hostEncodedSampleBytes"], ["droppedPackets", "hostDroppedPackets"],
    ["totalDroppedPackets", "hostTotalDroppedPackets"], ["overflowCount", "hostOverflowCount"],
    ["coalescedOverflows", "hostCoalescedOverflows"], ["skippedUntilKeyframe", "hostSkippedSamples"],
    ["resyncWaitMs", "hostResyncWaitMs"], ["triggerOutputSeq", "hostTriggerSeq"], ["outputSeq", "hostOutputSeq"],
    ["packetSequence", "hostPacketSequence"], ["mediaEpoch", "hostMediaEpoch"], ["inFlight", "hostInFlight"],
    ["dequeueGapMs", "hostDequeueGapMs"], ["sourceMs", "hostSourceMs"], ["nv12Ms", "hostNv12Ms"], ["encodeMs", "hostEncodeMs"],
  ];

  function hostResetFields(header) {
    const h = header && typeof header === "object" ? header : {};
    const out = Object.assign({ hostResetReason: "unreported", hostResetGeneration: h.generation },
      numericHostFields(h, [["width", "hostWidth"], ["height", "hostHeight"], ["fps", "hostFps"], ["bitrate", "hostBitrate"]]));
    const d = h.diagnostics;
    if (d && typeof d === "object" && d.version === 1) {
      if (HOST_RESET_LABELS.has(d.resetReason) && d.resetReason !== "unreported") out.hostResetReason = d.resetReason;
      if (START_REASONS.has(d.encoderStartReason)) out.hostStartReason = d.encoderStartReason;
      Object.assign(out, numericHostFields(d, RESET_NUMBERS));
    }
    return out;
  }

  function hostDeliveryFields(d) {
    return numericHostFields(d, [["requestGapMs", "hostRequestGapMs"], ["backendMs", "hostBackendMs"],
      ["lastSendMs", "hostLastSendMs"], ["packetBytes", "hostPacketBytes"], ["packetsDelivered", "hostPacketsDelivered"],
      ["emptyPolls", "hostEmptyPolls"]]);
  }

  function agentStatusFields(d) {
    return numericHostFields(d, [["nativeBuffered", "agentBufferedNow"], ["queueBytes", "agentQueueBytesNow"],
      ["queueLength", "agentQueueLengthNow"], ["queueOldestMs", "agentQueueOldestNowMs"]]);
  }

  function agentHeaderFields(d) {
    const tracked = Boolean(d && typeof d === "object" && d.requestTracked === true);
    return Object.assign({ agentRequestTracked: tracked }, numericHostFields(d, [
      ["requestToHeaderMs", "agentRequestToHeaderMs"], ["nativeBufferedAtRequest", "agentBufferedAtRequest"],
      ["queueBytesAtRequest", "agentQueueAtRequest"], ["queueOldestAtRequestMs", "agentOldestAtRequestMs"],
      ["nativeBufferedAtHeader", "agentBufferedAtHeader"], ["queueBytesAtHeader", "agentQueueAtHeader"],
      ["queueOldestAtHeaderMs", "agentOldestAtHeaderMs"]]));
  }

  const TIMING_FIELDS = [
    ["queuedPackets", "hostQueuedNow"], ["queuedBytes", "hostQueuedBytesNow"], ["oldestQueueMs", "hostOldestNowMs"],
    ["queueMs", "hostQueuePopMs"], ["dequeueGapMs", "hostPopGapMs"], ["encoderInstance", "hostEncoderInstanceNow"],
    ["lastResetId", "hostLastResetIdNow"], ["resetsEmitted", "hostResetsEmitted"], ["overflowCount", "hostOverflowsTotal"],
    ["capturePauseCount", "hostCapturePauseCount"], ["capturePausedMs", "hostCapturePausedMs"],
    ["captureSkippedSlots", "hostCaptureSkippedSlots"], ["encoderInFlight", "hostEncoderInFlight"],
    ["flowPacketBudget", "hostFlowPacketBudget"], ["lastOutputAgeMs", "hostLastOutputAgeMs"],
  ];

  // The journal's view of a host status: its media timings and the kind of encoder it names.
  function statusFields(status) {
    const s = status && typeof status === "object" ? status : {};
    const timings = s.mediaTimings && typeof s.mediaTimings === "object" ? s.mediaTimings : {};
    const out = numericHostFields(timings, TIMING_FIELDS);
    const encoder = typeof s.encoder === "string" ? s.encoder.toLowerCase() : "";
    let backend = "unreported";
    if (encoder && !encoder.includes("未运行") && !encoder.includes("not running")) {
      if (encoder.includes("nvidia")) backend = "nvidia";
      else if (encoder.includes("intel")) backend = "intel";
      else if (encoder.includes("amd")) backend = "amd";
    }
    out.hostEncoderBackend = backend;
    out.hostCaptureBackpressured = timings.captureBackpressured === true;
    out.hostLastResetReasonNow = HOST_RESET_LABELS.has(timings.lastResetReason) ? timings.lastResetReason : null;
    out.hostWaitingKeyframe = typeof timings.waitingForKeyframe === "boolean" ? timings.waitingForKeyframe : null;
    out.hostStartReasonNow = START_REASONS.has(timings.encoderStartReason) ? timings.encoderStartReason : null;
    out.statusMediaEpoch = finite(s.mediaEpoch) ? s.mediaEpoch : null;
    return out;
  }

  function countableBytes(n) {
    return Number.isSafeInteger(n) && n >= 0;
  }

  // A transport statistics record from an embedding page, or null when it is malformed.
  function validTransportStats(stats) {
    if (!stats || typeof stats !== "object") return null;
    if (!["unknown", "p2p", "relay"].includes(stats.path)) return null;
    if (!countableBytes(stats.upBytes) || !countableBytes(stats.downBytes) || !countableBytes(stats.totalBytes)) return null;
    return stats;
  }

  // Message builders: the exact members the host accepts for each type.
  function pointerMessage(pos) {
    return { type: "pointer", x: pos.x, y: pos.y };
  }

  function buttonMessage(pos, button, down, clicks) {
    return { type: "button", x: pos.x, y: pos.y, button, down, clicks };
  }

  function scrollMessage(dx, dy) {
    return { type: "scroll", dx, dy };
  }

  function keyMessage(code, down) {
    return { type: "key", code, down, repeat: false };
  }

  function textMessage(text) {
    return { type: "text", text };
  }

  // Numbers a control message under control protocol 2; the generation is named only while an
  // HEVC generation is current.
  function numberControlMessage(message, seq, format, generation) {
    const id = nextRequestId(seq);
    const numbered = { type: "control", enabled: message.enabled, requestId: id };
    if (format === "hevc-fmp4" && generation > 0) numbered.generation = generation;
    return { message: numbered, seq: id };
  }

  const pure = {
    t: (zh, en, language) => pickText([zh, en], language),
    lt: localize,
    readQuery,
    readFrameTimeComment,
    prefetchWindow,
    nextRequestId,
    identityMatches,
    isRecoverableReply,
    closeKeepsRecovery,
    chooseStreamFormat,
    fallbackPlan,
    permissionText,
    stopReasonLabel,
    controlButtonLabel,
    normalized,
    compactMove,
    inputInterval,
    clickCount,
    accumulateScroll,
    allowedCode,
    pastedTextAllowed,
    bytesText,
    jpegFrameLine,
    hevcFrameLine,
    fpsInfoText,
    latencyInfoText,
    latencyTitle,
    transportTexts,
    pointerMessage,
    buttonMessage,
    scrollMessage,
    keyMessage,
    textMessage,
    numberControlMessage,
    hevcCodecAllowed,
    mediaSourceChoice,
    hevcSupported,
    backlogExceeded,
    fragmentSyncTimes,
    pruneEnd,
    numericHostFields,
    hostResetFields,
    hostDeliveryFields,
    agentStatusFields,
    agentHeaderFields,
    statusFields,
    validTransportStats,
    HOST_RESET_LABELS,
    SERVER_EN,
    STATIC_TEXT,
    STATIC_ATTR,
    MEDIA_OPTIONS,
    ALLOWED_CODES,
    TX,
  };

  if (typeof module === "object" && module.exports) {
    module.exports = pure;
    return;
  }

  // ---- Browser: page elements and settings ----

  const MM = root.QorMediaMetrics;
  const doc = root.document;
  const $ = (id) => doc.getElementById(id);
  const el = {};
  ["loginView", "deskView", "loginForm", "password", "showPassword", "loginButton", "loginError", "logoutButton",
    "fullscreenButton", "stateDot", "stateText", "mediaSelect", "latencySelect", "prefetchSelect", "controlButton",
    "pasteButton", "diagnosticButton", "screenStage", "emptyState", "emptyTitle", "emptyDetail", "screen", "videoScreen",
    "heldVideoFrame", "controlBadge", "connectionInfoToggle", "connectionInfo", "fpsInfo", "frameInfo", "latencyInfo",
    "bufferInfo", "transportInfo", "trafficInfo", "buildInfo", "mediaNotice", "permissionInfo", "textDialog", "textForm",
    "textInput", "textError", "cancelText", "sendText"].forEach((id) => { el[id] = $(id); });

  const query = readQuery(root.location.search);
  let lang = query.lang;
  const diagnosticEvents = query.diagnostics || root.__CORVALA_DIAGNOSTICS__ === true;
  const disableJpegFallback = query.noJpegFallback || root.__CORVALA_NO_JPEG_FALLBACK__ === true;
  const tunnelled = Boolean(root.__tunnelWsShim);
  const framed = (() => { try { return root.parent !== root; } catch (_) { return true; } })();

  // ---- Section state ----
  // Each section keeps its page-lifetime state in one object, made by the section's factory
  // (createConnection, createFrames, ...) when start() runs. Code of one section that reads or
  // changes another's state names that section, so what crosses sections shows where it is used.

  let connection = null;
  let frames = null;
  let video = null;
  let telemetry = null;
  let control = null;
  let input = null;
  let journalState = null;

  function t(zh, en) {
    return pickText([zh, en], lang);
  }

  function lt(value) {
    return localize(value, lang);
  }

  function nowMs() {
    return performance.now();
  }

  function socketOpen() {
    return Boolean(connection.ws) && connection.ws.readyState === WebSocket.OPEN;
  }

  function activePicture() {
    return connection.mediaFormat === "hevc-fmp4" ? el.videoScreen : el.screen;
  }

  function show(node, visible) {
    node.classList.toggle("hidden", !visible);
  }

  // ---- Journal (only with the journal module present) ----

  function createJournal() {
    return {
      store: null,
      drawer: null,
      healthTimer: null,
      // Host and agent figures of the last reset header and status, laid under every row.
      lastHostReset: {},
      lastHostDelivery: {},
      lastAgentDiagnostics: {},
    };
  }

  // The embedding page's peer connection and data channel, when a same-origin parent has them.
  function parentLink() {
    const host = embedding();
    if (!host) return null;
    try {
      const link = host.parent.__dc;
      return link && typeof link === "object" ? link : null;
    } catch (_) {
      return null;
    }
  }

  function latestBufferedRange() {
    const pick = (ranges) => (ranges && ranges.length > 0
      ? { start: ranges.start(ranges.length - 1), end: ranges.end(ranges.length - 1) } : null);
    try {
      return pick(video.sourceBuffer ? video.sourceBuffer.buffered : el.videoScreen.buffered);
    } catch (_) {
      return null;
    }
  }

  // The page's state under a journal row: only whitelisted keys survive the store's cleaning.
  function diagnosticContext() {
    const now = nowMs();
    const v = el.videoScreen;
    const hevc = connection.mediaFormat === "hevc-fmp4";
    const delay = video.playbackDelay;
    const cadence = frames.cadence;
    const st = telemetry.transportStats;
    const link = parentLink();
    let pc = null;
    let dc = null;
    if (link) {
      try {
        pc = link.pc || null;
        dc = link.dc || null;
      } catch (_) { /* a parent in the middle of replacing its transport */ }
    }
    const range = latestBufferedRange();
    const hostEpoch = journalState.lastHostReset.hostMediaEpoch;
    const statusEpoch = connection.lastStatus && finite(connection.lastStatus.mediaEpoch) ? connection.lastStatus.mediaEpoch : null;
    const both = finite(hostEpoch) && statusEpoch !== null;
    const drawer = journalState.drawer ? journalState.drawer.metrics() : { open: false, renderMs: 0, rows: 0 };
    const stateOf = (fromParent, key) => (fromParent !== undefined && fromParent !== null ? fromParent
      : st && typeof st[key] === "string" ? st[key] : "absent");
    return Object.assign({}, journalState.lastHostReset, journalState.lastHostDelivery, journalState.lastAgentDiagnostics,
      statusFields(connection.lastStatus), {
        hostBuild: connection.identity && typeof connection.identity.build === "string" ? connection.identity.build : null,
        fallbackPolicy: disableJpegFallback ? "hevc-only" : "jpeg-automatic",
        heldFrameVisible: video.heldFrameVisible,
        lastDisruptionReason: video.lastDisruption.reason,
        lastDisruptionWall: video.lastDisruption.wall,
        underrunCushionMs: delay.underrunMs,
        adaptiveTargetMs: delay.target * 1000,
        arrivalJitterMs: delay.jitterMs,
        playbackRateTarget: delay.desiredRate,
        playbackRateMode: delay.mode,
        filteredBufferAheadMs: delay.filteredAhead === null ? null : delay.filteredAhead * 1000,
        waitingEvents: video.waitingEvents,
        waitingTotalMs: video.waitingTotalMs,
        waitingMaxMs: video.waitingMaxMs,
        waitingActiveMs: video.waitingStarted === null ? null : now - video.waitingStarted,
        requestToBinaryMs: frames.requestToBinaryMs,
        latencyEpoch: video.latencyEpoch,
        latencyEpochSource: video.latencyEpochSource,
        frameInflight: frames.requests.length,
        prefetchWindow: currentPrefetchWindow(),
        appendQueuedBytes: video.appendQueuedBytes,
        frameRequestIntervalMs: cadence.intervalMs,
        frameCadenceLateMs: cadence.lateMs,
        frameSkippedSlots: cadence.skippedSlots,
        frameTimerLateMs: frames.timerLateMs,
        frameSchedulerBlocked: frames.schedulerBlocked,
        controlRequestPending: control.pendingRequests.size,
        controlProtocol: control.protocolV2 ? 2 : 1,
        logPanelOpen: drawer.open,
        logRenderMs: drawer.renderMs,
        logRowsRendered: drawer.rows,
        mediaEpochMatchesHost: both ? hostEpoch === statusEpoch : null,
        hostEpochDeltaMs: both ? hostEpoch - statusEpoch : null,
        pcState: stateOf(pc ? pc.connectionState : null, "pcState"),
        dcState: stateOf(dc ? dc.readyState : null, "dcState"),
        iceState: stateOf(pc ? pc.iceConnectionState : null, "iceState"),
        wsState: connection.ws ? connection.ws.readyState : 3,
        path: st && typeof st.path === "string" ? st.path : tunnelled ? "unknown" : "direct-ws",
        session: st ? st.session : undefined,
        rttMs: st ? st.rttMs : undefined,
        bufferedAmount: dc && finite(dc.bufferedAmount) ? dc.bufferedAmount : st && finite(st.bufferedAmount) ? st.bufferedAmount : 0,
        wsBufferedAmount: connection.ws ? connection.ws.bufferedAmount : 0,
        mediaLatencyMs: MM.median(telemetry.latencySamples),
        renderedFps: telemetry.renderedFps,
        decodeMs: telemetry.lastDecodeMs,
        playbackStrategy: el.latencySelect.value,
        generation: video.currentGeneration,
        format: connection.mediaFormat,
        renderIdleMs: hevc && video.startedAt > 0 ? now - (video.lastRenderedAt || video.startedAt) : null,
        packetIdleMs: frames.lastPacketAt === null ? null : now - frames.lastPacketAt,
        receivedPackets: frames.receivedPackets,
        renderedFrames: video.renderedFrames,
        bufferAheadMs: range ? MM.playableAhead(v.buffered, v.currentTime, headerFps()) * 1000 : null,
        targetMs: videoTarget() * 1000,
        mediaTime: v.currentTime,
        bufferStart: range ? range.start : null,
        bufferEnd: range ? range.end : null,
        playbackRate: v.playbackRate,
        readyState: v.readyState,
        paused: v.paused,
        appendPending: video.appendQueue.length,
        appendUpdating: Boolean(video.sourceBuffer && video.sourceBuffer.updating),
        controlling: control.controlling,
        framePending: frames.pending,
        hidden: doc.hidden,
        leaseAgeMs: video.lastReady > 0 ? now - video.lastReady : null,
      });
  }

  // One journal row with the page's state under it, mirrored to a framing page; nothing at all
  // (not even the context) without the journal module.
  function journal(category, event, level, title, detail) {
    if (!journalState.store) return null;
    let row = null;
    try {
      row = journalState.store.add(category, event, level, title, Object.assign(diagnosticContext(), detail || {}));
    } catch (_) {
      return null;
    }
    if (row) postToParent({ k: "corvala-app-diagnostic", row });
    return row;
  }

  function dispatchDiagnostic(name, detail) {
    if (!diagnosticEvents) return;
    try {
      root.dispatchEvent(new CustomEvent(name, { detail }));
    } catch (_) { /* a listener's failure is not the page's */ }
  }

  // The journal and its drawer exist only when the journal module was loaded.
  function startJournal() {
    const log = root.QorDiagnosticLog;
    if (!log || typeof log.createStore !== "function") return;
    try {
      journalState.store = log.createStore({ source: "app", build: CLIENT_BUILD });
    } catch (_) {
      journalState.store = null;
      return;
    }
    try {
      journalState.drawer = typeof log.mount === "function" ? log.mount(journalState.store, {
        button: el.diagnosticButton, document: doc, context: diagnosticContext, container: el.deskView, label: "诊断",
      }) : null;
    } catch (_) {
      journalState.drawer = null;
    }
    if (journalState.drawer && journalState.drawer.head) {
      journalState.drawer.head.appendChild(el.connectionInfoToggle);
      el.connectionInfoToggle.hidden = false;
    }
    journalState.healthTimer = setInterval(() => {
      if (connection.wanted || tunnelled) journal("system", "health-sample", "info", "5秒状态快照（不等于断线）");
      if (journalState.drawer) journalState.drawer.refresh();
    }, HEALTH_SAMPLE_MS);
  }

  // ---- Views, state line, empty state, texts ----

  function setState(kind, text) {
    connection.lastState = { kind, text };
    el.stateDot.className = kind ? "dot " + kind : "dot";
    el.stateText.textContent = lt(text);
  }

  function showEmpty(title, detail) {
    connection.lastBlank = { title, detail };
    el.emptyTitle.textContent = lt(title);
    el.emptyDetail.textContent = lt(detail);
    show(el.emptyState, true);
  }

  function setEmptyDetail(detail) {
    connection.lastBlank = { title: connection.lastBlank ? connection.lastBlank.title : TX.waitingAvailable, detail };
    el.emptyTitle.textContent = lt(connection.lastBlank.title);
    el.emptyDetail.textContent = lt(detail);
  }

  function renderPermissionInfo(status) {
    el.permissionInfo.textContent = permissionText(status, lang);
  }

  function renderMediaNotice() {
    el.mediaNotice.textContent = connection.fallbackNotice ? lt(connection.fallbackNotice) : "";
  }

  function readInfoVisibility() {
    try {
      return root.sessionStorage.getItem(INFO_KEY) === "visible";
    } catch (_) {
      return false;
    }
  }

  function showConnectionInfo(visible) {
    el.connectionInfo.hidden = !visible;
    el.deskView.dataset.infoHidden = visible ? "false" : "true";
    el.connectionInfoToggle.textContent = lt(visible ? TX.hideInfo : TX.showInfo);
    el.connectionInfoToggle.setAttribute("aria-expanded", visible ? "true" : "false");
    el.connectionInfoToggle.setAttribute("aria-pressed", visible ? "true" : "false");
    try {
      root.sessionStorage.setItem(INFO_KEY, visible ? "visible" : "hidden");
    } catch (_) { /* storage may be unavailable; the bar then follows this page only */ }
  }

  function applyI18n() {
    doc.documentElement.lang = lang === "en" ? "en" : "zh-CN";
    for (const [id, zh, en] of STATIC_TEXT) {
      const node = $(id);
      if (node) node.textContent = t(zh, en);
    }
    for (const [id, attr, zh, en] of STATIC_ATTR) {
      const node = $(id);
      if (node) node.setAttribute(attr, t(zh, en));
    }
    Array.from(el.mediaSelect.options).forEach((option, i) => {
      if (MEDIA_OPTIONS[i]) option.textContent = lt(MEDIA_OPTIONS[i]);
    });
    el.showPassword.textContent = lt(el.password.type === "text" ? TX.hidePassword : TX.showPassword);
    el.connectionInfoToggle.textContent = lt(el.connectionInfo.hidden ? TX.showInfo : TX.hideInfo);
    if (connection.lastState) setState(connection.lastState.kind, connection.lastState.text);
    if (connection.lastBlank) {
      el.emptyTitle.textContent = lt(connection.lastBlank.title);
      el.emptyDetail.textContent = lt(connection.lastBlank.detail);
    }
    renderPermissionInfo(connection.lastStatus);
    renderMediaNotice();
    refreshTelemetry(true);
    updateControls();
  }

  // ---- Connection ----

  function createConnection() {
    return {
      wanted: false,
      connected: false,
      // The page's connection generation: every asynchronous continuation checks it.
      epoch: 0,
      ws: null,
      identity: null,
      lastStatus: null,
      inputGranted: false,
      serverFault: false,
      mediaFormat: "jpeg",
      selectingStream: false,
      availableFormats: ["jpeg"],
      userChoseFormat: false,
      hasSelectedStream: false,
      fallbackNotice: "",
      initialAuthPending: true,
      deferredLogin: false,
      reconnectTimer: null,
      pingTimer: null,
      // What the state line and the empty state show, for re-rendering in another language.
      lastState: null,
      lastBlank: null,
      lastEncoderInstance: null,
      // Set from pagehide to pageshow: the browser hides a page only after pagehide while it unloads.
      unloading: false,
    };
  }

  // Sends one message, or refuses (false) instead of queueing behind a congested socket.
  function send(message) {
    const isControl = message.type === "control";
    if (!socketOpen() || connection.ws.bufferedAmount > SEND_BUFFER_LIMIT) {
      if (isControl || message.type === "release") {
        journal("control", "control-send-blocked", "warn", "控制/释放请求未提交：WebSocket 未打开或发送缓冲超过门槛",
          { enabled: isControl ? message.enabled : null, reason: message.type });
      }
      return false;
    }
    let out = message;
    let request = null;
    if (isControl && control.protocolV2) {
      const numbered = numberControlMessage(message, control.requestSeq, connection.mediaFormat, video.currentGeneration);
      control.requestSeq = numbered.seq;
      out = numbered.message;
      request = {
        id: out.requestId,
        enabled: out.enabled,
        generation: out.generation === undefined ? null : out.generation,
        epoch: connection.epoch,
        identity: copyIdentity(connection.identity),
        deadline: control.resume ? control.resume.deadline
          : control.reconnect ? control.reconnect.deadline : nowMs() + CONTROL_DEADLINE_MS,
      };
    } else if (isControl) {
      out = { type: "control", enabled: message.enabled };
    }
    connection.ws.send(JSON.stringify(out));
    if (request) {
      if (control.pendingRequests.size >= MAX_PENDING_CONTROL) {
        control.pendingRequests.delete(control.pendingRequests.keys().next().value);
      }
      control.pendingRequests.set(request.id, request);
      if (request.enabled) {
        control.latestEnableRequest = request.id;
      } else {
        control.latestDisableRequest = request.id;
        control.latestEnableRequest = null;
      }
    }
    if (isControl || message.type === "release") {
      const title = message.type === "release" ? "释放输入请求已提交 WS（不是服务端确认）"
        : message.enabled ? "开启控制请求已提交 WS（等待服务端确认）" : "关闭控制请求已提交 WS（等待服务端确认）";
      journal("control", "control-request-sent", "info", title, {
        enabled: isControl ? message.enabled : null,
        reason: message.type,
        requestId: request ? request.id : null,
        requestGeneration: request ? request.generation : null,
      });
    }
    if (request) updateControls();
    return true;
  }

  function ping() {
    const wall = Date.now();
    telemetry.clockSync.sent(wall, nowMs());
    send({ type: "ping", clientTime: wall });
  }

  function fetchWithTimeout(url, options, timeoutMs) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new Error(t(...TX.requestTimedOut))), timeoutMs);
    return fetch(url, Object.assign({ cache: "no-store", credentials: "same-origin", signal: controller.signal }, options))
      .finally(() => clearTimeout(timer));
  }

  async function readJson(reply) {
    const body = await reply.json();
    if (!body || typeof body !== "object") throw new Error("unexpected reply");
    return body;
  }

  async function connect() {
    if (!connection.wanted) return;
    disposeSocket(Boolean(control.reconnect), "connect-replace");
    const ticket = connection.epoch;
    setState("", TX.connecting);
    let session;
    try {
      const reply = await fetchWithTimeout("/api/session", {}, SESSION_TIMEOUT_MS);
      if (connection.epoch !== ticket || !connection.wanted) return;
      if (reply.status === 401) {
        showLogin(TX.sessionExpired);
        return;
      }
      if (!reply.ok) throw new Error("session probe " + reply.status);
      session = await readJson(reply);
    } catch (_) {
      if (connection.epoch === ticket && connection.wanted) retry(TX.unreachable);
      return;
    }
    if (connection.epoch !== ticket || !connection.wanted) return;
    if (control.reconnect && !identityMatches(control.reconnect.identity, session)) {
      control.dormant = null;
      cancelReconnectControl();
      control.resumeCancelled = true;
    }
    if (session.busy === true) {
      retry(TX.busy);
      return;
    }
    openSocket(ticket);
  }

  function openSocket(ticket) {
    let socket;
    try {
      const scheme = root.location.protocol === "https:" ? "wss:" : "ws:";
      socket = new WebSocket(scheme + "//" + root.location.host + "/ws");
      socket.binaryType = "arraybuffer";
    } catch (_) {
      if (connection.epoch === ticket && connection.wanted) retry(TX.unreachable);
      return;
    }
    connection.ws = socket;
    journal("ws", "ws-connect-attempt", "info", "尝试建立应用 WebSocket");
    const current = () => connection.ws === socket && connection.epoch === ticket;
    socket.onopen = () => { if (current()) onSocketOpen(ticket, socket); };
    socket.onmessage = (event) => { if (current()) onSocketMessage(event, ticket, socket); };
    socket.onclose = (event) => { if (current()) onSocketClose(event, socket); };
    socket.onerror = () => { /* the close that follows does the work */ };
  }

  function closeSocket(socket) {
    try {
      socket.close();
    } catch (_) { /* already closing */ }
  }

  // Closes a socket the page gave up on and runs the close path at once: a host that stopped
  // answering may never complete the closing handshake, and the page must not wait for it.
  function abandonSocket(socket = connection.ws) {
    if (!socket) return;
    closeSocket(socket);
    if (socket === connection.ws) onSocketClose(null, socket);
  }

  function onSocketOpen(ticket, socket) {
    journal("ws", "ws-open", "info", "应用 WebSocket 已打开");
    connection.connected = true;
    connection.serverFault = false;
    setState("online", TX.viewOnly);
    telemetry.mediaWindowBytes = 0;
    telemetry.frames = 0;
    telemetry.frameWindow = nowMs();
    ping();
    clearInterval(connection.pingTimer);
    connection.pingTimer = setInterval(() => { if (connection.ws === socket && connection.epoch === ticket) ping(); }, PING_MS);
    updateControls();
  }

  function onSocketMessage(event, ticket, socket) {
    if (event.data instanceof ArrayBuffer) {
      frames.receivedPackets += 1;
      frames.lastPacketAt = nowMs();
      receiveBinary(event.data, ticket, socket);
      return;
    }
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (_) {
      abandonSocket(socket);
      return;
    }
    if (!msg || typeof msg !== "object") return;
    switch (msg.type) {
      case "hello": onHello(msg); break;
      case "stream": onStreamReply(msg, socket); break;
      case "status":
        telemetry.clockSync.received(msg.clientTime, msg.serverTime, Date.now(), nowMs());
        updateStatus(msg.status);
        refreshTelemetry(true);
        break;
      case "waiting":
        if (!connection.selectingStream && connection.mediaFormat === "jpeg") onWaiting(msg);
        break;
      case "video_wait":
        if (!connection.selectingStream && connection.mediaFormat === "hevc-fmp4") onVideoWait(msg);
        break;
      case "video":
        if (!connection.selectingStream) onVideoHeader(msg, socket);
        break;
      case "control":
        journal("control", "control-server-ack", msg.enabled === false ? "warn" : "info", "收到服务端控制确认", {
          enabled: msg.enabled === true,
          reason: typeof msg.reason === "string" ? msg.reason : "server-control",
          requestId: finite(msg.requestId) ? msg.requestId : null,
          requestGeneration: finite(msg.generation) ? msg.generation : null,
          serverGeneration: finite(msg.currentGeneration) ? msg.currentGeneration : null,
          replyRecoverable: typeof msg.recoverable === "boolean" ? msg.recoverable : null,
          errorCode: typeof msg.errorCode === "string" ? msg.errorCode : null,
        });
        handleControlReply(msg);
        break;
      case "error": onHostError(msg); break;
      case "input_error":
        setState("online", typeof msg.message === "string" && msg.message ? msg.message : TX.inputNoEffect);
        break;
      default: break;
    }
  }

  function onHello(msg) {
    const caps = msg.capabilities && typeof msg.capabilities === "object" ? msg.capabilities : {};
    control.protocolV2 = caps.controlProtocol === 2;
    frames.hostPrefetchLimit = caps.videoPrefetch === 3 ? 3 : 1;
    connection.identity = msg.identity && typeof msg.identity === "object" ? msg.identity : null;
    const build = connection.identity && typeof connection.identity.build === "string" && connection.identity.build
      ? connection.identity.build : lt(TX.unknownVersion);
    el.buildInfo.textContent = `${lt(TX.client)} ${CLIENT_BUILD} · ${lt(TX.host)} ${build}`;
    verifyReconnectControl(connection.identity);
    updateStatus(msg.status, true);
    selectStream(Array.isArray(msg.formats) ? msg.formats : ["jpeg"]);
  }

  function onStreamReply(msg, socket) {
    if (!connection.selectingStream || msg.format !== connection.mediaFormat) {
      abandonSocket(socket);
      return;
    }
    connection.selectingStream = false;
    forgetFrameRequests();
    video.pendingHeader = null;
    video.halted = false;
    connection.mediaFormat = msg.format === "hevc-fmp4" ? "hevc-fmp4" : "jpeg";
    if (connection.mediaFormat === "jpeg") resetVideo();
    updateControls();
    scheduleFrame(0);
  }

  function onHostError(msg) {
    const message = typeof msg.message === "string" && msg.message ? msg.message : "";
    connection.selectingStream = false;
    connection.serverFault = true;
    control.dormant = null;
    cancelReconnectControl();
    setControl(false, message || "server-error");
    setState("offline", message || TX.connectionProblem);
  }

  function onSocketClose(event, socket) {
    const byWatchdog = frames.watchdogClosedSocket === socket;
    const code = event && finite(event.code) && event.code !== 0 ? event.code : 1006;
    journal("ws", "ws-close", "error", "应用 WebSocket 关闭：检查同时间 DC/媒体记录",
      { code, reason: byWatchdog ? "frame-watchdog" : "socket-close" });
    if (closeKeepsRecovery(event ? event.code : undefined, byWatchdog)) {
      offerReconnectControl();
    } else {
      cancelReconnectControl();
      control.resumeCancelled = true;
    }
    disposeSocket(Boolean(control.reconnect), byWatchdog ? "frame-watchdog" : "ws-onclose");
    // The watchdog's reason says more than the generic text: it stays while the page reconnects.
    retry(byWatchdog ? TX.receiveTimeout : TX.closedReconnecting);
  }

  function disposeSocket(keepRecovery = false, reason = "unspecified-cleanup") {
    const expected = EXPECTED_DISPOSE.has(reason);
    if (connection.ws || video.mediaSource) journal("ws", "ws-dispose", expected ? "info" : "warn", "应用主动清理 WS/播放器", { disposeReason: reason });
    forgetFrameRequests();
    frames.hostPrefetchLimit = 1;
    control.pendingRequests.clear();
    control.latestEnableRequest = null;
    control.latestDisableRequest = null;
    control.protocolV2 = false;
    if (!keepRecovery) cancelReconnectControl();
    if (!connection.wanted || doc.hidden) control.dormant = null;
    connection.epoch += 1;
    clearTimeout(connection.reconnectTimer);
    connection.reconnectTimer = null;
    clearInterval(connection.pingTimer);
    connection.pingTimer = null;
    releaseInput();
    if (connection.ws) {
      const old = connection.ws;
      old.onopen = old.onclose = old.onerror = old.onmessage = null;
      closeSocket(old);
      connection.ws = null;
    }
    telemetry.clockSync = new MM.ClockSync();
    resetMediaMetrics();
    connection.connected = false;
    connection.inputGranted = false;
    frames.pending = false;
    connection.selectingStream = false;
    video.halted = false;
    connection.mediaFormat = "jpeg";
    connection.lastStatus = null;
    renderPermissionInfo(null);
    blankScreen(TX.closedDisabled, true, expected ? "info" : "warn", expected ? "expected-dispose" : "connection-closed");
  }

  function retry(detail) {
    journal("ws", "ws-retry", "warn", "应用 WebSocket 计划 3 秒后重连（与 DC 重建分开）");
    if (!connection.wanted) return;
    setState("offline", TX.waitingReconnect);
    setEmptyDetail(detail);
    clearTimeout(connection.reconnectTimer);
    connection.reconnectTimer = setTimeout(() => {
      connection.reconnectTimer = null;
      connect();
    }, RECONNECT_MS);
  }

  function showLogin(message = "") {
    connection.wanted = false;
    disposeSocket(false, "show-login");
    show(el.deskView, false);
    show(el.loginView, true);
    el.loginError.textContent = lt(message);
    el.password.type = "password";
    el.showPassword.textContent = lt(TX.showPassword);
    el.password.focus();
  }

  function showDesk() {
    connection.wanted = true;
    show(el.loginView, false);
    show(el.deskView, true);
    connect();
  }

  async function submitLogin(event) {
    event.preventDefault();
    if (connection.initialAuthPending) {
      connection.deferredLogin = true;
      return;
    }
    if (connection.wanted && el.loginView.classList.contains("hidden")) return;
    connection.epoch += 1;
    const ticket = connection.epoch;
    el.loginButton.disabled = true;
    el.loginError.textContent = "";
    try {
      const reply = await fetchWithTimeout("/api/login", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ password: el.password.value }),
      }, LOGIN_TIMEOUT_MS);
      let body = {};
      try {
        body = await readJson(reply);
      } catch (_) {
        body = {};
      }
      if (!reply.ok) {
        throw new Error(typeof body.error === "string" && body.error ? lt(body.error) : lt(TX.loginFailed));
      }
      el.password.value = "";
      if (connection.epoch === ticket) showDesk();
    } catch (error) {
      el.loginError.textContent = (error && error.message) || lt(TX.loginFailed);
    } finally {
      el.loginButton.disabled = false;
    }
  }

  async function signOut() {
    connection.wanted = false;
    disposeSocket(false, "user-logout");
    let message = TX.logoutUnconfirmed;
    try {
      const reply = await fetchWithTimeout("/api/logout", { method: "POST" }, LOGOUT_TIMEOUT_MS);
      if (reply.ok) message = TX.signedOut;
    } catch (_) { /* unconfirmed */ }
    showLogin(message);
  }

  async function firstSessionProbe() {
    const ticket = connection.epoch;
    let reply;
    try {
      reply = await fetchWithTimeout("/api/session", {}, SESSION_TIMEOUT_MS);
    } catch (_) {
      connection.initialAuthPending = false;
      if (connection.epoch !== ticket) return;
      if (control.reconnect) showDesk();
      else showLogin(TX.cannotReach);
      return;
    }
    connection.initialAuthPending = false;
    if (connection.epoch !== ticket) return;
    if (reply.ok || (reply.status !== 401 && control.reconnect)) {
      connection.deferredLogin = false;
      showDesk();
      return;
    }
    showLogin("");
    if (connection.deferredLogin && el.password.value !== "") {
      connection.deferredLogin = false;
      el.loginForm.requestSubmit();
    }
  }

  // ---- Host status and stream selection ----

  function updateStatus(status, inHello = false) {
    const s = status && typeof status === "object" ? status : {};
    if (s.mediaDelivery && typeof s.mediaDelivery === "object") {
      Object.assign(journalState.lastHostDelivery, hostDeliveryFields(s.mediaDelivery));
    }
    if (s.agentDiagnostics && typeof s.agentDiagnostics === "object") {
      Object.assign(journalState.lastAgentDiagnostics, agentStatusFields(s.agentDiagnostics));
    }
    if ((s.language === "en" || s.language === "zh") && s.language !== lang) {
      lang = s.language;
      applyI18n();
    }
    if (!connection.userChoseFormat && FORMATS.includes(s.format) && el.mediaSelect.value !== s.format) {
      el.mediaSelect.value = s.format;
      if (!inHello && connection.hasSelectedStream && socketOpen() && !connection.selectingStream) selectStream();
    }
    connection.lastStatus = s;
    if (connection.mediaFormat === "hevc-fmp4" && video.currentGeneration >= 1 && video.currentGeneration === s.videoGeneration &&
      Number.isSafeInteger(s.mediaEpoch) && s.mediaEpoch > 0 && video.latencyEpoch === null) {
      video.latencyEpoch = s.mediaEpoch;
      video.latencyEpochSource = "generation-status";
      telemetry.latencySamples = [];
    }
    const timings = s.mediaTimings && typeof s.mediaTimings === "object" ? s.mediaTimings : null;
    const instance = timings ? timings.encoderInstance : undefined;
    if (Number.isSafeInteger(instance) && instance >= 0 && instance !== connection.lastEncoderInstance) {
      const first = connection.lastEncoderInstance === null;
      connection.lastEncoderInstance = instance;
      journal("media", "host-encoder-instance", first ? "info" : "warn",
        first ? "主机报告初始编码器实例" : "主机报告编码器实例变化（检查启动/重启原因）",
        { hostEncoderInstance: instance, reason: first ? "stream-start" : "encoder-instance-change" });
    }
    connection.inputGranted = s.input === true;
    renderPermissionInfo(s);
    if (!connection.selectingStream && connection.mediaFormat === "hevc-fmp4" && s.mediaError) {
      fallbackToJpeg(String(s.mediaError));
      return;
    }
    if (!connection.selectingStream && (!s.capture || s.ready === false)) {
      blankScreen(typeof s.message === "string" && s.message ? s.message : TX.checkRecording);
    }
    if ((!connection.inputGranted || s.capture === false) && (control.resume || control.reconnect)) stopControl("input-unavailable");
    if ((!connection.inputGranted || s.control === false) && control.controlling) {
      setControl(false, connection.inputGranted ? "host-control-disabled" : "input-unavailable");
      setState("online", TX.viewOnly);
    }
    updateControls();
  }

  function selectStream(formats = connection.availableFormats) {
    if (connection.selectingStream) return;
    connection.hasSelectedStream = true;
    connection.availableFormats = formats;
    const choice = chooseStreamFormat(el.mediaSelect.value, formats, supportsHevc());
    connection.fallbackNotice = choice.notice;
    connection.selectingStream = true;
    video.halted = false;
    frames.pending = false;
    clearFrameTimer();
    clearFrameWatchdog();
    resetVideo();
    connection.mediaFormat = choice.format;
    clearJpeg();
    renderMediaNotice();
    blankScreen(choice.format === "hevc-fmp4" ? TX.startingHevc : TX.startingJpeg, false, "info", "format-transition");
    if (!send({ type: "stream", format: choice.format })) abandonSocket();
  }

  function blankScreen(detail, resetPipeline = true, level = "warn", reason = "blank-screen") {
    clearHeldFrame();
    video.lastDisruption = { reason, wall: Date.now() };
    journal("media", "media-blank-screen", level, "应用清空画面（状态/连接/格式变化）", { reason });
    frames.hasFrame = false;
    setControl(false, connection.connected ? "frame-unavailable" : "connection-closed");
    clearJpeg();
    show(el.videoScreen, false);
    if (resetPipeline) resetVideo();
    showEmpty(connection.connected ? TX.waitingAvailable : TX.screenDisabled, detail);
    el.frameInfo.textContent = "—";
    updateControls();
  }

  // ---- Video: HEVC in fragmented MP4 through a media source ----

  function createVideo() {
    return {
      // Pipeline generation of the page: every callback of a pipeline captures it.
      ticket: 0,
      currentGeneration: 0,
      meta: null,
      pendingHeader: null,
      mediaSource: null,
      sourceBuffer: null,
      url: null,
      appendQueue: [],
      appendQueuedBytes: 0,
      managedStreaming: true,
      callback: null,
      watchdog: null,
      // Listeners of the current pipeline on the element, removed at its reset.
      detach: [],
      startedAt: 0,
      lastRenderedAt: 0,
      lastMediaTime: -1,
      lastReady: 0,
      lastReadyBlocked: -Infinity,
      lastPrune: -Infinity,
      lastRateRow: -Infinity,
      lastWaitingEndedRow: -Infinity,
      latencyEpoch: null,
      latencyEpochSource: "unavailable",
      liveSeekable: null,
      playbackDelay: new MM.PlaybackDelay(),
      heldFrameVisible: false,
      stalled: false,
      waitingStarted: null,
      waitingEvents: 0,
      waitingTotalMs: 0,
      waitingMaxMs: 0,
      renderedFrames: 0,
      // Set by a fallback that the no-fallback flag refused: HEVC stays stopped, and nothing is
      // asked of the host, until a stream selection, a reconnection or a reset fragment.
      halted: false,
      resumedFromHalt: false,
      // The initialisation segment's timescale and default sample flags, and the sync sample
      // times (seconds, ascending) of the fragments appended since, for pruning.
      track: { timescale: 0, defaultFlags: 0 },
      keyTimes: [],
      lastDisruption: { reason: null, wall: null },
    };
  }

  function mediaSourceFor(mime) {
    return mediaSourceChoice(root, mime);
  }

  function supportsHevc() {
    return hevcSupported(root);
  }

  function videoFailure(reason) {
    if (connection.mediaFormat !== "hevc-fmp4") return;
    journal("media", "media-pipeline-failed", "error", "fMP4 管线失败", { reason: "pipeline-failed" });
    fallbackToJpeg(reason);
  }

  // A "video" header: the next binary message is its fragment.
  function onVideoHeader(msg, socket) {
    if (connection.mediaFormat !== "hevc-fmp4" || video.pendingHeader || !Number.isInteger(msg.generation) ||
      msg.generation < 1 || typeof msg.codec !== "string") {
      abandonSocket(socket);
      return;
    }
    video.pendingHeader = msg;
  }

  function receiveVideo(header, bytes, ticket, socket, requestWindow) {
    if (connection.epoch !== ticket || connection.ws !== socket || !socketOpen()) return;
    if (bytes.length === 0 || bytes.length > MAX_VIDEO_PACKET) {
      fallbackToJpeg(["HEVC 视频分片大小无效", "Invalid HEVC video packet size"]);
      return;
    }
    const mime = hevcMime(header.codec);
    if (!hevcCodecAllowed(header.codec) || !mediaSourceFor(mime)) {
      fallbackToJpeg(["浏览器不支持服务端 HEVC 格式 " + header.codec, "This browser does not support the host HEVC format " + header.codec]);
      return;
    }
    if (header.reset === true) {
      startVideoPipeline(header, bytes, mime);
      return;
    }
    // Fragments requested before the pipeline was dropped (a status that withdrew the picture,
    // a blank screen) still arrive; they wait for the host's next reset fragment, not a fallback.
    if (!video.mediaSource) {
      scheduleFrame(0);
      return;
    }
    if (header.generation !== video.currentGeneration) {
      fallbackToJpeg(["HEVC 视频时间线无效", "Invalid HEVC video timeline"]);
      return;
    }
    const updating = Boolean(video.sourceBuffer && video.sourceBuffer.updating);
    if (backlogExceeded(requestWindow, video.appendQueue.length, video.appendQueuedBytes, updating, bytes.length)) {
      fallbackToJpeg(["浏览器处理 HEVC 速度不足", "This browser cannot keep up with HEVC"]);
      return;
    }
    video.playbackDelay.arrived(nowMs(), headerFps());
    video.appendQueue.push(bytes);
    video.appendQueuedBytes += bytes.length;
    pumpVideo();
  }

  // Adds a listener that belongs to the current pipeline: it runs only while the pipeline's
  // ticket is current and is removed when the pipeline is reset.
  function pipelineListener(target, type, handler, options) {
    const ticket = video.ticket;
    const guarded = (event) => { if (video.ticket === ticket) handler(event); };
    target.addEventListener(type, guarded, options);
    video.detach.push(() => target.removeEventListener(type, guarded, options));
  }

  // The control state to restore after a pipeline reset, taken before the reset drops it.
  function controlResumePlan() {
    const pending = control.latestEnableRequest !== null ? control.pendingRequests.get(control.latestEnableRequest) : null;
    const manual = Boolean(pending && pending.enabled && !control.resumeCancelled && identityMatches(pending.identity, connection.identity));
    const resume = (control.controlling || Boolean(control.resume) || manual) && socketOpen() && connection.inputGranted && !doc.hidden;
    const deadline = control.resume ? control.resume.deadline
      : pending && pending.enabled ? pending.deadline : nowMs() + CONTROL_DEADLINE_MS;
    const r = control.resume;
    const barrier = r && r.awaitDisable
      ? { awaitDisable: true, disableRequested: r.disableRequested, disableRequestId: r.disableRequestId } : null;
    return { resume, deadline, barrier };
  }

  function startVideoPipeline(header, bytes, mime) {
    // A reset fragment still in flight restarts a halted page; its failure text goes once it plays.
    video.resumedFromHalt = video.halted;
    video.halted = false;
    video.lastDisruption = { reason: "generation-reset", wall: Date.now() };
    journalState.lastHostReset = hostResetFields(header);
    journalState.lastHostDelivery = hostDeliveryFields(header.deliveryDiagnostics);
    journalState.lastAgentDiagnostics = agentHeaderFields(header.agentDiagnostics);
    const resetReason = journalState.lastHostReset.hostResetReason;
    const initial = resetReason === "encoder-start" && header.generation === 1;
    journal("media", "media-generation-reset", initial ? "info" : "warn",
      (initial ? "fMP4 初始化" : "fMP4 重同步") + "：" + HOST_RESET_LABELS.get(resetReason) + "（不是 DC 断开）",
      { generation: header.generation, hostResetReason: resetReason, reason: resetReason === "encoder-start" ? "encoder-start" : "runtime-resync" });
    video.stalled = false;

    const plan = controlResumePlan();
    resetVideo();
    resetMediaMetrics();
    connection.mediaFormat = "hevc-fmp4";
    video.currentGeneration = header.generation;
    video.meta = header;
    const diagnostics = header.diagnostics && typeof header.diagnostics === "object" ? header.diagnostics : {};
    if (Number.isSafeInteger(header.mediaEpoch) && header.mediaEpoch > 0) {
      video.latencyEpoch = header.mediaEpoch;
      video.latencyEpochSource = "video-header";
    } else if (Number.isSafeInteger(diagnostics.mediaEpoch) && diagnostics.mediaEpoch > 0) {
      video.latencyEpoch = diagnostics.mediaEpoch;
      video.latencyEpochSource = "reset-diagnostics";
    }
    ping();
    const now = nowMs();
    video.lastReady = 0;
    video.lastPrune = -Infinity; // not 0: a page younger than a second may prune too
    video.lastMediaTime = -1;
    video.startedAt = now;
    video.lastRenderedAt = 0;
    telemetry.mediaWindowBytes = 0;
    telemetry.frames = 0;
    telemetry.frameWindow = now;

    frames.hasFrame = false;
    setControl(false, "video-generation-reset");
    if (plan.resume && plan.deadline > now) {
      control.resumeCancelled = false;
      suspendForResync(video.currentGeneration, plan.deadline);
      if (plan.barrier) Object.assign(control.resume, plan.barrier);
    }
    clearJpeg();
    showEmpty(TX.waitingAvailable, TX.initializingHevc);

    const choice = mediaSourceFor(mime);
    if (!choice) {
      fallbackToJpeg(["浏览器不支持此 HEVC 编码参数", "This browser does not support these HEVC parameters"]);
      return;
    }
    const ticket = video.ticket;
    const live = () => video.ticket === ticket;
    const v = el.videoScreen;
    try {
      const source = new choice.ctor();
      video.mediaSource = source;
      video.appendQueue = [bytes];
      video.appendQueuedBytes = bytes.length;
      video.managedStreaming = choice.label !== "managed";
      pipelineListener(source, "startstreaming", () => {
        video.managedStreaming = true;
        if (!(video.sourceBuffer && video.sourceBuffer.updating) && video.appendQueue.length === 0) scheduleFrame(0);
      });
      pipelineListener(source, "endstreaming", () => {
        video.managedStreaming = false;
        stopControl("managed-streaming-ended");
      });
      if (choice.label === "managed") {
        v.disableRemotePlayback = true;
        v.setAttribute("disableremoteplayback", "");
      } else {
        v.removeAttribute("disableremoteplayback");
      }
      v.muted = true;
      v.playsInline = true;
      video.url = URL.createObjectURL(source);
      v.src = video.url;
      // Shown now: frame callbacks are only delivered to an element that is laid out.
      show(v, true);
      if (typeof v.requestVideoFrameCallback === "function") {
        const onFrame = (at, metadata) => {
          if (!live()) return;
          video.callback = v.requestVideoFrameCallback(onFrame);
          noteVideoFrame(at, metadata ? metadata.mediaTime : NaN, metadata || {});
        };
        video.callback = v.requestVideoFrameCallback(onFrame);
      } else {
        pipelineListener(v, "timeupdate", () => noteVideoFrame(nowMs(), v.currentTime, {}));
      }
      const url = video.url;
      pipelineListener(v, "error", () => {
        // An error queued for an older source is not this pipeline's.
        if (v.error && (v.currentSrc || v.getAttribute("src")) === url) {
          videoFailure(["浏览器 HEVC 解码失败", "HEVC decoding failed in this browser"]);
        }
      });
      video.watchdog = setInterval(() => { if (live()) videoWatchdog(); }, VIDEO_WATCHDOG_MS);
      pipelineListener(source, "sourceopen", () => {
        if (video.mediaSource !== source || video.sourceBuffer) return;
        try {
          const buffer = source.addSourceBuffer(mime);
          buffer.mode = "segments";
          try {
            source.duration = Infinity;
          } catch (_) { /* a live duration is a wish, not a need */ }
          video.sourceBuffer = buffer;
          pipelineListener(buffer, "updateend", () => { if (video.sourceBuffer === buffer) pumpVideo(); });
          pipelineListener(buffer, "error", () => videoFailure(["HEVC SourceBuffer 解码失败", "HEVC SourceBuffer decoding failed"]));
          pumpVideo();
        } catch (_) {
          videoFailure(["无法创建 HEVC SourceBuffer", "Could not create the HEVC SourceBuffer"]);
        }
      }, { once: true });
    } catch (_) {
      videoFailure(["无法启动 HEVC MediaSource", "Could not start the HEVC MediaSource"]);
    }
  }

  function videoWatchdog() {
    if (doc.hidden || !video.managedStreaming) return;
    const idle = nowMs() - (video.lastRenderedAt || video.startedAt);
    if (frames.hasFrame && idle > RENDER_STALL_MS) {
      if (!video.stalled) {
        video.stalled = true;
        journal("media", "media-stall", "error", "‼ fMP4 2.5 秒没有新渲染：播放器主动停控", { thresholdMs: RENDER_STALL_MS });
      }
      stopControl("video-render-timeout");
      frames.hasFrame = false;
      updateControls();
      showEmpty(TX.waitingAvailable, TX.videoStopped);
    }
    if (idle > RENDER_TIMEOUT_MS) {
      journal("media", "media-playback-timeout", "error", "fMP4 渲染停顿超过 8 秒，触发回退", { thresholdMs: RENDER_TIMEOUT_MS });
      videoFailure(["HEVC 播放超时", "HEVC playback timed out"]);
    }
  }

  function pumpVideo() {
    const buffer = video.sourceBuffer;
    if (!buffer || connection.mediaFormat !== "hevc-fmp4") return;
    const v = el.videoScreen;
    try {
      if (buffer.updating) return;
      if (video.appendQueue.length > 0) {
        const next = video.appendQueue.shift();
        video.appendQueuedBytes -= next.length;
        noteSyncSamples(next);
        buffer.appendBuffer(next);
        if (currentPrefetchWindow() > 1) scheduleFrame(0);
        return;
      }
      const ranges = buffer.buffered;
      if (!ranges || ranges.length === 0) {
        scheduleFrame(0);
        return;
      }
      const now = nowMs();
      const first = ranges.start(0);
      const end = ranges.end(ranges.length - 1);
      const frame = 1 / headerFps();
      adjustPlaybackRate(now, MM.playableAhead(ranges, v.currentTime, headerFps()));
      if (v.readyState >= 1 && v.currentTime < first - frame) repairEvictedPlayhead(first, end);
      const source = video.mediaSource;
      if (source && source.readyState === "open" && typeof source.setLiveSeekableRange === "function") {
        try {
          source.setLiveSeekableRange(first, end);
          video.liveSeekable = { start: first, end };
        } catch (_) { /* not while the source is busy; the next pump tries again */ }
      }
      const playing = v.play();
      if (playing && typeof playing.catch === "function") playing.catch(() => { /* autoplay refused: the next pump asks again */ });
      // A browser's removal runs on to the next sync sample: cut only at one, or the media under
      // the playhead goes with it. The cut ends just short of it, since the browser may round the
      // sample's time below the seconds given here (a 30 fps frame time has no exact double).
      const cutoff = pruneEnd(video.keyTimes, Math.min(end - 3, v.currentTime - 1));
      if (now - video.lastPrune > PRUNE_INTERVAL_MS && cutoff !== null && cutoff > first + 0.5) {
        video.lastPrune = now;
        video.keyTimes = video.keyTimes.filter((key) => key >= cutoff);
        buffer.remove(first, cutoff - PRUNE_SHORT_S);
        return;
      }
      scheduleFrame(0);
    } catch (_) {
      videoFailure(["HEVC 播放缓冲失败", "HEVC playback buffering failed"]);
    }
  }

  function noteSyncSamples(bytes) {
    const { track, keys } = fragmentSyncTimes(bytes, video.track);
    video.track = track;
    for (const key of keys) {
      // Fragments come in decode order; one out of order is placed, not appended.
      let at = video.keyTimes.length;
      while (at > 0 && video.keyTimes[at - 1] > key) at -= 1;
      if (at > 0 && video.keyTimes[at - 1] === key) continue;
      video.keyTimes.splice(at, 0, key);
    }
    if (video.keyTimes.length > MAX_KEY_TIMES) video.keyTimes.splice(0, video.keyTimes.length - MAX_KEY_TIMES);
  }

  // The browser dropped media under the playhead: move back to the earliest retained media (never
  // forward to the live edge) and, while controlling, hand control back only once the host has
  // confirmed the disable sent here.
  function repairEvictedPlayhead(first, end) {
    const v = el.videoScreen;
    if (frames.hasFrame) {
      if (control.controlling) {
        const sent = send({ type: "control", enabled: false });
        setControl(false, "video-buffer-discontinuity");
        suspendForResync(video.currentGeneration, nowMs() + CONTROL_DEADLINE_MS);
        Object.assign(control.resume, {
          awaitDisable: true, disableRequested: sent, disableRequestId: sent ? control.latestDisableRequest : null,
        });
      }
      frames.hasFrame = false;
      updateControls();
    }
    video.lastDisruption = { reason: "buffer-evicted", wall: Date.now() };
    journal("media", "media-seek", "warn", "必要位置修复：播放点已被移除，仅移至最早可播放位置（不是追帧）",
      { reason: "buffer-evicted", seekFrom: v.currentTime, seekTo: first, bufferStart: first, bufferEnd: end });
    v.currentTime = first;
    video.playbackDelay.rate = 1;
    video.playbackDelay.filteredAhead = null;
    video.playbackDelay.lastUpdate = null;
    v.playbackRate = 1;
  }

  function adjustPlaybackRate(now, ahead) {
    const result = video.playbackDelay.update(now, ahead, headerFps(), el.latencySelect.value);
    const v = el.videoScreen;
    if (v.playbackRate === result.rate) return;
    v.playbackRate = result.rate;
    if (now - video.lastRateRow > 2000) {
      video.lastRateRow = now;
      journal("media", "media-rate-adjust", "info", "播放器平滑调节 playbackRate（不是重连）");
    }
  }

  function endUnderrun(now) {
    const duration = now - video.waitingStarted;
    video.waitingStarted = null;
    video.waitingTotalMs += duration;
    video.waitingMaxMs = Math.max(video.waitingMaxMs, duration);
    return duration;
  }

  // One presented video frame.
  function noteVideoFrame(at, mediaTime, metadata) {
    const v = el.videoScreen;
    if (connection.mediaFormat !== "hevc-fmp4" || connection.selectingStream || !video.meta || video.currentGeneration < 1 ||
      doc.hidden || v.seeking || v.readyState < 2 || !v.videoWidth || !video.managedStreaming ||
      !finite(mediaTime) || mediaTime === video.lastMediaTime) return;
    const now = nowMs();
    clearHeldFrame();
    if (video.stalled) {
      video.stalled = false;
      journal("media", "media-render-resumed", "info", "fMP4 渲染恢复（无 DC 重建时属于播放器恢复）");
    }
    if (video.waitingStarted !== null) {
      const duration = endUnderrun(now);
      video.playbackDelay.recoveredUnderrun(now, duration);
      if (duration >= 100 || now - video.lastWaitingEndedRow >= 1000) {
        video.lastWaitingEndedRow = now;
        journal("media", "media-waiting-ended", "info", "waiting/stalled 后首个有效渲染", { waitingDurationMs: duration });
      }
    }
    const presented = Number.isSafeInteger(metadata.presentedFrames) ? metadata.presentedFrames : undefined;
    telemetry.renderRate.note(at, presented);
    video.lastMediaTime = mediaTime;
    video.lastRenderedAt = at;
    video.renderedFrames += 1;

    const ahead = MM.playableAhead(v.buffered, v.currentTime, headerFps());
    adjustPlaybackRate(now, ahead);
    telemetry.lastBufferAhead = Math.max(0, ahead);
    if (finite(metadata.processingDuration)) telemetry.lastDecodeMs = metadata.processingDuration * 1000;

    const wall = Date.now() + (finite(metadata.expectedDisplayTime) ? Math.max(0, metadata.expectedDisplayTime - now) : 0);
    const latency = telemetry.clockSync.latency(wall, video.latencyEpoch, mediaTime);
    if (latency !== null) pushLatency(latency);

    refreshTelemetry(false);
    const quality = typeof v.getVideoPlaybackQuality === "function" ? v.getVideoPlaybackQuality() : null;
    dispatchDiagnostic("corvala:render", {
      format: "hevc-fmp4", at, wall, mediaTime, mediaEpoch: video.latencyEpoch, generation: video.currentGeneration, ahead,
      dropped: quality ? quality.droppedVideoFrames : 0, total: quality ? quality.totalVideoFrames : 0,
      width: v.videoWidth, height: v.videoHeight, fps: video.meta.fps, codec: video.meta.codec,
    });

    if (!frames.hasFrame) {
      journal("media", "media-first-render", "info", "fMP4 首个有效渲染帧 / 重同步完成");
      frames.hasFrame = true;
      show(el.emptyState, false);
      show(el.screen, false);
      show(v, true);
      updateControls();
      if (video.resumedFromHalt) {
        video.resumedFromHalt = false;
        connection.fallbackNotice = "";
        renderMediaNotice();
      }
    }
    telemetry.frames += 1;
    if (video.lastReady === 0 || now - video.lastReady >= VIDEO_READY_MS) {
      if (send({ type: "video_ready", generation: video.currentGeneration })) {
        video.lastReady = now;
      } else if (now - video.lastReadyBlocked >= 2000) {
        video.lastReadyBlocked = now;
        journal("control", "video-ready-blocked", "warn", "渲染仍在继续，但 video_ready 续租未发出（应用发送背压）");
      }
    }
    resumeAfterVideoRender();
    resumeAfterTransportRender();
    if (at - telemetry.frameWindow >= 1000) {
      el.frameInfo.textContent = hevcFrameLine(lang, video.meta, telemetry.mediaWindowBytes, at - telemetry.frameWindow);
      telemetry.mediaWindowBytes = 0;
      telemetry.frames = 0;
      telemetry.frameWindow = at;
    }
  }

  // An underrun ("waiting" or "stalled"): keep the last picture over the element until frames return.
  function onVideoElementEvent(event) {
    if (connection.mediaFormat !== "hevc-fmp4") return;
    const type = event.type;
    if (type === "seeking" || type === "seeked") telemetry.renderRate.rebase();
    if ((type === "waiting" || type === "stalled") && video.waitingStarted === null) {
      video.waitingStarted = nowMs();
      video.waitingEvents += 1;
      holdVideoFrame();
    }
    const level = type === "error" ? "error" : type === "waiting" ? "info" : "warn";
    journal("media", "media-" + type, level, "fMP4 元素事件：" + type);
  }

  function holdVideoFrame() {
    const v = el.videoScreen;
    const canvas = el.heldVideoFrame;
    if (video.heldFrameVisible || !frames.hasFrame || doc.hidden || v.seeking || !v.videoWidth || !v.videoHeight) return;
    try {
      const scale = Math.min(1, HELD_FRAME_MAX / Math.max(v.videoWidth, v.videoHeight));
      const g = canvas.getContext("2d");
      if (!g) {
        clearHeldFrame();
        return;
      }
      canvas.width = Math.max(1, Math.round(v.videoWidth * scale));
      canvas.height = Math.max(1, Math.round(v.videoHeight * scale));
      const box = v.getBoundingClientRect();
      canvas.style.width = box.width + "px";
      canvas.style.height = box.height + "px";
      g.drawImage(v, 0, 0, canvas.width, canvas.height);
      show(canvas, true);
      video.heldFrameVisible = true;
    } catch (_) {
      clearHeldFrame();
    }
  }

  function clearHeldFrame() {
    const canvas = el.heldVideoFrame;
    if (!video.heldFrameVisible && canvas.width === 0 && canvas.height === 0) return;
    show(canvas, false);
    canvas.width = 0;
    canvas.height = 0;
    video.heldFrameVisible = false;
  }

  // Drops the pipeline; every callback of the old one sees a new ticket.
  function resetVideo() {
    clearHeldFrame();
    if (video.waitingStarted !== null) {
      const transition = connection.selectingStream;
      journal("media", "media-waiting-aborted", transition ? "info" : "warn", "waiting 因管线清理而结束，未计为成功恢复",
        { waitingDurationMs: endUnderrun(nowMs()), reason: transition ? "format-transition" : "pipeline-cleanup" });
    }
    cancelResume();
    video.ticket += 1;
    video.appendQueue = [];
    video.appendQueuedBytes = 0;
    video.track = { timescale: 0, defaultFlags: 0 };
    video.keyTimes = [];
    video.pendingHeader = null;
    video.managedStreaming = true;
    clearInterval(video.watchdog);
    video.watchdog = null;
    const v = el.videoScreen;
    if (video.callback !== null && typeof v.cancelVideoFrameCallback === "function") v.cancelVideoFrameCallback(video.callback);
    video.callback = null;
    for (const remove of video.detach.splice(0)) remove();
    const oldBuffer = video.sourceBuffer;
    const oldSource = video.mediaSource;
    video.sourceBuffer = null;
    video.mediaSource = null;
    video.meta = null;
    video.liveSeekable = null;
    video.currentGeneration = 0;
    video.latencyEpoch = null;
    video.latencyEpochSource = "unavailable";
    control.latestEnableRequest = null;
    video.playbackDelay.reset();
    try {
      v.playbackRate = 1;
    } catch (_) { /* no media */ }
    try {
      if (oldBuffer && oldBuffer.updating && oldSource && oldSource.readyState === "open") oldBuffer.abort();
    } catch (_) { /* the old source is going away anyway */ }
    try {
      v.pause();
    } catch (_) { /* nothing playing */ }
    show(v, false);
    if (video.url || v.hasAttribute("src")) {
      try {
        v.removeAttribute("src");
        v.load();
      } catch (_) { /* nothing loaded */ }
    }
    if (video.url) URL.revokeObjectURL(video.url);
    video.url = null;
  }

  // Leaves HEVC for JPEG, or, with the fallback disabled, stops and shows why.
  function fallbackToJpeg(reason) {
    if (connection.mediaFormat === "jpeg" || video.halted) return;
    const plan = fallbackPlan(reason, disableJpegFallback);
    if (plan.toJpeg) {
      journal("media", "media-fallback", "error", "HEVC/fMP4 回退 JPEG", { reason: "hevc-fallback" });
      connection.mediaFormat = "jpeg";
      connection.selectingStream = true;
      frames.pending = false;
      clearFrameTimer();
      clearFrameWatchdog();
      connection.fallbackNotice = plan.notice;
      stopControl(plan.stopReason);
      resetVideo();
      blankScreen(plan.notice, false, plan.level, plan.blankReason);
      renderMediaNotice();
      if (!send({ type: "stream", format: "jpeg" })) abandonSocket();
      return;
    }
    journal("media", "media-fallback-suppressed", "error", "HEVC/fMP4 回退 JPEG 已禁用", { reason: "fallback-disabled" });
    // Replies still in flight are handled, but none of them may ask for more: without this a
    // video_wait carrying the same media error would run the fallback again and request again.
    video.halted = true;
    forgetFrameRequests();
    stopControl(plan.stopReason);
    resetVideo();
    blankScreen(plan.notice, false, plan.level, plan.blankReason);
    connection.fallbackNotice = plan.notice;
    renderMediaNotice();
  }

  // ---- Frame pulling ----

  // Frame pulling and the JPEG picture.
  function createFrames() {
    return {
      // The outstanding frame requests, oldest first: send time and the prefetch window in force
      // when each went out, by which the fragment answering it is judged.
      requests: [],
      pending: false,
      requestedAt: null,
      timer: null,
      timerDue: Infinity,
      notBefore: 0,
      timerLateMs: 0,
      schedulerBlocked: "none",
      watchdog: null,
      watchdogClosedSocket: null,
      hostPrefetchLimit: 1,
      cadence: new MM.FrameCadence(),
      currentUrl: null,
      jpegSampleEpoch: null,
      // A picture (image or video frame) is shown.
      hasFrame: false,
      requestToBinaryMs: null,
      receivedPackets: 0,
      lastPacketAt: null,
    };
  }

  function currentPrefetchWindow() {
    return prefetchWindow(connection.mediaFormat, el.prefetchSelect.value, frames.hostPrefetchLimit);
  }

  function headerFps() {
    return video.meta && finite(video.meta.fps) && video.meta.fps > 0 ? video.meta.fps : 30;
  }

  function clearFrameTimer() {
    clearTimeout(frames.timer);
    frames.timer = null;
    frames.timerDue = Infinity;
  }

  function clearFrameWatchdog() {
    clearTimeout(frames.watchdog);
    frames.watchdog = null;
  }

  function forgetFrameRequests() {
    frames.requests = [];
    frames.pending = false;
    frames.requestedAt = null;
    frames.cadence.reset();
    frames.notBefore = 0;
    clearFrameTimer();
    clearFrameWatchdog();
  }

  // Arms the one frame-request timer. An armed earlier deadline is never postponed, while a newly
  // imposed delay does move a timer that would fire before it.
  function scheduleFrame(delay = 0) {
    const now = nowMs();
    if (delay > 0) frames.notBefore = Math.max(frames.notBefore, now + delay);
    const windowSize = currentPrefetchWindow();
    const due = Math.max(frames.notBefore, windowSize > 1 ? frames.cadence.due(now) : now);
    if (frames.timer !== null && frames.timerDue <= due && frames.timerDue >= frames.notBefore) return;
    clearTimeout(frames.timer);
    frames.timerDue = due;
    const ticket = connection.epoch;
    const socket = connection.ws;
    frames.timer = setTimeout(() => fireFrameTimer(ticket, socket, due), Math.max(0, due - now));
  }

  function fireFrameTimer(ticket, socket, due) {
    frames.timer = null;
    frames.timerDue = Infinity;
    if (connection.epoch !== ticket || connection.ws !== socket) return;
    frames.timerLateMs = Math.max(0, nowMs() - due);
    const windowSize = currentPrefetchWindow();
    const hevc = connection.mediaFormat === "hevc-fmp4";
    if (!connection.connected || connection.selectingStream || (hevc && (!video.managedStreaming || video.halted))) {
      frames.schedulerBlocked = "inactive";
      return;
    }
    if (frames.requests.length >= windowSize) {
      frames.schedulerBlocked = "inflight";
      return;
    }
    const appending = video.sourceBuffer && video.sourceBuffer.updating ? 1 : 0;
    if (windowSize > 1 && (video.appendQueue.length + appending + frames.requests.length >= 4 ||
      video.appendQueuedBytes >= MAX_VIDEO_PACKET)) {
      frames.schedulerBlocked = "append";
      return;
    }
    if (!send({ type: "frame" })) {
      frames.schedulerBlocked = "send";
      scheduleFrame(SEND_RETRY_MS);
      return;
    }
    frames.schedulerBlocked = "none";
    const sentAt = nowMs();
    frames.cadence.sent(sentAt, headerFps());
    frames.requests.push({ at: sentAt, window: windowSize });
    frames.pending = true;
    frames.requestedAt = frames.requests[0].at;
    armFrameWatchdog();
    if (windowSize > 1 && frames.requests.length < windowSize) scheduleFrame(0);
  }

  function armFrameWatchdog() {
    clearFrameWatchdog();
    if (frames.requests.length === 0) return;
    const ticket = connection.epoch;
    const socket = connection.ws;
    frames.watchdog = setTimeout(() => {
      frames.watchdog = null;
      if (connection.epoch !== ticket || connection.ws !== socket || frames.requests.length === 0) return;
      journal("media", "media-receive-timeout", "error", "最老拉帧请求 8 秒无响应，主动关闭 WS", { thresholdMs: FRAME_WATCHDOG_MS });
      frames.watchdogClosedSocket = socket;
      blankScreen(TX.receiveTimeout, true, "info", "receive-timeout");
      abandonSocket(socket);
    }, Math.max(0, FRAME_WATCHDOG_MS - (nowMs() - frames.requests[0].at)));
  }

  // Every reply retires the oldest outstanding request, whatever request it answers; returns it.
  function completeFrameRequest() {
    const oldest = frames.requests.shift();
    if (oldest !== undefined) frames.requestToBinaryMs = nowMs() - oldest.at;
    frames.pending = frames.requests.length > 0;
    frames.requestedAt = frames.pending ? frames.requests[0].at : null;
    armFrameWatchdog();
    return oldest || null;
  }

  function receiveBinary(buffer, ticket, socket) {
    const request = completeFrameRequest();
    if (connection.selectingStream) {
      video.pendingHeader = null;
      return;
    }
    if (video.pendingHeader) {
      const header = video.pendingHeader;
      video.pendingHeader = null;
      if (connection.mediaFormat === "hevc-fmp4") {
        const bytes = new Uint8Array(buffer);
        receiveVideo(header, bytes, ticket, socket, request ? request.window : currentPrefetchWindow());
        telemetry.mediaWindowBytes += bytes.length;
        if (currentPrefetchWindow() > 1) scheduleFrame(0);
      }
      return;
    }
    if (connection.mediaFormat !== "jpeg") {
      abandonSocket(socket);
      return;
    }
    const bytes = new Uint8Array(buffer);
    telemetry.mediaWindowBytes += bytes.length;
    frames.jpegSampleEpoch = readFrameTimeComment(bytes);
    drawFrame(new Blob([bytes], { type: "image/jpeg" }), ticket, socket);
  }

  function onWaiting(msg) {
    completeFrameRequest();
    updateStatus(msg.status);
    const status = msg.status && typeof msg.status === "object" ? msg.status : {};
    blankScreen(typeof status.message === "string" && status.message ? status.message : TX.grantRecording);
    scheduleFrame(WAITING_RETRY_MS);
  }

  function onVideoWait(msg) {
    completeFrameRequest();
    updateStatus(msg.status);
    const ready = msg.status && typeof msg.status === "object" && msg.status.ready;
    if (connection.mediaFormat === "hevc-fmp4" && !video.halted) scheduleFrame(ready ? 16 : 100);
  }

  function clearJpeg() {
    show(el.screen, false);
    el.screen.removeAttribute("src");
    if (frames.currentUrl) URL.revokeObjectURL(frames.currentUrl);
    frames.currentUrl = null;
  }

  function drawFrame(blob, ticket, socket) {
    const url = URL.createObjectURL(blob);
    const image = new Image();
    const pictureTicket = video.ticket;
    const stale = () => connection.epoch !== ticket || video.ticket !== pictureTicket || connection.ws !== socket ||
      socket.readyState !== WebSocket.OPEN || connection.selectingStream || connection.mediaFormat !== "jpeg";
    // The request of a dropped picture was answered already: on the same connection the next
    // one must still go out, or the one-in-flight JPEG loop would wait for ever.
    const dropStale = () => {
      if (connection.epoch === ticket && connection.ws === socket) scheduleFrame(0);
    };
    image.onload = () => {
      if (stale()) {
        URL.revokeObjectURL(url);
        dropStale();
        return;
      }
      if (frames.currentUrl) URL.revokeObjectURL(frames.currentUrl);
      frames.currentUrl = url;
      el.screen.src = url;
      frames.hasFrame = true;
      show(el.videoScreen, false);
      show(el.emptyState, false);
      show(el.screen, true);
      updateControls();
      const at = nowMs();
      const wall = Date.now();
      telemetry.renderRate.note(at);
      const latency = telemetry.clockSync.latency(wall, frames.jpegSampleEpoch, 0);
      if (latency !== null) pushLatency(latency);
      refreshTelemetry(false);
      dispatchDiagnostic("corvala:render", {
        format: "jpeg", at, wall, mediaEpoch: frames.jpegSampleEpoch, mediaTime: 0,
        width: image.naturalWidth, height: image.naturalHeight,
      });
      resumeAfterTransportRender();
      telemetry.frames += 1;
      if (at - telemetry.frameWindow >= 1000) {
        el.frameInfo.textContent = jpegFrameLine(image.naturalWidth, image.naturalHeight, telemetry.mediaWindowBytes, at - telemetry.frameWindow);
        telemetry.mediaWindowBytes = 0;
        telemetry.frames = 0;
        telemetry.frameWindow = at;
      }
      scheduleFrame(0);
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      if (stale()) {
        dropStale();
        return;
      }
      stopControl("jpeg-decode-error");
      blankScreen(TX.jpegDecodeFailed);
      scheduleFrame(JPEG_RETRY_MS);
    };
    image.src = url;
  }

  // ---- Telemetry ----

  function createTelemetry() {
    return {
      // The frame line's window: media bytes and pictures since its start.
      mediaWindowBytes: 0,
      frames: 0,
      frameWindow: performance.now(),
      latencySamples: [],
      renderRate: new MM.RenderRate(),
      renderedFps: 0,
      lastBufferAhead: 0,
      lastDecodeMs: null,
      transportStats: null,
      statsArrivedAt: null,
      statsPollRunning: false,
      statsPollTimer: null,
      lastRefreshAt: 0,
      timer: null,
      // Replaced at every dispose.
      clockSync: new MM.ClockSync(),
    };
  }

  function pushLatency(value) {
    telemetry.latencySamples.push(value);
    if (telemetry.latencySamples.length > LATENCY_SAMPLES) telemetry.latencySamples.shift();
  }

  function resetMediaMetrics() {
    telemetry.renderRate.reset(nowMs());
    telemetry.renderedFps = 0;
    telemetry.mediaWindowBytes = 0;
    telemetry.latencySamples = [];
    telemetry.lastBufferAhead = 0;
    telemetry.lastDecodeMs = null;
  }

  function videoTarget() {
    return video.playbackDelay.target !== 0 ? video.playbackDelay.target : MM.bufferTarget(headerFps(), el.latencySelect.value);
  }

  function refreshTelemetry(force) {
    const now = nowMs();
    if (!force && now - telemetry.lastRefreshAt < TELEMETRY_THROTTLE_MS) return;
    telemetry.lastRefreshAt = now;
    const actual = telemetry.renderRate.fps(now);
    telemetry.renderedFps = actual === null ? 0 : actual;
    const hevc = connection.mediaFormat === "hevc-fmp4";
    el.fpsInfo.textContent = fpsInfoText(lang, doc.hidden, actual, hevc && video.meta ? video.meta.fps : null);
    el.fpsInfo.title = t("最近2秒呈现帧数，每0.5秒刷新；优先使用浏览器呈现计数，旧浏览器/JPEG为回调估算。不是编码配置值，也不是网络丢包率。",
      "Presented frames over the last 2s, refreshed every 0.5s; callback estimate for older browsers/JPEG. Not configured FPS or network packet loss.");
    const staleVideo = hevc && (video.lastRenderedAt === 0 || now - video.lastRenderedAt > 1500);
    el.latencyInfo.textContent = latencyInfoText(lang, !frames.hasFrame || staleVideo, MM.median(telemetry.latencySamples));
    el.latencyInfo.title = latencyTitle(lang, telemetry.clockSync.best(), connection.lastStatus ? connection.lastStatus.mediaTimings : null);
    const ranges = el.videoScreen.buffered;
    if (hevc && ranges && ranges.length > 0) telemetry.lastBufferAhead = MM.playableAhead(ranges, el.videoScreen.currentTime, headerFps());
    el.bufferInfo.textContent = hevc ? t("缓冲 ", "Buffer ") + (telemetry.lastBufferAhead * 1000).toFixed(0) + " ms" : "";
    const rate = finite(el.videoScreen.playbackRate) ? el.videoScreen.playbackRate : 1;
    el.bufferInfo.title = t("目标 ", "Target ") + (videoTarget() * 1000).toFixed(0) + t(" ms；播放 ", " ms; playback ") +
      rate.toFixed(3) + t("×；解码 ", "×; decode ") + (finite(telemetry.lastDecodeMs) ? telemetry.lastDecodeMs.toFixed(1) : "—") + " ms";
    if (tunnelled || framed) {
      const texts = transportTexts(lang, telemetry.transportStats);
      el.transportInfo.textContent = texts.name;
      el.transportInfo.dataset.path = texts.path;
      el.trafficInfo.textContent = texts.traffic;
      el.trafficInfo.title = texts.trafficTitle;
    } else {
      el.transportInfo.textContent = t("直接 WebSocket（非 DataChannel）", "Direct WebSocket (not DataChannel)");
      el.transportInfo.dataset.path = "unknown";
      el.trafficInfo.textContent = "";
    }
  }

  // ---- Remote control ----

  function createControl() {
    return {
      // Changed only by setControl.
      controlling: false,
      protocolV2: false,
      requestSeq: 0,
      pendingRequests: new Map(),
      latestEnableRequest: null,
      latestDisableRequest: null,
      resumeCancelled: false,
      // The three intents that bring control back: after a video reset, a dropped transport, a stall.
      resume: null,
      resumeTimer: null,
      reconnect: null,
      reconnectTimer: null,
      dormant: null,
      history: [],
      parentWatchTimer: null,
      watchedPeers: new WeakSet(),
      watchedChannels: new WeakSet(),
      lastPeerState: null,
      lastChannelState: null,
      legacyControls: [],
    };
  }

  function videoPosition() {
    return connection.mediaFormat === "hevc-fmp4" && finite(el.videoScreen.currentTime) ? el.videoScreen.currentTime : null;
  }

  // The only place that changes `controlling`: on only while the socket is open and a picture shows.
  function setControl(next, reason = "local-reset") {
    const hadResume = Boolean(control.resume);
    if (!(next === false && reason === "video-generation-reset")) cancelResume();
    if (next) {
      cancelReconnectControl();
      control.dormant = null;
    } else {
      releaseInput();
    }
    const before = control.controlling;
    control.controlling = Boolean(next) && socketOpen() && frames.hasFrame;
    const endedIntent = !next && reason !== "video-generation-reset" && hadResume;
    if (control.controlling !== before || endedIntent) {
      const range = latestBufferedRange();
      const entry = {
        enabled: control.controlling, reason, at: nowMs(), generation: video.currentGeneration,
        mediaTime: videoPosition(), bufferStart: range ? range.start : null, bufferEnd: range ? range.end : null,
      };
      if (control.controlling) {
        journal("control", "control-enabled", "info", "控制已开启（服务端确认）", { reason });
      } else {
        journal("control", "control-stopped", reason === "user-stop" ? "info" : "error",
          "控制已停止：" + stopReasonLabel(reason), { reason });
      }
      control.history.push(entry);
      if (control.history.length > CONTROL_HISTORY_LIMIT) control.history.shift();
      el.controlButton.title = control.controlling ? "" : lt(TX.stopReason) + ": " + reason;
      dispatchDiagnostic("corvala:control", entry);
    }
    updateControls();
    if (control.controlling) {
      activePicture().focus({ preventScroll: true });
    } else if (el.textDialog.open) {
      el.textDialog.close();
    }
  }

  // Stops control and every intent to bring it back, and tells the host.
  function stopControl(reason = "user-stop") {
    if (reason === "video-render-timeout") {
      rememberDormantControl();
    } else {
      control.dormant = null;
      clearParentRecovery();
    }
    control.resumeCancelled = true;
    control.latestEnableRequest = null;
    cancelReconnectControl();
    send({ type: "control", enabled: false });
    setControl(false, reason);
  }

  function requestControl() {
    control.resumeCancelled = false;
    send({ type: "control", enabled: true });
  }

  function onControlButton() {
    if (control.controlling || control.resume || control.reconnect || control.latestEnableRequest !== null) stopControl("user-stop");
    else requestControl();
  }

  // A reply that answers an outdated request changes nothing.
  function isStaleControlReply(request, msg) {
    if (!request || request.epoch !== connection.epoch) return true;
    if (request.enabled) {
      if (request.id !== control.latestEnableRequest) return true;
      if (request.generation !== null && request.generation !== video.currentGeneration) return true;
    } else if (request.id !== control.latestDisableRequest && !(control.resume && control.resume.disableRequestId === request.id)) {
      return true;
    }
    return request.generation !== null && msg.generation !== request.generation;
  }

  function handleControlReply(msg) {
    const now = nowMs();
    const hasId = msg.requestId !== undefined && msg.requestId !== null;
    const recoverable = isRecoverableReply(msg);
    const legacyWait = msg.enabled === false && !control.protocolV2 && msg.error === "请先等待第一帧画面" && Boolean(control.resume);
    if (control.protocolV2 && msg.enabled === true && !hasId) {
      journal("control", "control-stale-reply", "warn", "忽略没有关联请求编号的开启回复");
      return;
    }
    let request = null;
    const hardRefusal = Boolean(msg.error) && !recoverable && !legacyWait;
    if (control.protocolV2 && hasId && !hardRefusal) {
      request = control.pendingRequests.get(msg.requestId) || null;
      control.pendingRequests.delete(msg.requestId);
      if (isStaleControlReply(request, msg)) {
        journal("control", "control-stale-reply", "warn", "忽略已过期的控制回复；不取消新代次恢复", {
          requestId: finite(msg.requestId) ? msg.requestId : null,
          requestGeneration: finite(msg.generation) ? msg.generation : null,
          errorCode: typeof msg.errorCode === "string" ? msg.errorCode : null,
        });
        return;
      }
    }
    if ((recoverable || legacyWait) && keepIntentAfterRefusal(request, now)) {
      journal("control", "control-retry-wait", "warn", "视频尚未就绪：保留有界恢复意图，等待当前代次真实渲染", {
        errorCode: typeof msg.errorCode === "string" ? msg.errorCode : "video-not-ready",
        requestId: finite(msg.requestId) ? msg.requestId : null,
      });
      return;
    }
    if (msg.enabled === false && !msg.error && control.resume && control.resume.awaitDisable &&
      (!control.protocolV2 || msg.requestId === control.resume.disableRequestId || msg.requestId === control.latestDisableRequest)) {
      control.resume.awaitDisable = false;
      return;
    }
    if (msg.enabled === true && (control.resumeCancelled || doc.hidden || !connection.inputGranted || !frames.hasFrame)) {
      send({ type: "control", enabled: false });
      return;
    }
    if (msg.enabled === true) {
      control.latestEnableRequest = null;
      connection.serverFault = false;
    }
    if (msg.reason === "video-lease-expired") {
      rememberDormantControl();
    } else if (msg.error) {
      connection.serverFault = true;
      control.dormant = null;
      cancelReconnectControl();
      control.latestEnableRequest = null;
    }
    setControl(msg.enabled === true, msg.reason || msg.errorCode || msg.error || "server-control");
    setState("online", typeof msg.error === "string" && msg.error ? msg.error : control.controlling ? TX.inControl : TX.viewOnly);
  }

  // A recoverable refusal keeps a live intent and asks again at a later render.
  function keepIntentAfterRefusal(request, now) {
    const deadline = control.resume ? control.resume.deadline
      : control.reconnect ? control.reconnect.deadline : request ? request.deadline : NaN;
    const intentActive = Boolean(control.resume || control.reconnect || (request && request.enabled && request.id === control.latestEnableRequest));
    if (!intentActive || control.resumeCancelled || doc.hidden || !socketOpen() || !connection.inputGranted || !connection.wanted) return false;
    if (!finite(deadline) || deadline <= now) return false;
    if (request && !identityMatches(request.identity, connection.identity)) return false;
    if (!control.resume && !control.reconnect) suspendForResync(video.currentGeneration, deadline);
    for (const intent of [control.resume, control.reconnect]) {
      if (intent) {
        intent.requested = false;
        intent.retryAt = now + CONTROL_RETRY_MS;
      }
    }
    control.latestEnableRequest = null;
    updateControls();
    return true;
  }

  function suspendForResync(generation, deadline) {
    clearTimeout(control.resumeTimer);
    control.resume = {
      generation, deadline, requested: false, retryAt: 0,
      awaitDisable: false, disableRequested: false, disableRequestId: null,
    };
    setState("online", TX.resyncing);
    control.resumeTimer = setTimeout(() => {
      control.resumeTimer = null;
      stopControl("video-resync-timeout");
    }, Math.max(0, deadline - nowMs()));
    updateControls();
  }

  function cancelResume() {
    clearTimeout(control.resumeTimer);
    control.resumeTimer = null;
    control.resume = null;
  }

  function armReconnectTimer() {
    clearTimeout(control.reconnectTimer);
    control.reconnectTimer = setTimeout(() => {
      control.reconnectTimer = null;
      stopControl("transport-recovery-timeout");
    }, Math.max(0, control.reconnect.deadline - nowMs()));
  }

  function offerReconnectControl() {
    const now = nowMs();
    const dormant = control.dormant && control.dormant.deadline > now ? control.dormant : null;
    if (control.reconnect) return;
    if (!control.controlling && !control.resume && !dormant) return;
    if (!connection.wanted || doc.hidden || connection.serverFault || !connection.identity) return;
    control.reconnect = {
      identity: copyIdentity(dormant ? dormant.identity : connection.identity),
      deadline: dormant ? dormant.deadline : now + RECOVERY_MS,
      verified: false, requested: false, retryAt: 0,
    };
    armReconnectTimer();
    publishParentRecovery();
  }

  function verifyReconnectControl(identity) {
    if (!control.reconnect) return;
    if (!identityMatches(control.reconnect.identity, identity) || control.reconnect.deadline <= nowMs()) {
      control.dormant = null;
      cancelReconnectControl();
      control.resumeCancelled = true;
    } else {
      control.reconnect.verified = true;
      control.resumeCancelled = false;
    }
  }

  // After a video reset or an eviction: once the current generation renders (and the host has
  // confirmed a disable this intent waits for), confirm the video and ask for control again.
  // The host receives the confirmation before the enable on the ordered socket.
  function resumeAfterVideoRender() {
    const intent = control.resume;
    if (!intent) return;
    if (intent.awaitDisable && !intent.disableRequested) {
      intent.disableRequested = send({ type: "control", enabled: false });
      intent.disableRequestId = intent.disableRequested ? control.latestDisableRequest : null;
    }
    const now = nowMs();
    if (control.resume !== intent || intent.awaitDisable || intent.requested || intent.generation !== video.currentGeneration) return;
    if (intent.deadline <= now || (intent.retryAt || 0) > now || !socketOpen() || !connection.inputGranted || doc.hidden) return;
    if (send({ type: "video_ready", generation: video.currentGeneration }) && send({ type: "control", enabled: true })) intent.requested = true;
  }

  function resumeAfterTransportRender() {
    const intent = control.reconnect;
    const now = nowMs();
    if (!intent || !intent.verified || intent.requested || (intent.retryAt || 0) > now || intent.deadline <= now) return;
    if (!socketOpen() || !frames.hasFrame || !connection.inputGranted || doc.hidden) return;
    if (!identityMatches(intent.identity, connection.identity)) return;
    if (connection.mediaFormat === "hevc-fmp4" && !send({ type: "video_ready", generation: video.currentGeneration })) return;
    if (send({ type: "control", enabled: true })) intent.requested = true;
  }

  function cancelReconnectControl() {
    clearTimeout(control.reconnectTimer);
    control.reconnectTimer = null;
    control.reconnect = null;
    clearParentRecovery();
  }

  function rememberDormantControl() {
    if (control.dormant) return;
    if ((!control.controlling && !control.resume) || !connection.identity || doc.hidden) return;
    control.dormant = { identity: copyIdentity(connection.identity), deadline: nowMs() + RECOVERY_MS };
  }

  // ---- The embedding window's side of transport recovery (same-origin frames only) ----

  function embedding() {
    try {
      const frame = root.frameElement;
      if (!frame || root.parent === root) return null;
      return { parent: root.parent, frame };
    } catch (_) {
      return null;
    }
  }

  function publishParentRecovery() {
    const intent = control.reconnect;
    const host = embedding();
    if (!intent || !host) return;
    try {
      const { parent, frame } = host;
      const remaining = Math.max(0, intent.deadline - nowMs());
      const record = {
        frame, src: frame.getAttribute("src"), path: parent.location.pathname,
        identity: copyIdentity(intent.identity), expires: parent.performance.now() + remaining,
      };
      parent.__corvalaControlReconnect = record;
      parent.setTimeout(() => {
        try {
          if (parent.__corvalaControlReconnect === record) delete parent.__corvalaControlReconnect;
        } catch (_) { /* the parent went away */ }
      }, remaining);
    } catch (_) { /* a parent we cannot write to keeps nothing */ }
  }

  function takeParentRecovery() {
    const host = embedding();
    if (!host) return;
    try {
      const { parent, frame } = host;
      const record = parent.__corvalaControlReconnect;
      if (!record || record.frame !== frame) return;
      delete parent.__corvalaControlReconnect;
      const remaining = record.expires - parent.performance.now();
      if (record.src !== frame.getAttribute("src") || record.path !== parent.location.pathname) return;
      if (!(remaining > 0 && remaining <= RECOVERY_MS) || doc.hidden) return;
      control.reconnect = {
        identity: copyIdentity(record.identity), deadline: nowMs() + remaining,
        verified: false, requested: false, retryAt: 0,
      };
      armReconnectTimer();
    } catch (_) { /* unusable record */ }
  }

  function clearParentRecovery() {
    const host = embedding();
    if (!host) return;
    try {
      const record = host.parent.__corvalaControlReconnect;
      if (record && record.frame === host.frame) delete host.parent.__corvalaControlReconnect;
    } catch (_) { /* nothing to clear */ }
  }

  function startParentWatch() {
    watchParentTransport();
    if (embedding() && control.parentWatchTimer === null) control.parentWatchTimer = setInterval(watchParentTransport, PARENT_WATCH_MS);
  }

  function transportDropped() {
    offerReconnectControl();
    publishParentRecovery();
    updateControls();
  }

  // Watches the embedding page's peer connection and data channel for a dropped transport, and
  // journals their states unless the embedding page keeps a journal of its own.
  function watchParentTransport() {
    const host = embedding();
    if (!host) return;
    try {
      const link = host.parent.__dc || {};
      const current = () => { try { return host.parent.__dc || {}; } catch (_) { return {}; } };
      const ownJournal = () => { try { return Boolean(host.parent.__qorDiagnosticLog); } catch (_) { return false; } };
      const pc = link.pc;
      const dc = link.dc;
      if (!ownJournal()) {
        const pcState = pc ? pc.connectionState : "absent";
        if (pcState !== control.lastPeerState) {
          control.lastPeerState = pcState;
          const bad = ["disconnected", "failed", "closed"].includes(pcState);
          journal("transport", pcState === "disconnected" ? "pc-disconnected" : "legacy-pc-state", bad ? "error" : "info",
            "旧网关观测 PC → " + pcState);
        }
        const dcState = dc ? dc.readyState : "absent";
        if (dcState !== control.lastChannelState) {
          control.lastChannelState = dcState;
          journal("transport", dcState === "open" ? "dc-open" : "legacy-dc-state", dcState === "closed" ? "error" : "info",
            "旧网关观测 DC → " + dcState);
        }
      }
      if (pc && !control.watchedPeers.has(pc)) {
        control.watchedPeers.add(pc);
        pc.addEventListener("connectionstatechange", () => {
          const now = current().pc;
          if (now && now !== pc) return;
          if (["disconnected", "failed", "closed"].includes(pc.connectionState)) transportDropped();
        });
      }
      if (dc && !control.watchedChannels.has(dc)) {
        control.watchedChannels.add(dc);
        dc.addEventListener("close", () => {
          const now = current().dc;
          if (now && now !== dc) return;
          if (!ownJournal()) journal("transport", "dc-close", "error", "‼ 旧网关 DC 实际 CLOSE 事件");
          transportDropped();
        });
      }
    } catch (_) { /* a parent of another origin or without a transport */ }
  }

  // ---- Embedding page interface: window messages, the parent's transport and its figures ----

  // Posts to a framing parent of this page's own origin only; a parent that is gone is ignored.
  function postToParent(message) {
    if (!framed) return;
    try {
      root.parent.postMessage(message, root.location.origin);
    } catch (_) { /* nobody to tell */ }
  }

  // Messages count only from the parent window, of this page's own origin.
  function onParentMessage(event) {
    if (!framed || event.source !== root.parent || event.origin !== root.location.origin) return;
    const data = event.data;
    if (!data || typeof data !== "object") return;
    const store = journalState.store;
    switch (data.k) {
      case "corvala-diagnostic-event":
        if (store) store.importRow(data.row);
        break;
      case "corvala-diagnostic-history": {
        const snapshot = data.snapshot;
        if (!store || !snapshot || typeof snapshot !== "object" || !Array.isArray(snapshot.rows)) break;
        for (const row of snapshot.rows.slice(-HISTORY_IMPORT_LIMIT)) store.importRow(row);
        store.syncTransportCounters(snapshot.counters);
        break;
      }
      case "corvala-transport-stats": {
        const stats = validTransportStats(data.stats);
        if (!stats) break;
        telemetry.transportStats = stats;
        telemetry.statsArrivedAt = nowMs();
        refreshTelemetry(true);
        break;
      }
      case "tunnel-down": {
        const code = finite(data.code) ? data.code : 1006;
        journal("transport", "tunnel-notification", "warn", "收到网关 tunnel-down 通知", {
          reason: typeof data.reason === "string" ? data.reason : null, code,
        });
        if (code >= 4000) {
          stopControl("viewer-replaced");
        } else {
          offerReconnectControl();
          updateControls();
        }
        break;
      }
      default:
        break;
    }
  }

  // The transport record from the parent's peer connection statistics, for gateway pages that
  // send no "corvala-transport-stats" of their own.
  async function pollParentStats() {
    if (!framed || !tunnelled || telemetry.statsPollRunning) return;
    if (telemetry.statsArrivedAt !== null && nowMs() - telemetry.statsArrivedAt < STATS_HOLD_OFF_MS) return;
    telemetry.statsPollRunning = true;
    try {
      const host = embedding();
      if (!host) return;
      const parent = host.parent;
      const link = parent.__dc;
      const pc = link && link.pc;
      if (!pc || typeof pc.getStats !== "function") return;
      const report = await pc.getStats();
      const current = parent.__dc;
      if (!current || current.pc !== pc) return;
      const route = root.QorRtcMetrics.selectedPath(report);
      const dc = current.dc;
      let rep = null;
      report.forEach((entry) => {
        if (entry && entry.type === "data-channel" && (entry.label === "tunnel" || (dc && entry.dataChannelIdentifier === dc.id)) &&
          finite(entry.bytesSent) && finite(entry.bytesReceived)) rep = entry;
      });
      if (!parent.__qorTrafficSources) parent.__qorTrafficSources = new parent.WeakMap();
      let kind = parent.__qorTrafficSources.get(pc);
      if (!kind) {
        kind = rep ? "dc" : "ice";
        parent.__qorTrafficSources.set(pc, kind);
      }
      const counters = kind === "dc" ? rep : route.pair;
      if (!counters) return;
      if (!parent.__qorTrafficAccounting) parent.__qorTrafficAccounting = new root.QorRtcMetrics.StatsTraffic();
      const totals = parent.__qorTrafficAccounting.update(pc, kind + ":" + counters.id, counters.bytesSent || 0, counters.bytesReceived || 0);
      if (!totals) return;
      telemetry.transportStats = Object.assign({ path: route.path, connected: Boolean(dc) && dc.readyState === "open", rttMs: route.rttMs },
        totals, { accounting: kind === "dc" ? "data-channel-stats" : "ice-pair-stats" });
      refreshTelemetry(true);
    } catch (_) {
      // A parent of another origin, a closed channel or a failing statistics call: the figures stay.
    } finally {
      telemetry.statsPollRunning = false;
    }
  }

  // A legacy gateway's own diagnostics controls are hidden while this page runs in it.
  function hideLegacyControls() {
    const host = embedding();
    if (!host || control.legacyControls.length > 0) return;
    try {
      for (const id of ["btnDiag", "diag", "btnJournal"]) {
        const node = host.parent.document.getElementById(id);
        if (!node) continue;
        control.legacyControls.push({ node, display: node.style.display });
        node.style.display = "none";
      }
    } catch (_) { /* a parent we cannot reach */ }
  }

  function restoreLegacyControls() {
    for (const { node, display } of control.legacyControls.splice(0)) {
      try {
        node.style.display = display;
      } catch (_) { /* gone with its page */ }
    }
  }

  function publishGlobals() {
    root.__CORVALA_CLIENT_BUILD__ = CLIENT_BUILD;
    Object.defineProperty(root, "__qorControlDiagnostics", {
      configurable: true, get: () => control.history.map((entry) => Object.assign({}, entry)),
    });
    Object.defineProperty(root, "__qorDiagnosticSnapshot", {
      configurable: true, get: () => (journalState.store ? journalState.store.snapshot() : null),
    });
  }

  function updateControls() {
    const open = socketOpen();
    const noPrefetch = frames.hostPrefetchLimit === 1;
    el.prefetchSelect.disabled = noPrefetch || connection.mediaFormat !== "hevc-fmp4";
    el.prefetchSelect.title = noPrefetch ? "旧主机不支持预取，实际使用单帧" : "最多3个在途请求，最多4个待处理分片；可选单帧作对照";
    el.mediaSelect.disabled = !open || connection.selectingStream;
    el.controlButton.disabled = !(control.reconnect || (open && connection.inputGranted && (frames.hasFrame || control.resume)));
    el.controlButton.textContent = lt(controlButtonLabel({
      enablePending: control.latestEnableRequest !== null,
      controlling: control.controlling,
      transportIntent: Boolean(control.reconnect),
      resyncIntent: Boolean(control.resume),
    }));
    el.pasteButton.disabled = !control.controlling;
    el.screen.classList.toggle("controlling", control.controlling);
    el.videoScreen.classList.toggle("controlling", control.controlling);
    show(el.controlBadge, control.controlling);
  }

  // ---- Pointer, touch, keyboard and text input ----

  function createInput() {
    return {
      moveQueued: null,
      moveTimer: null,
      lastMoveAt: 0,
      lastSentMove: null,
      scrollQueued: { dx: 0, dy: 0 },
      scrollTimer: null,
      lastScrollAt: 0,
      heldKeys: new Set(),
      capturedPointers: new Set(),
      touchPoints: new Map(),
      touchGesture: null,
      touchHoldTimer: null,
      suppressTouchMouseUntil: 0,
    };
  }

  function inputIntervalNow() {
    return inputInterval(connection.mediaFormat, video.meta ? video.meta.fps : null, telemetry.renderedFps);
  }

  function pictureRect() {
    return activePicture().getBoundingClientRect();
  }

  function isIgnoredMouse(event) {
    if (event.pointerType !== "mouse") return false;
    const caps = event.sourceCapabilities;
    return Boolean(caps && caps.firesTouchEvents) || nowMs() < input.suppressTouchMouseUntil;
  }

  function sinceRule(last) {
    return Math.max(0, Math.ceil(inputIntervalNow() - (nowMs() - last)));
  }

  function queueMove(point) {
    if (!control.controlling || !frames.hasFrame) return;
    const pos = compactMove(normalized(point, pictureRect()));
    const half = 0.5 / POSITION_STEPS;
    if (input.lastSentMove && Math.abs(pos.x - input.lastSentMove.x) < half && Math.abs(pos.y - input.lastSentMove.y) < half) return;
    input.moveQueued = pos;
    if (input.moveTimer === null) input.moveTimer = setTimeout(flushMove, sinceRule(input.lastMoveAt));
  }

  function flushMove() {
    input.moveTimer = null;
    if (!control.controlling || !frames.hasFrame || !input.moveQueued) {
      input.moveQueued = null;
      return;
    }
    const wait = inputIntervalNow() - (nowMs() - input.lastMoveAt);
    if (wait > 0.01) {
      input.moveTimer = setTimeout(flushMove, Math.ceil(wait));
      return;
    }
    if (send(pointerMessage(input.moveQueued))) {
      input.lastMoveAt = nowMs();
      input.lastSentMove = input.moveQueued;
      input.moveQueued = null;
    } else {
      input.moveTimer = setTimeout(flushMove, inputIntervalNow());
    }
  }

  function clearMove() {
    clearTimeout(input.moveTimer);
    input.moveTimer = null;
    input.moveQueued = null;
    input.lastSentMove = null;
  }

  function flushScroll() {
    input.scrollTimer = null;
    if (!control.controlling || !frames.hasFrame) {
      input.scrollQueued = { dx: 0, dy: 0 };
      return;
    }
    const wait = inputIntervalNow() - (nowMs() - input.lastScrollAt);
    if (wait > 0.01) {
      input.scrollTimer = setTimeout(flushScroll, Math.ceil(wait));
      return;
    }
    const dx = clamp(input.scrollQueued.dx, -SCROLL_STEP_LIMIT, SCROLL_STEP_LIMIT);
    const dy = clamp(input.scrollQueued.dy, -SCROLL_STEP_LIMIT, SCROLL_STEP_LIMIT);
    if ((dx !== 0 || dy !== 0) && send(scrollMessage(dx, dy))) {
      input.lastScrollAt = nowMs();
      input.scrollQueued = { dx: input.scrollQueued.dx - dx, dy: input.scrollQueued.dy - dy };
    }
    if (input.scrollQueued.dx !== 0 || input.scrollQueued.dy !== 0) input.scrollTimer = setTimeout(flushScroll, inputIntervalNow());
  }

  function onWheel(event) {
    if (!control.controlling) return;
    event.preventDefault();
    input.scrollQueued = {
      dx: accumulateScroll(input.scrollQueued.dx, event.deltaX, event.deltaMode),
      dy: accumulateScroll(input.scrollQueued.dy, event.deltaY, event.deltaMode),
    };
    if (input.scrollTimer === null) input.scrollTimer = setTimeout(flushScroll, sinceRule(input.lastScrollAt));
  }

  // Drops everything pending and held, and has the host let go of every key and button.
  function releaseInput() {
    if (input.touchGesture) {
      input.touchGesture.cancelled = true;
      input.touchGesture.down = false;
    }
    clearTimeout(input.touchHoldTimer);
    input.touchHoldTimer = null;
    clearMove();
    clearTimeout(input.scrollTimer);
    input.scrollTimer = null;
    input.scrollQueued = { dx: 0, dy: 0 };
    input.heldKeys.clear();
    input.capturedPointers.clear();
    if (socketOpen()) send({ type: "release" });
  }

  function onPointerDown(event) {
    if (event.pointerType === "touch") {
      touchDown(event);
      return;
    }
    if (isIgnoredMouse(event) || !control.controlling || !frames.hasFrame || ![0, 1, 2].includes(event.button)) return;
    event.preventDefault();
    clearMove();
    const target = event.currentTarget;
    target.focus({ preventScroll: true });
    try {
      target.setPointerCapture(event.pointerId);
      input.capturedPointers.add(event.pointerId);
    } catch (_) { /* the press still counts without capture */ }
    send(buttonMessage(normalized(event, pictureRect()), event.button, true, clickCount(event.detail)));
  }

  function onPointerUp(event) {
    if (event.pointerType === "touch") return;
    input.capturedPointers.delete(event.pointerId);
    if (isIgnoredMouse(event) || !control.controlling || ![0, 1, 2].includes(event.button)) return;
    event.preventDefault();
    clearMove();
    send(buttonMessage(normalized(event, pictureRect()), event.button, false, clickCount(event.detail)));
  }

  function onPointerMove(event) {
    if (event.pointerType === "touch") {
      touchMove(event);
      return;
    }
    if (!isIgnoredMouse(event)) queueMove(event);
  }

  // A capture lost while the pointer is still pressed (not the release after pointerup) lets go
  // of everything; a touch contact that already ended is not tracked any more.
  function onLostCapture(event) {
    if (event.pointerType === "touch") {
      if (input.touchPoints.has(event.pointerId)) releaseInput();
      return;
    }
    if (input.capturedPointers.has(event.pointerId)) releaseInput();
  }

  function onPointerCancel(event) {
    if (event.pointerType !== "touch") releaseInput();
  }

  // ---- Touch gestures: tap, hold or move to drag, two-finger tap for the right button ----

  function gestureAllowed(g) {
    return Boolean(g) && !g.cancelled && control.controlling && socketOpen() && connection.inputGranted && frames.hasFrame && !doc.hidden &&
      g.epoch === connection.epoch && g.generation === video.currentGeneration && g.target === activePicture();
  }

  function sendTouchButton(point, button, down) {
    clearMove();
    const sent = send(buttonMessage(normalized(point, pictureRect()), button, down, 1));
    if (!sent) stopControl("touch-input-send-failed");
    return sent;
  }

  function beginTouchDrag() {
    clearTimeout(input.touchHoldTimer);
    input.touchHoldTimer = null;
    const g = input.touchGesture;
    if (!gestureAllowed(g) || g.two || g.down || input.touchPoints.size !== 1) return;
    if (sendTouchButton(g.start, 0, true)) g.down = true;
  }

  function touchDown(event) {
    if (!control.controlling || !frames.hasFrame || doc.hidden) return;
    if (event.isPrimary && input.touchPoints.size > 0) {
      releaseInput();
      input.touchPoints.clear();
      input.touchGesture = null;
    } else if (!event.isPrimary && input.touchPoints.size === 0) {
      return;
    }
    event.preventDefault();
    input.suppressTouchMouseUntil = nowMs() + TOUCH_MOUSE_GUARD_MS;
    clearMove();
    const target = event.currentTarget;
    target.focus({ preventScroll: true });
    try {
      target.setPointerCapture(event.pointerId);
    } catch (_) {
      releaseInput();
      return;
    }
    if (input.touchPoints.has(event.pointerId)) return;
    const start = { clientX: event.clientX, clientY: event.clientY };
    input.touchPoints.set(event.pointerId, { start, clientX: event.clientX, clientY: event.clientY });
    if (input.touchPoints.size === 1) {
      input.touchGesture = {
        start, at: nowMs(), target, epoch: connection.epoch, generation: video.currentGeneration,
        two: false, down: false, cancelled: false, center: null,
      };
      clearTimeout(input.touchHoldTimer);
      input.touchHoldTimer = setTimeout(beginTouchDrag, TOUCH_HOLD_MS);
      return;
    }
    clearTimeout(input.touchHoldTimer);
    input.touchHoldTimer = null;
    const g = input.touchGesture;
    if (g && !g.cancelled && !g.two && !g.down && input.touchPoints.size === 2 && nowMs() - g.at <= TOUCH_JOIN_MS) {
      const first = input.touchPoints.values().next().value;
      g.two = true;
      g.center = { clientX: (first.start.clientX + start.clientX) / 2, clientY: (first.start.clientY + start.clientY) / 2 };
      return;
    }
    releaseInput();
  }

  function touchMove(event) {
    const point = input.touchPoints.get(event.pointerId);
    if (!point) return;
    event.preventDefault();
    input.suppressTouchMouseUntil = nowMs() + TOUCH_MOUSE_GUARD_MS;
    point.clientX = event.clientX;
    point.clientY = event.clientY;
    const g = input.touchGesture;
    const moved = Math.hypot(point.clientX - point.start.clientX, point.clientY - point.start.clientY);
    if (gestureAllowed(g) && moved > TOUCH_SLOP) {
      if (g.two) {
        releaseInput();
        return;
      }
      beginTouchDrag();
    }
    if (g && g.down && !g.cancelled) queueMove(point);
  }

  function touchUp(event) {
    if (event.pointerType !== "touch" || !input.touchPoints.has(event.pointerId)) return;
    touchMove(event);
    input.touchPoints.delete(event.pointerId);
    if (input.touchPoints.size > 0) return;
    clearTimeout(input.touchHoldTimer);
    input.touchHoldTimer = null;
    const g = input.touchGesture;
    input.touchGesture = null;
    if (!gestureAllowed(g)) return;
    const lift = { clientX: event.clientX, clientY: event.clientY };
    if (g.two) {
      if (nowMs() - g.at <= TOUCH_TAP_MS && sendTouchButton(g.center, 2, true)) sendTouchButton(g.center, 2, false);
    } else if (g.down) {
      sendTouchButton(lift, 0, false);
    } else if (sendTouchButton(lift, 0, true)) {
      sendTouchButton(lift, 0, false);
    }
  }

  function touchCancel(event) {
    if (event.pointerType !== "touch" || !input.touchPoints.has(event.pointerId)) return;
    input.touchPoints.delete(event.pointerId);
    releaseInput();
    if (input.touchPoints.size === 0) input.touchGesture = null;
  }

  // ---- Keys and text ----

  function onKeyDown(event) {
    if (!control.controlling || el.textDialog.open) return;
    if (event.ctrlKey && event.altKey && event.shiftKey && (event.code === "Escape" || event.key === "Escape")) {
      event.preventDefault();
      stopControl("user-stop");
      return;
    }
    if (doc.activeElement !== activePicture() || !allowedCode(event.code) || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    if (event.repeat) return;
    input.heldKeys.add(event.code);
    send(keyMessage(event.code, true));
  }

  function onKeyUp(event) {
    if (!input.heldKeys.has(event.code)) return;
    event.preventDefault();
    input.heldKeys.delete(event.code);
    send(keyMessage(event.code, false));
  }

  function openTextDialog() {
    releaseInput();
    el.textError.textContent = "";
    el.textDialog.showModal();
    el.textInput.focus();
  }

  function submitText(event) {
    if (event.submitter !== el.sendText) return;
    event.preventDefault();
    const text = el.textInput.value;
    if (!pastedTextAllowed(text)) {
      el.textError.textContent = lt(TX.textTooLong);
      return;
    }
    if (control.controlling && text !== "") send(textMessage(text));
    el.textInput.value = "";
    el.textError.textContent = "";
    el.textDialog.close();
    activePicture().focus({ preventScroll: true });
  }

  // ---- Page lifecycle ----

  function onVisibilityChange() {
    journal("system", "page-visibility", "warn", doc.hidden ? "页面切入后台，按安全策略停控" : "页面回到前台");
    telemetry.renderRate.reset(nowMs());
    clearHeldFrame();
    if (!doc.hidden) {
      // The render watchdog counts idle time from the page's return.
      video.lastRenderedAt = nowMs();
      if (connection.mediaFormat === "hevc-fmp4") pumpVideo();
    }
    // An unloading page keeps the recovery record it handed to the embedding window at pagehide.
    if (doc.hidden && !connection.unloading) stopControl("page-hidden");
    refreshTelemetry(true);
  }

  function onPageHide() {
    connection.unloading = true;
    if (control.reconnect) {
      publishParentRecovery();
      clearTimeout(control.reconnectTimer);
      control.reconnectTimer = null;
    }
    clearInterval(control.parentWatchTimer);
    control.parentWatchTimer = null;
    clearInterval(telemetry.timer);
    telemetry.timer = null;
    restoreLegacyControls();
    connection.wanted = false;
    disposeSocket(Boolean(control.reconnect), "pagehide");
  }

  function onPageShow(event) {
    connection.unloading = false;
    hideLegacyControls();
    if (event.persisted) {
      startParentWatch();
      if (telemetry.timer === null) telemetry.timer = setInterval(() => refreshTelemetry(true), TELEMETRY_TICK_MS);
    }
    if (event.persisted) showLogin(TX.pageRestored);
  }

  function toggleFullscreen() {
    if (!doc.fullscreenElement) {
      const request = el.deskView.requestFullscreen ? el.deskView.requestFullscreen() : null;
      if (request && request.catch) request.catch(() => { /* refused */ });
    } else if (doc.exitFullscreen) {
      doc.exitFullscreen().catch(() => { /* already left */ });
    }
  }

  function togglePassword() {
    const reveal = el.password.type === "password";
    el.password.type = reveal ? "text" : "password";
    el.showPassword.textContent = lt(reveal ? TX.hidePassword : TX.showPassword);
  }

  function onMediaSelectChange() {
    connection.userChoseFormat = true;
    if (connection.connected) selectStream();
  }

  function onLatencySelectChange() {
    journal("media", "media-buffer-profile", "info", "用户切换播放缓冲策略", { reason: el.latencySelect.value });
    pumpVideo();
    refreshTelemetry(true);
  }

  function onPrefetchSelectChange() {
    journal("media", "media-prefetch-window", "info", "切换有界视频取包窗口");
    scheduleFrame(0);
  }

  function registerListeners() {
    el.loginForm.addEventListener("submit", submitLogin);
    el.showPassword.addEventListener("click", togglePassword);
    el.logoutButton.addEventListener("click", signOut);
    el.fullscreenButton.addEventListener("click", toggleFullscreen);
    el.controlButton.addEventListener("click", onControlButton);
    el.pasteButton.addEventListener("click", openTextDialog);
    el.textForm.addEventListener("submit", submitText);
    el.mediaSelect.addEventListener("change", onMediaSelectChange);
    el.latencySelect.addEventListener("change", onLatencySelectChange);
    el.prefetchSelect.addEventListener("change", onPrefetchSelectChange);
    el.connectionInfoToggle.addEventListener("click", () => showConnectionInfo(el.connectionInfo.hidden));
    for (const picture of [el.screen, el.videoScreen]) {
      picture.addEventListener("pointerdown", onPointerDown);
      picture.addEventListener("pointermove", onPointerMove);
      picture.addEventListener("pointerup", onPointerUp);
      picture.addEventListener("pointercancel", onPointerCancel);
      picture.addEventListener("lostpointercapture", onLostCapture);
      picture.addEventListener("wheel", onWheel, { passive: false });
      picture.addEventListener("blur", releaseInput);
      picture.addEventListener("contextmenu", (event) => { if (control.controlling) event.preventDefault(); });
    }
    // Touch lifts are taken from the window, so a lift outside the picture still counts.
    root.addEventListener("pointerup", touchUp);
    root.addEventListener("pointercancel", touchCancel);
    root.addEventListener("keydown", onKeyDown, true);
    root.addEventListener("keyup", onKeyUp, true);
    root.addEventListener("blur", releaseInput);
    root.addEventListener("resize", clearHeldFrame);
    // Transport figures and tunnel notices from a gateway page matter with or without the journal.
    root.addEventListener("message", onParentMessage);
    for (const type of ["waiting", "stalled", "seeking", "seeked", "error"]) el.videoScreen.addEventListener(type, onVideoElementEvent);
    el.videoScreen.addEventListener("resize", clearHeldFrame);
    root.addEventListener("pagehide", onPageHide);
    root.addEventListener("pageshow", onPageShow);
    doc.addEventListener("visibilitychange", onVisibilityChange);
  }

  function start() {
    connection = createConnection();
    frames = createFrames();
    video = createVideo();
    telemetry = createTelemetry();
    control = createControl();
    input = createInput();
    journalState = createJournal();
    if (el.prefetchSelect.value !== "1" && el.prefetchSelect.value !== "3") el.prefetchSelect.value = "3";
    if (query.latencyStable) el.latencySelect.value = "stable";
    if (query.format) {
      el.mediaSelect.value = query.format;
      // A format named in the address stands like the user's own choice.
      connection.userChoseFormat = true;
    }
    registerListeners();
    if (tunnelled) el.deskView.dataset.tunnel = "true";
    const infoVisible = readInfoVisibility();
    startJournal();
    showConnectionInfo(infoVisible);
    applyI18n();
    hideLegacyControls();
    publishGlobals();
    journal("system", "diagnostic-start", "info", "日志已启动：DC 断线与播放器策略分别记录");
    postToParent({ k: "corvala-diagnostic-request" });
    takeParentRecovery();
    startParentWatch();
    telemetry.timer = setInterval(() => refreshTelemetry(true), TELEMETRY_TICK_MS);
    if (framed && tunnelled) telemetry.statsPollTimer = setInterval(pollParentStats, STATS_POLL_MS);
    firstSessionProbe();
  }

  start();
})(typeof globalThis !== "undefined" ? globalThis : this);
