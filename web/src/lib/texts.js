// The page's texts in both languages and the pure functions that render its lines.
import { finite } from "./numbers.js";

// [element id, Chinese, English]: text content replaced on a language switch.
export const STATIC_TEXT = [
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
export const STATIC_ATTR = [
  ["screen", "alt", "远程桌面画面，点击此处后可输入快捷键", "Remote desktop image; click here to send keystrokes"],
  ["videoScreen", "aria-label", "远程桌面 HEVC 视频，点击此处后可输入快捷键", "Remote desktop HEVC video; click here to send keystrokes"],
  ["screenStage", "aria-label", "远程桌面", "Remote desktop"],
  ["mediaSelect", "aria-label", "画面编码格式", "Frame encoding format"],
  ["textInput", "placeholder", "在这里粘贴或输入文字…", "Paste or type text here…"],
];

export const MEDIA_OPTIONS = [["自动 · HEVC 优先", "Auto · prefer HEVC"], ["JPEG 兼容", "JPEG compatible"]];

// The host's refusal of a text with a control character no key types; the text dialog refuses
// such a text with the same words.
const TEXT_CONTROL_CHARACTER = ["文本不能含制表符、换行符和退格符以外的控制字符",
  "Text cannot contain control characters other than tab, line breaks and backspace."];

// Host texts (always Chinese) with their English rendering; matched on the whole text only.
export const SERVER_EN = new Map([
  TEXT_CONTROL_CHARACTER,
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
export const STOP_REASONS = new Map([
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
export const TX = {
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
  textControlCharacter: TEXT_CONTROL_CHARACTER,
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
  // Why HEVC was left; the fallback adds what follows.
  invalidVideoPacket: ["HEVC 视频分片大小无效", "Invalid HEVC video packet size"],
  invalidVideoTimeline: ["HEVC 视频时间线无效", "Invalid HEVC video timeline"],
  hevcTooSlow: ["浏览器处理 HEVC 速度不足", "This browser cannot keep up with HEVC"],
  hevcParametersUnsupported: ["浏览器不支持此 HEVC 编码参数", "This browser does not support these HEVC parameters"],
  hevcDecodeFailed: ["浏览器 HEVC 解码失败", "HEVC decoding failed in this browser"],
  sourceBufferDecodeFailed: ["HEVC SourceBuffer 解码失败", "HEVC SourceBuffer decoding failed"],
  sourceBufferFailed: ["无法创建 HEVC SourceBuffer", "Could not create the HEVC SourceBuffer"],
  mediaSourceFailed: ["无法启动 HEVC MediaSource", "Could not start the HEVC MediaSource"],
  hevcPlaybackTimedOut: ["HEVC 播放超时", "HEVC playback timed out"],
  hevcBufferingFailed: ["HEVC 播放缓冲失败", "HEVC playback buffering failed"],
};

// The host's HEVC codec string this browser cannot play.
export function hostHevcFormatUnsupported(codec) {
  return ["浏览器不支持服务端 HEVC 格式 " + codec, "This browser does not support the host HEVC format " + codec];
}

export function pickText(pair, language) {
  return language === "en" ? pair[1] : pair[0];
}

// A pair is rendered by language; a host text is translated in English only on an exact match.
export function localize(value, language) {
  if (Array.isArray(value)) return pickText(value, language);
  const text = value === undefined || value === null ? "" : String(value);
  if (language === "en" && SERVER_EN.has(text)) return SERVER_EN.get(text);
  return text;
}

export function permissionText(status, language) {
  if (!status) return pickText(TX.noStatus, language);
  const screen = pickText(status.capture ? TX.granted : TX.notGranted, language);
  const control = pickText(status.input === true ? TX.granted : TX.notGranted, language);
  return language === "en" ? `Screen: ${screen} · Control: ${control}` : `屏幕：${screen} · 控制：${control}`;
}

export function stopReasonLabel(reason) {
  return STOP_REASONS.get(reason) || String(reason);
}

// Label of the control button: the first rule that holds.
export function controlButtonLabel(state) {
  const intent = state.transportIntent || state.resyncIntent;
  if (state.enablePending && !state.controlling && !intent) return TX.cancelEnable;
  if (state.transportIntent) return TX.cancelReconnect;
  if (state.resyncIntent) return TX.cancelResync;
  if (state.controlling) return TX.stopControl;
  return TX.startControl;
}

export function bytesText(n) {
  if (!finite(n)) return "—";
  if (n >= 1048576) return (n / 1048576).toFixed(2) + " MiB";
  if (n >= 1024) return (n / 1024).toFixed(1) + " KiB";
  return n.toFixed(0) + " B";
}

function mbps(bytes, elapsedMs) {
  return (elapsedMs > 0 ? (bytes * 8) / (elapsedMs * 1000) : 0).toFixed(2);
}

export function jpegFrameLine(width, height, bytes, elapsedMs) {
  return `${width} × ${height} · JPEG · ${mbps(bytes, elapsedMs)} Mbps`;
}

export function hevcFrameLine(language, meta, bytes, elapsedMs) {
  const target = finite(meta.bitrate) ? (meta.bitrate / 1000000).toFixed(1) : "—";
  return `${meta.width} × ${meta.height} · HEVC / fMP4 · ${mbps(bytes, elapsedMs)} Mbps · ` +
    pickText(["目标", "target"], language) + ` ${target} Mbps`;
}

export function fpsInfoText(language, hidden, actual, configuredFps) {
  let text = pickText(["实时渲染：", "Rendered: "], language) + (hidden || actual === null ? "—" : actual.toFixed(1)) + " FPS";
  if (finite(configuredFps)) text += pickText([" / 配置 ", " / configured "], language) + configuredFps + " FPS";
  return text;
}

export function latencyInfoText(language, waitingForPicture, medianMs) {
  if (waitingForPicture) return pickText(["延迟：等待新画面", "Latency: waiting for frames"], language);
  if (medianMs === null || medianMs === undefined) return pickText(["延迟：校时中…", "Latency: synchronizing…"], language);
  return pickText(["延迟≈", "Latency ≈"], language) + Math.round(medianMs) + " ms";
}

// Host media timings are shown in Chinese only, after the language-dependent explanation.
export function latencyTitle(language, best, timings) {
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
export function transportTexts(language, stats) {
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
