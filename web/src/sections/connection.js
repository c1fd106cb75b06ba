// The connection: sign-in, the session probe, the application socket and its messages, the
// host's status and the choice of stream format. Every asynchronous continuation checks the
// connection epoch (and the socket) it started under and does nothing once that changed.
import { finite } from "../lib/numbers.js";
import { TX } from "../lib/texts.js";
import { CLIENT_BUILD, identityMatches, closeKeepsRecovery, chooseStreamFormat } from "../lib/protocol.js";
import { show, nowMs } from "../lib/page.js";

const RECONNECT_MS = 3000;
const PING_MS = 2000;
const SEND_BUFFER_LIMIT = 32768;
const SESSION_TIMEOUT_MS = 8000;
const LOGIN_TIMEOUT_MS = 12000;
const LOGOUT_TIMEOUT_MS = 8000;
const FORMATS = ["auto", "jpeg"];
// Dispose reasons that are part of normal operation; others mean the connection was lost.
const EXPECTED_DISPOSE = new Set(["show-login", "connect-replace", "user-logout", "pagehide", "unspecified-cleanup"]);

export function createConnection(env, page) {
  const { root, doc, el } = env;
  const connection = {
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
    lastEncoderInstance: null,
    // Set from pagehide to pageshow: the browser hides a page only after pagehide while it unloads.
    unloading: false,
  };
  const journal = (...row) => page.journal.write(...row);
  const lt = (value) => page.views.lt(value);

  function socketOpen() {
    return Boolean(connection.ws) && connection.ws.readyState === WebSocket.OPEN;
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
    if (isControl) ({ message: out, request } = page.control.numberRequest(message));
    connection.ws.send(JSON.stringify(out));
    if (request) page.control.requestSent(request);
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
    if (request) page.control.updateControls();
    return true;
  }

  function ping() {
    const wall = Date.now();
    page.telemetry.pingSent(wall);
    send({ type: "ping", clientTime: wall });
  }

  function fetchWithTimeout(url, options, timeoutMs) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new Error(page.views.t(...TX.requestTimedOut))), timeoutMs);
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
    disposeSocket(page.control.hasReconnect(), "connect-replace");
    const ticket = connection.epoch;
    page.views.setState("", TX.connecting);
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
    page.control.checkSession(session);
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
    page.views.setState("online", TX.viewOnly);
    page.telemetry.restartFrameWindow(nowMs());
    ping();
    clearInterval(connection.pingTimer);
    connection.pingTimer = setInterval(() => { if (connection.ws === socket && connection.epoch === ticket) ping(); }, PING_MS);
    page.control.updateControls();
  }

  function onSocketMessage(event, ticket, socket) {
    if (event.data instanceof ArrayBuffer) {
      page.frames.receiveBinary(event.data, ticket, socket);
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
        page.telemetry.clockReply(msg.clientTime, msg.serverTime);
        updateStatus(msg.status);
        page.telemetry.refresh(true);
        break;
      case "waiting":
        if (!connection.selectingStream && connection.mediaFormat === "jpeg") page.frames.onWaiting(msg);
        break;
      case "video_wait":
        if (!connection.selectingStream && connection.mediaFormat === "hevc-fmp4") page.frames.onVideoWait(msg);
        break;
      case "video":
        if (!connection.selectingStream) page.video.onHeader(msg, socket);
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
        page.control.handleReply(msg);
        break;
      case "error": onHostError(msg); break;
      case "input_error":
        page.views.setState("online", typeof msg.message === "string" && msg.message ? msg.message : TX.inputNoEffect);
        break;
      default: break;
    }
  }

  function onHello(msg) {
    const caps = msg.capabilities && typeof msg.capabilities === "object" ? msg.capabilities : {};
    page.control.setProtocol(caps.controlProtocol === 2);
    page.frames.setHostPrefetchLimit(caps.videoPrefetch === 3 ? 3 : 1);
    connection.identity = msg.identity && typeof msg.identity === "object" ? msg.identity : null;
    const build = connection.identity && typeof connection.identity.build === "string" && connection.identity.build
      ? connection.identity.build : lt(TX.unknownVersion);
    el.buildInfo.textContent = `${lt(TX.client)} ${CLIENT_BUILD} · ${lt(TX.host)} ${build}`;
    page.control.verifyReconnect(connection.identity);
    updateStatus(msg.status, true);
    selectStream(Array.isArray(msg.formats) ? msg.formats : ["jpeg"]);
  }

  function onStreamReply(msg, socket) {
    if (!connection.selectingStream || msg.format !== connection.mediaFormat) {
      abandonSocket(socket);
      return;
    }
    connection.selectingStream = false;
    page.frames.forgetRequests();
    page.video.streamSelected();
    connection.mediaFormat = msg.format === "hevc-fmp4" ? "hevc-fmp4" : "jpeg";
    if (connection.mediaFormat === "jpeg") page.video.reset();
    page.control.updateControls();
    page.frames.schedule(0);
  }

  function onHostError(msg) {
    const message = typeof msg.message === "string" && msg.message ? msg.message : "";
    connection.selectingStream = false;
    connection.serverFault = true;
    page.control.hostFault(message || "server-error");
    page.views.setState("offline", message || TX.connectionProblem);
  }

  function onSocketClose(event, socket) {
    const byWatchdog = page.frames.closedByWatchdog(socket);
    const code = event && finite(event.code) && event.code !== 0 ? event.code : 1006;
    journal("ws", "ws-close", "error", "应用 WebSocket 关闭：检查同时间 DC/媒体记录",
      { code, reason: byWatchdog ? "frame-watchdog" : "socket-close" });
    if (closeKeepsRecovery(event ? event.code : undefined, byWatchdog)) {
      page.control.offerReconnect();
    } else {
      page.control.endTransportRecovery();
    }
    disposeSocket(page.control.hasReconnect(), byWatchdog ? "frame-watchdog" : "ws-onclose");
    // The watchdog's reason says more than the generic text: it stays while the page reconnects.
    retry(byWatchdog ? TX.receiveTimeout : TX.closedReconnecting);
  }

  function disposeSocket(keepRecovery = false, reason = "unspecified-cleanup") {
    const expected = EXPECTED_DISPOSE.has(reason);
    if (connection.ws || page.video.hasSource()) {
      journal("ws", "ws-dispose", expected ? "info" : "warn", "应用主动清理 WS/播放器", { disposeReason: reason });
    }
    page.frames.forgetRequests();
    page.frames.setHostPrefetchLimit(1);
    page.control.socketDisposed(keepRecovery, !connection.wanted || doc.hidden);
    connection.epoch += 1;
    clearTimeout(connection.reconnectTimer);
    connection.reconnectTimer = null;
    clearInterval(connection.pingTimer);
    connection.pingTimer = null;
    page.input.release();
    if (connection.ws) {
      const old = connection.ws;
      old.onopen = old.onclose = old.onerror = old.onmessage = null;
      closeSocket(old);
      connection.ws = null;
    }
    page.telemetry.resetClock();
    page.telemetry.resetMediaMetrics();
    connection.connected = false;
    connection.inputGranted = false;
    connection.selectingStream = false;
    page.video.clearHalt();
    connection.mediaFormat = "jpeg";
    connection.lastStatus = null;
    page.views.renderPermissionInfo(null);
    page.views.blankScreen(TX.closedDisabled, true, expected ? "info" : "warn", expected ? "expected-dispose" : "connection-closed");
  }

  function retry(detail) {
    journal("ws", "ws-retry", "warn", "应用 WebSocket 计划 3 秒后重连（与 DC 重建分开）");
    if (!connection.wanted) return;
    page.views.setState("offline", TX.waitingReconnect);
    page.views.setEmptyDetail(detail);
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
      if (page.control.hasReconnect()) showDesk();
      else showLogin(TX.cannotReach);
      return;
    }
    connection.initialAuthPending = false;
    if (connection.epoch !== ticket) return;
    if (reply.ok || (reply.status !== 401 && page.control.hasReconnect())) {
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
    connection.wanted = false;
    disposeSocket(page.control.hasReconnect(), reason);
  }

  function setUnloading(unloading) {
    connection.unloading = unloading;
  }

  // ---- Host status and stream selection ----

  function updateStatus(status, inHello = false) {
    const s = status && typeof status === "object" ? status : {};
    page.journal.noteStatus(s);
    page.views.setLanguage(s.language);
    if (!connection.userChoseFormat && FORMATS.includes(s.format) && el.mediaSelect.value !== s.format) {
      el.mediaSelect.value = s.format;
      if (!inHello && connection.hasSelectedStream && socketOpen() && !connection.selectingStream) selectStream();
    }
    connection.lastStatus = s;
    if (connection.mediaFormat === "hevc-fmp4") page.video.statusEpoch(s);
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
    page.views.renderPermissionInfo(s);
    if (!connection.selectingStream && connection.mediaFormat === "hevc-fmp4" && s.mediaError) {
      page.video.fallbackToJpeg(String(s.mediaError));
      return;
    }
    if (!connection.selectingStream && (!s.capture || s.ready === false)) {
      page.views.blankScreen(typeof s.message === "string" && s.message ? s.message : TX.checkRecording);
    }
    if ((!connection.inputGranted || s.capture === false) && page.control.recovering()) page.control.stop("input-unavailable");
    if ((!connection.inputGranted || s.control === false) && page.control.controlling()) {
      page.control.setControl(false, connection.inputGranted ? "host-control-disabled" : "input-unavailable");
      page.views.setState("online", TX.viewOnly);
    }
    page.control.updateControls();
  }

  function selectStream(formats = connection.availableFormats) {
    if (connection.selectingStream) return;
    connection.hasSelectedStream = true;
    connection.availableFormats = formats;
    const choice = chooseStreamFormat(el.mediaSelect.value, formats, page.video.supportsHevc());
    connection.fallbackNotice = choice.notice;
    connection.selectingStream = true;
    page.video.clearHalt();
    page.frames.stopPulling();
    page.video.reset();
    connection.mediaFormat = choice.format;
    page.frames.clearJpeg();
    page.views.renderMediaNotice();
    page.views.blankScreen(choice.format === "hevc-fmp4" ? TX.startingHevc : TX.startingJpeg, false, "info", "format-transition");
    if (!send({ type: "stream", format: choice.format })) abandonSocket();
  }

  function onMediaSelectChange() {
    connection.userChoseFormat = true;
    if (connection.connected) selectStream();
  }

  // A format named in the address stands like the user's own choice.
  function formatChosenByAddress() {
    connection.userChoseFormat = true;
  }

  // Playing HEVC from a reset fragment on.
  function playingHevc() {
    connection.mediaFormat = "hevc-fmp4";
  }

  // Leaving HEVC: JPEG is asked for with the notice that says why.
  function switchingToJpeg(notice) {
    connection.mediaFormat = "jpeg";
    connection.selectingStream = true;
    connection.fallbackNotice = notice;
  }

  function setFallbackNotice(notice) {
    connection.fallbackNotice = notice;
  }

  function setServerFault(fault) {
    connection.serverFault = fault;
  }

  function diagnostics() {
    return { mediaFormat: connection.mediaFormat, lastStatus: connection.lastStatus, identity: connection.identity, ws: connection.ws };
  }

  return {
    socketOpen, send, ping, abandonSocket, showLogin, submitLogin, signOut, firstSessionProbe, leave, setUnloading,
    updateStatus, onMediaSelectChange, formatChosenByAddress, playingHevc, switchingToJpeg, setFallbackNotice,
    setServerFault, diagnostics,
    wanted: () => connection.wanted,
    connected: () => connection.connected,
    epoch: () => connection.epoch,
    socket: () => connection.ws,
    identity: () => connection.identity,
    lastStatus: () => connection.lastStatus,
    inputGranted: () => connection.inputGranted,
    serverFault: () => connection.serverFault,
    mediaFormat: () => connection.mediaFormat,
    selectingStream: () => connection.selectingStream,
    fallbackNotice: () => connection.fallbackNotice,
    unloading: () => connection.unloading,
  };
}
