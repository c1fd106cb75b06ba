// The connection: sign-in, the session probe, the application socket and what comes over it, the
// host's status and the choice of stream format. It reads the wire: each message goes to one
// sink, a media header paired with the binary message after it. Every asynchronous continuation
// checks the connection epoch (and the socket) it started under and does nothing once that changed.
import { finite } from "../lib/numbers.js";
import { TX } from "../lib/texts.js";
import { CLIENT_BUILD, closeKeepsRecovery, chooseStreamFormat, fallbackPlan } from "../lib/protocol.js";
import { hevcSupported } from "../lib/hevc.js";
import { show, nowMs } from "../lib/page.js";

const RECONNECT_MS = 3000;
const PING_MS = 2000;
const SESSION_TIMEOUT_MS = 8000;
const LOGIN_TIMEOUT_MS = 12000;
const LOGOUT_TIMEOUT_MS = 8000;
const FORMATS = ["auto", "jpeg"];
// Dispose reasons that are part of normal operation; others mean the connection was lost.
const EXPECTED_DISPOSE = new Set(["show-login", "connect-replace", "user-logout", "pagehide", "unspecified-cleanup"]);

// The stream state (`mediaFormat`, `selectingStream`) and the session's (whether a connection is
// wanted, the host's identity, whether input is granted, the host's prefetch limit) are written
// here alone; the sinks (frames for JPEG, video for HEVC, control for its replies) are handed what
// arrives for them.
export function createConnection(env, {
  hub, wire, mediaFormat, setMediaFormat, selectingStream, setSelectingStream, lastStatus, setLastStatus, wanted, setWanted,
  identity, setIdentity, inputGranted, setInputGranted, setHostPrefetchLimit, video, frames, control, views, stateLine,
  telemetry, noteStatus,
}) {
  const { root, doc, el } = env;
  const connection = {
    availableFormats: ["jpeg"],
    userChoseFormat: false,
    hasSelectedStream: false,
    // The "video" header whose fragment is the next binary message.
    pendingHeader: null,
    initialAuthPending: true,
    deferredLogin: false,
    reconnectTimer: null,
    pingTimer: null,
    lastEncoderInstance: null,
    // Set from pagehide to pageshow: the browser hides a page only after pagehide while it unloads.
    unloading: false,
  };
  const journal = (...row) => hub.emit("journal", ...row);
  const lt = (value) => views.lt(value);
  const blankPicture = (...why) => hub.emit("picture-blank", ...why);
  const format = () => mediaFormat.get();
  const selecting = () => selectingStream.get();

  function ping() {
    const wall = Date.now();
    telemetry.pingSent(wall);
    wire.send({ type: "ping", clientTime: wall });
  }

  function fetchWithTimeout(url, options, timeoutMs) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new Error(views.t(...TX.requestTimedOut))), timeoutMs);
    return fetch(url, Object.assign({ cache: "no-store", credentials: "same-origin", signal: controller.signal }, options))
      .finally(() => clearTimeout(timer));
  }

  async function readJson(reply) {
    const body = await reply.json();
    if (!body || typeof body !== "object") throw new Error("unexpected reply");
    return body;
  }

  async function connect() {
    if (!wanted.get()) return;
    disposeSocket(control.hasReconnect(), "connect-replace");
    const ticket = wire.epoch();
    stateLine.connecting();
    let session;
    try {
      const reply = await fetchWithTimeout("/api/session", {}, SESSION_TIMEOUT_MS);
      if (wire.epoch() !== ticket || !wanted.get()) return;
      if (reply.status === 401) {
        showLogin(TX.sessionExpired);
        return;
      }
      if (!reply.ok) throw new Error("session probe " + reply.status);
      session = await readJson(reply);
    } catch (_) {
      if (wire.epoch() === ticket && wanted.get()) retry(TX.unreachable);
      return;
    }
    if (wire.epoch() !== ticket || !wanted.get()) return;
    control.checkSession(session);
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
      if (wire.epoch() === ticket && wanted.get()) retry(TX.unreachable);
      return;
    }
    wire.attach(socket);
    journal("ws", "ws-connect-attempt", "info", "尝试建立应用 WebSocket");
    const current = () => wire.socket() === socket && wire.epoch() === ticket;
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
  function abandonSocket(socket = wire.socket()) {
    if (!socket) return;
    closeSocket(socket);
    if (socket === wire.socket()) onSocketClose(null, socket);
  }

  function onSocketOpen(ticket, socket) {
    journal("ws", "ws-open", "info", "应用 WebSocket 已打开");
    wire.opened();
    stateLine.opened();
    telemetry.restartFrameWindow(nowMs());
    ping();
    clearInterval(connection.pingTimer);
    connection.pingTimer = setInterval(() => { if (wire.socket() === socket && wire.epoch() === ticket) ping(); }, PING_MS);
    control.socketOpened();
  }

  function onSocketMessage(event, ticket, socket) {
    if (event.data instanceof ArrayBuffer) {
      onPayload(new Uint8Array(event.data), ticket, socket);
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
        telemetry.clockReply(msg.clientTime, msg.serverTime);
        updateStatus(msg.status);
        telemetry.refresh(true);
        break;
      case "waiting":
        if (!selecting() && format() === "jpeg") {
          frames.answerRequest();
          updateStatus(msg.status);
          frames.onWaiting(msg.status);
        }
        break;
      case "video_wait":
        if (!selecting() && format() === "hevc-fmp4") {
          frames.answerRequest();
          updateStatus(msg.status);
          frames.onVideoWait(msg.status);
        }
        break;
      case "video":
        if (!selecting()) onVideoHeader(msg, socket);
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
        control.handleReply(msg);
        break;
      case "error": onHostError(msg); break;
      case "input_error":
        stateLine.inputRefused(msg.message);
        break;
      default: break;
    }
  }

  // A "video" header: the next binary message is its fragment. A header that cannot be one, or a
  // second one before that fragment, breaks the wire's rule.
  function onVideoHeader(msg, socket) {
    if (format() !== "hevc-fmp4" || connection.pendingHeader || !Number.isInteger(msg.generation) ||
      msg.generation < 1 || typeof msg.codec !== "string") {
      abandonSocket(socket);
      return;
    }
    connection.pendingHeader = msg;
  }

  // A binary message answers the oldest frame request whatever it holds. With a header before it,
  // it is an HEVC fragment; without one, a JPEG picture; during a stream change, nothing.
  function onPayload(bytes, ticket, socket) {
    const request = frames.payloadArrived();
    const header = connection.pendingHeader;
    connection.pendingHeader = null;
    if (selecting()) return;
    if (header) {
      if (format() === "hevc-fmp4") video.receive(header, bytes, request ? request.window : frames.currentPrefetchWindow());
      return;
    }
    if (format() !== "jpeg") {
      abandonSocket(socket);
      return;
    }
    frames.receiveJpeg(bytes, ticket, socket);
  }

  function onHello(msg) {
    const caps = msg.capabilities && typeof msg.capabilities === "object" ? msg.capabilities : {};
    control.setProtocol(caps.controlProtocol === 2);
    setHostPrefetchLimit(caps.videoPrefetch === 3 ? 3 : 1);
    setIdentity(msg.identity && typeof msg.identity === "object" ? msg.identity : null);
    const host = identity.get();
    const build = host && typeof host.build === "string" && host.build ? host.build : lt(TX.unknownVersion);
    el.buildInfo.textContent = `${lt(TX.client)} ${CLIENT_BUILD} · ${lt(TX.host)} ${build}`;
    control.verifyReconnect(identity.get());
    updateStatus(msg.status, true);
    selectStream(Array.isArray(msg.formats) ? msg.formats : ["jpeg"]);
  }

  function onStreamReply(msg, socket) {
    if (!selecting() || msg.format !== format()) {
      abandonSocket(socket);
      return;
    }
    setSelectingStream(false);
    frames.forgetRequests();
    connection.pendingHeader = null;
    video.clearHalt();
    setMediaFormat(msg.format === "hevc-fmp4" ? "hevc-fmp4" : "jpeg");
    if (format() === "jpeg") video.reset();
    frames.schedule(0);
  }

  function onHostError(msg) {
    const message = typeof msg.message === "string" && msg.message ? msg.message : "";
    setSelectingStream(false);
    control.hostFault(message || "server-error");
    stateLine.hostFailed(message);
  }

  function onSocketClose(event, socket) {
    const byWatchdog = frames.closedByWatchdog(socket);
    const code = event && finite(event.code) && event.code !== 0 ? event.code : 1006;
    journal("ws", "ws-close", "error", "应用 WebSocket 关闭：检查同时间 DC/媒体记录",
      { code, reason: byWatchdog ? "frame-watchdog" : "socket-close" });
    if (closeKeepsRecovery(event ? event.code : undefined, byWatchdog)) {
      control.offerReconnect();
    } else {
      control.endTransportRecovery();
    }
    disposeSocket(control.hasReconnect(), byWatchdog ? "frame-watchdog" : "ws-onclose");
    // The watchdog's reason says more than the generic text: it stays while the page reconnects.
    retry(byWatchdog ? TX.receiveTimeout : TX.closedReconnecting);
  }

  function disposeSocket(keepRecovery = false, reason = "unspecified-cleanup") {
    const expected = EXPECTED_DISPOSE.has(reason);
    if (wire.socket() || video.hasSource()) {
      journal("ws", "ws-dispose", expected ? "info" : "warn", "应用主动清理 WS/播放器", { disposeReason: reason });
    }
    frames.forgetRequests();
    setHostPrefetchLimit(1);
    control.socketDisposed(keepRecovery, !wanted.get() || doc.hidden);
    wire.nextEpoch();
    clearTimeout(connection.reconnectTimer);
    connection.reconnectTimer = null;
    clearInterval(connection.pingTimer);
    connection.pingTimer = null;
    hub.emit("input-release");
    const old = wire.detach();
    if (old) closeSocket(old);
    connection.pendingHeader = null;
    telemetry.resetClock();
    telemetry.resetMediaMetrics();
    setInputGranted(false);
    setSelectingStream(false);
    video.clearHalt();
    setMediaFormat("jpeg");
    setLastStatus(null);
    views.renderPermissionInfo(null);
    blankPicture(TX.closedDisabled, true, expected ? "info" : "warn", expected ? "expected-dispose" : "connection-closed");
  }

  function retry(detail) {
    journal("ws", "ws-retry", "warn", "应用 WebSocket 计划 3 秒后重连（与 DC 重建分开）");
    if (!wanted.get()) return;
    stateLine.reconnecting();
    views.setEmptyDetail(detail);
    clearTimeout(connection.reconnectTimer);
    connection.reconnectTimer = setTimeout(() => {
      connection.reconnectTimer = null;
      connect();
    }, RECONNECT_MS);
  }

  function showLogin(message = "") {
    setWanted(false);
    disposeSocket(false, "show-login");
    show(el.deskView, false);
    show(el.loginView, true);
    el.loginError.textContent = lt(message);
    el.password.type = "password";
    el.showPassword.textContent = lt(TX.showPassword);
    el.password.focus();
  }

  function showDesk() {
    setWanted(true);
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
    if (wanted.get() && el.loginView.classList.contains("hidden")) return;
    const ticket = wire.nextEpoch();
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
      if (wire.epoch() === ticket) showDesk();
    } catch (error) {
      el.loginError.textContent = (error && error.message) || lt(TX.loginFailed);
    } finally {
      el.loginButton.disabled = false;
    }
  }

  async function signOut() {
    setWanted(false);
    disposeSocket(false, "user-logout");
    let message = TX.logoutUnconfirmed;
    try {
      const reply = await fetchWithTimeout("/api/logout", { method: "POST" }, LOGOUT_TIMEOUT_MS);
      if (reply.ok) message = TX.signedOut;
    } catch (_) { /* unconfirmed */ }
    showLogin(message);
  }

  async function firstSessionProbe() {
    const ticket = wire.epoch();
    let reply;
    try {
      reply = await fetchWithTimeout("/api/session", {}, SESSION_TIMEOUT_MS);
    } catch (_) {
      connection.initialAuthPending = false;
      if (wire.epoch() !== ticket) return;
      if (control.hasReconnect()) showDesk();
      else showLogin(TX.cannotReach);
      return;
    }
    connection.initialAuthPending = false;
    if (wire.epoch() !== ticket) return;
    if (reply.ok || (reply.status !== 401 && control.hasReconnect())) {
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

  // Leaves the connection for good (pagehide): nothing reconnects until the page is shown again.
  function leave(reason) {
    setWanted(false);
    disposeSocket(control.hasReconnect(), reason);
  }

  function setUnloading(unloading) {
    connection.unloading = unloading;
  }

  // ---- Host status and stream selection ----

  function updateStatus(status, inHello = false) {
    const s = status && typeof status === "object" ? status : {};
    noteStatus(s);
    views.setLanguage(s.language);
    if (!connection.userChoseFormat && FORMATS.includes(s.format) && el.mediaSelect.value !== s.format) {
      el.mediaSelect.value = s.format;
      if (!inHello && connection.hasSelectedStream && wire.socketOpen() && !selecting()) selectStream();
    }
    setLastStatus(s);
    if (format() === "hevc-fmp4") video.statusEpoch(s);
    const timings = s.mediaTimings && typeof s.mediaTimings === "object" ? s.mediaTimings : null;
    const instance = timings ? timings.encoderInstance : undefined;
    if (Number.isSafeInteger(instance) && instance >= 0 && instance !== connection.lastEncoderInstance) {
      const first = connection.lastEncoderInstance === null;
      connection.lastEncoderInstance = instance;
      journal("media", "host-encoder-instance", first ? "info" : "warn",
        first ? "主机报告初始编码器实例" : "主机报告编码器实例变化（检查启动/重启原因）",
        { hostEncoderInstance: instance, reason: first ? "stream-start" : "encoder-instance-change" });
    }
    setInputGranted(s.input === true);
    views.renderPermissionInfo(s);
    if (!selecting() && format() === "hevc-fmp4" && s.mediaError) {
      leaveHevc(String(s.mediaError));
      return;
    }
    if (!selecting() && (!s.capture || s.ready === false)) {
      blankPicture(typeof s.message === "string" && s.message ? s.message : TX.checkRecording);
    }
    if ((!inputGranted.get() || s.capture === false) && control.recovering()) control.stop("input-unavailable");
    if ((!inputGranted.get() || s.control === false) && control.controlling()) {
      control.setControl(false, inputGranted.get() ? "host-control-disabled" : "input-unavailable");
      stateLine.controlWithdrawn();
    }
  }

  function selectStream(formats = connection.availableFormats) {
    if (selecting()) return;
    connection.hasSelectedStream = true;
    connection.availableFormats = formats;
    const choice = chooseStreamFormat(el.mediaSelect.value, formats, hevcSupported(root));
    setSelectingStream(true);
    video.clearHalt();
    frames.stopPulling();
    video.reset();
    connection.pendingHeader = null;
    setMediaFormat(choice.format);
    views.showMediaNotice(choice.notice);
    blankPicture(choice.format === "hevc-fmp4" ? TX.startingHevc : TX.startingJpeg, false, "info", "format-transition");
    if (!wire.send({ type: "stream", format: choice.format })) abandonSocket();
  }

  // Leaves HEVC for JPEG with the notice that says why, or, with the fallback disabled, stops
  // HEVC and shows why.
  function leaveHevc(reason) {
    if (format() === "jpeg" || video.halted()) return;
    const plan = fallbackPlan(reason, env.disableJpegFallback);
    if (plan.toJpeg) {
      journal("media", "media-fallback", "error", "HEVC/fMP4 回退 JPEG", { reason: "hevc-fallback" });
      setMediaFormat("jpeg");
      setSelectingStream(true);
      frames.stopPulling();
      connection.pendingHeader = null;
    } else {
      journal("media", "media-fallback-suppressed", "error", "HEVC/fMP4 回退 JPEG 已禁用", { reason: "fallback-disabled" });
      // Replies still in flight are handled, but none of them may ask for more: without this a
      // video_wait carrying the same media error would run the fallback again and request again.
      // The stream stays HEVC, so a header already here still gets its payload.
      video.halt();
      frames.forgetRequests();
    }
    control.stop(plan.stopReason);
    video.reset();
    blankPicture(plan.notice, false, plan.level, plan.blankReason);
    views.showMediaNotice(plan.notice);
    if (plan.toJpeg && !wire.send({ type: "stream", format: "jpeg" })) abandonSocket();
  }

  function onMediaSelectChange() {
    connection.userChoseFormat = true;
    if (wire.connected()) selectStream();
  }

  // A format named in the address stands like the user's own choice.
  function formatChosenByAddress() {
    connection.userChoseFormat = true;
  }

  function diagnostics() {
    return { mediaFormat: format(), lastStatus: lastStatus.get(), identity: identity.get(), ws: wire.socket() };
  }

  hub.on("media-failed", leaveHevc);
  hub.on("generation-started", ping);
  hub.on("receive-timeout", abandonSocket);

  return {
    showLogin, submitLogin, signOut, firstSessionProbe, leave, setUnloading, onMediaSelectChange, formatChosenByAddress,
    diagnostics,
    unloading: () => connection.unloading,
  };
}
