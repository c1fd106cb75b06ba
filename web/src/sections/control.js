// Remote control: the control state and its requests, and the three intents that bring control
// back after a video reset, a dropped transport or a stall.
import { finite } from "../lib/numbers.js";
import { TX, stopReasonLabel, controlButtonLabel } from "../lib/texts.js";
import { RECOVERY_MS, identityMatches, copyIdentity, isRecoverableReply, numberControlMessage } from "../lib/protocol.js";
import { show, nowMs } from "../lib/page.js";

const CONTROL_DEADLINE_MS = 2500;
const CONTROL_RETRY_MS = 200;
const MAX_PENDING_CONTROL = 32;
const CONTROL_HISTORY_LIMIT = 64;

// Reads the session the connection writes (`wanted`, `identity`, `inputGranted`), and of the video,
// made after control since it calls control, its generation and buffered range through readers.
export function createControl(env, {
  hub, wire, views, picture, embedding, mediaFormat, selectingStream, hostPrefetchLimit, wanted,
  identity: hostIdentity, inputGranted, videoGeneration, bufferedRange,
}) {
  const { doc, el } = env;
  const control = {
    // Changed only by setControl.
    controlling: false,
    // The host reported a fault: a dropped transport does not bring control back.
    serverFault: false,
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
  };
  const journal = (...row) => hub.emit("journal", ...row);
  const lt = (value) => views.lt(value);

  function videoPosition() {
    return mediaFormat.get() === "hevc-fmp4" && finite(el.videoScreen.currentTime) ? el.videoScreen.currentTime : null;
  }

  // A control message as sent: numbered under control protocol 2, with the request it opens.
  function numberRequest(message) {
    if (!control.protocolV2) return { message: { type: "control", enabled: message.enabled }, request: null };
    const numbered = numberControlMessage(message, control.requestSeq, mediaFormat.get(), videoGeneration());
    control.requestSeq = numbered.seq;
    const out = numbered.message;
    const request = {
      id: out.requestId,
      enabled: out.enabled,
      generation: out.generation === undefined ? null : out.generation,
      epoch: wire.epoch(),
      identity: copyIdentity(hostIdentity.get()),
      deadline: control.resume ? control.resume.deadline
        : control.reconnect ? control.reconnect.deadline : nowMs() + CONTROL_DEADLINE_MS,
    };
    return { message: out, request };
  }

  // Sends a message; a control message goes numbered, and opens its request, only once the socket
  // takes it, so that a refused one uses no number.
  function send(message) {
    if (message.type !== "control" || !wire.sendable()) return wire.send(message);
    const { message: out, request } = numberRequest(message);
    if (request) requestSent(request);
    wire.send(out);
    if (request) updateControls();
    return true;
  }

  function requestSent(request) {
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

  // The only place that changes `controlling`: on only while the socket is open and a picture shows.
  function setControl(next, reason = "local-reset") {
    const hadResume = Boolean(control.resume);
    if (!(next === false && reason === "video-generation-reset")) cancelResume();
    if (next) {
      cancelReconnectControl();
      control.dormant = null;
    } else {
      hub.emit("input-release");
    }
    const before = control.controlling;
    control.controlling = Boolean(next) && wire.socketOpen() && picture.shown();
    const endedIntent = !next && reason !== "video-generation-reset" && hadResume;
    if (control.controlling !== before || endedIntent) {
      const range = bufferedRange();
      const entry = {
        enabled: control.controlling, reason, at: nowMs(), generation: videoGeneration(),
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
      hub.emit("diagnostic", "corvala:control", entry);
    }
    updateControls();
    if (control.controlling) {
      views.activePicture().focus({ preventScroll: true });
    } else if (el.textDialog.open) {
      el.textDialog.close();
    }
  }

  // Stops control and every intent to bring it back, and tells the host.
  function stop(reason = "user-stop") {
    if (reason === "video-render-timeout") {
      rememberDormantControl();
    } else {
      control.dormant = null;
      embedding.clearRecovery();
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
    if (control.controlling || control.resume || control.reconnect || control.latestEnableRequest !== null) stop("user-stop");
    else requestControl();
  }

  // A reply that answers an outdated request changes nothing.
  function isStaleControlReply(request, msg) {
    if (!request || request.epoch !== wire.epoch()) return true;
    if (request.enabled) {
      if (request.id !== control.latestEnableRequest) return true;
      if (request.generation !== null && request.generation !== videoGeneration()) return true;
    } else if (request.id !== control.latestDisableRequest && !(control.resume && control.resume.disableRequestId === request.id)) {
      return true;
    }
    return request.generation !== null && msg.generation !== request.generation;
  }

  function handleReply(msg) {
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
    if (msg.enabled === true && (control.resumeCancelled || doc.hidden || !inputGranted.get() || !picture.shown())) {
      send({ type: "control", enabled: false });
      return;
    }
    if (msg.enabled === true) {
      control.latestEnableRequest = null;
      control.serverFault = false;
    }
    if (msg.reason === "video-lease-expired") {
      rememberDormantControl();
    } else if (msg.error) {
      control.serverFault = true;
      control.dormant = null;
      cancelReconnectControl();
      control.latestEnableRequest = null;
    }
    setControl(msg.enabled === true, msg.reason || msg.errorCode || msg.error || "server-control");
    views.setState("online", typeof msg.error === "string" && msg.error ? msg.error : control.controlling ? TX.inControl : TX.viewOnly);
  }

  // A recoverable refusal keeps a live intent and asks again at a later render.
  function keepIntentAfterRefusal(request, now) {
    const deadline = control.resume ? control.resume.deadline
      : control.reconnect ? control.reconnect.deadline : request ? request.deadline : NaN;
    const intentActive = Boolean(control.resume || control.reconnect || (request && request.enabled && request.id === control.latestEnableRequest));
    if (!intentActive || control.resumeCancelled || doc.hidden || !wire.socketOpen() || !inputGranted.get() || !wanted.get()) return false;
    if (!finite(deadline) || deadline <= now) return false;
    if (request && !identityMatches(request.identity, hostIdentity.get())) return false;
    if (!control.resume && !control.reconnect) suspendForResync(videoGeneration(), deadline);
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
    views.setState("online", TX.resyncing);
    control.resumeTimer = setTimeout(() => {
      control.resumeTimer = null;
      stop("video-resync-timeout");
    }, Math.max(0, deadline - nowMs()));
    updateControls();
  }

  function cancelResume() {
    clearTimeout(control.resumeTimer);
    control.resumeTimer = null;
    control.resume = null;
    updateControls();
  }

  // The control state to restore after a pipeline reset, taken before the reset drops it.
  function resumePlan() {
    const pending = control.latestEnableRequest !== null ? control.pendingRequests.get(control.latestEnableRequest) : null;
    const manual = Boolean(pending && pending.enabled && !control.resumeCancelled && identityMatches(pending.identity, hostIdentity.get()));
    const resume = (control.controlling || Boolean(control.resume) || manual) && wire.socketOpen() && inputGranted.get() && !doc.hidden;
    const deadline = control.resume ? control.resume.deadline
      : pending && pending.enabled ? pending.deadline : nowMs() + CONTROL_DEADLINE_MS;
    const r = control.resume;
    const barrier = r && r.awaitDisable
      ? { awaitDisable: true, disableRequested: r.disableRequested, disableRequestId: r.disableRequestId } : null;
    return { resume, deadline, barrier };
  }

  // A new video generation: control stops, and comes back under `plan` once the generation renders.
  function resumeAfterPipelineReset(plan, generation, now) {
    setControl(false, "video-generation-reset");
    if (plan.resume && plan.deadline > now) {
      control.resumeCancelled = false;
      suspendForResync(generation, plan.deadline);
      if (plan.barrier) Object.assign(control.resume, plan.barrier);
    }
  }

  // Media under the playhead was evicted while controlling: disable, and come back once the host
  // has confirmed the disable and the generation renders again.
  function suspendForEviction(generation) {
    const sent = send({ type: "control", enabled: false });
    setControl(false, "video-buffer-discontinuity");
    suspendForResync(generation, nowMs() + CONTROL_DEADLINE_MS);
    Object.assign(control.resume, {
      awaitDisable: true, disableRequested: sent, disableRequestId: sent ? control.latestDisableRequest : null,
    });
  }

  function armReconnectTimer() {
    clearTimeout(control.reconnectTimer);
    control.reconnectTimer = setTimeout(() => {
      control.reconnectTimer = null;
      stop("transport-recovery-timeout");
    }, Math.max(0, control.reconnect.deadline - nowMs()));
  }

  function offerReconnect() {
    const now = nowMs();
    const dormant = control.dormant && control.dormant.deadline > now ? control.dormant : null;
    if (control.reconnect) return;
    if (!control.controlling && !control.resume && !dormant) return;
    if (!wanted.get() || doc.hidden || control.serverFault || !hostIdentity.get()) return;
    control.reconnect = {
      identity: copyIdentity(dormant ? dormant.identity : hostIdentity.get()),
      deadline: dormant ? dormant.deadline : now + RECOVERY_MS,
      verified: false, requested: false, retryAt: 0,
    };
    armReconnectTimer();
    publishRecovery();
    updateControls();
  }

  // A transport recovery the embedding window kept for this frame across a reload.
  function adoptRecovery(identity, remaining) {
    control.reconnect = {
      identity: copyIdentity(identity), deadline: nowMs() + remaining,
      verified: false, requested: false, retryAt: 0,
    };
    armReconnectTimer();
  }

  function publishRecovery() {
    const intent = control.reconnect;
    if (intent) embedding.publishRecovery(intent.identity, intent.deadline);
  }

  function verifyReconnect(identity) {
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

  // A session of another host or sign-in ends a transport recovery.
  function checkSession(session) {
    if (control.reconnect && !identityMatches(control.reconnect.identity, session)) {
      control.dormant = null;
      cancelReconnectControl();
      control.resumeCancelled = true;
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
    const generation = videoGeneration();
    if (control.resume !== intent || intent.awaitDisable || intent.requested || intent.generation !== generation) return;
    if (intent.deadline <= now || (intent.retryAt || 0) > now || !wire.socketOpen() || !inputGranted.get() || doc.hidden) return;
    if (send({ type: "video_ready", generation }) && send({ type: "control", enabled: true })) intent.requested = true;
  }

  function resumeAfterTransportRender() {
    const intent = control.reconnect;
    const now = nowMs();
    if (!intent || !intent.verified || intent.requested || (intent.retryAt || 0) > now || intent.deadline <= now) return;
    if (!wire.socketOpen() || !picture.shown() || !inputGranted.get() || doc.hidden) return;
    if (!identityMatches(intent.identity, hostIdentity.get())) return;
    if (mediaFormat.get() === "hevc-fmp4" && !send({ type: "video_ready", generation: videoGeneration() })) return;
    if (send({ type: "control", enabled: true })) intent.requested = true;
  }

  function cancelReconnectControl() {
    clearTimeout(control.reconnectTimer);
    control.reconnectTimer = null;
    control.reconnect = null;
    embedding.clearRecovery();
  }

  // A closed socket that may not bring control back by itself.
  function endTransportRecovery() {
    cancelReconnectControl();
    control.resumeCancelled = true;
  }

  // The host reported a fault: control stops and nothing brings it back.
  function hostFault(reason) {
    control.serverFault = true;
    control.dormant = null;
    cancelReconnectControl();
    setControl(false, reason);
  }

  function rememberDormantControl() {
    if (control.dormant) return;
    if ((!control.controlling && !control.resume) || !hostIdentity.get() || doc.hidden) return;
    control.dormant = { identity: copyIdentity(hostIdentity.get()), deadline: nowMs() + RECOVERY_MS };
  }

  // The socket went away: its requests are void; recovery intents stay only when asked to.
  function socketDisposed(keepRecovery, dropDormant) {
    control.pendingRequests.clear();
    control.latestEnableRequest = null;
    control.latestDisableRequest = null;
    control.protocolV2 = false;
    if (!keepRecovery) cancelReconnectControl();
    if (dropDormant) control.dormant = null;
  }

  // The page is unloading: the recovery goes to the embedding window, and its timer stops here.
  function pageHiding() {
    if (!control.reconnect) return;
    publishRecovery();
    clearTimeout(control.reconnectTimer);
    control.reconnectTimer = null;
  }

  function socketOpened() {
    control.serverFault = false;
    updateControls();
  }

  function setProtocol(v2) {
    control.protocolV2 = v2;
  }

  function forgetEnableRequest() {
    control.latestEnableRequest = null;
    updateControls();
  }

  function updateControls() {
    const open = wire.socketOpen();
    const noPrefetch = hostPrefetchLimit.get() === 1;
    el.prefetchSelect.disabled = noPrefetch || mediaFormat.get() !== "hevc-fmp4";
    el.prefetchSelect.title = noPrefetch ? "旧主机不支持预取，实际使用单帧" : "最多3个在途请求，最多4个待处理分片；可选单帧作对照";
    el.mediaSelect.disabled = !open || selectingStream.get();
    el.controlButton.disabled = !(control.reconnect || (open && inputGranted.get() && (picture.shown() || control.resume)));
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

  // The controls show the stream and the picture as well: they follow them.
  picture.onChange(updateControls);
  mediaFormat.on(updateControls);
  hostPrefetchLimit.on(updateControls);
  selectingStream.on(updateControls);
  hub.on("language", updateControls);
  // A framing page's dropped transport may be recovered; a replaced viewer may not.
  hub.on("parent-transport-dropped", () => {
    offerReconnect();
    publishRecovery();
  });
  hub.on("tunnel-down", (code) => {
    if (code >= 4000) {
      stop("viewer-replaced");
    } else {
      offerReconnect();
    }
  });

  function history() {
    return control.history.map((entry) => Object.assign({}, entry));
  }

  function diagnostics() {
    return { pendingRequests: control.pendingRequests.size, protocolV2: control.protocolV2, controlling: control.controlling };
  }

  return {
    setControl, stop, onControlButton, handleReply, cancelResume, resumePlan,
    resumeAfterPipelineReset, suspendForEviction, offerReconnect, adoptRecovery, verifyReconnect, checkSession,
    resumeAfterVideoRender, resumeAfterTransportRender, endTransportRecovery, hostFault, socketOpened, socketDisposed, pageHiding,
    setProtocol, forgetEnableRequest, updateControls, history, diagnostics,
    controlling: () => control.controlling,
    hasReconnect: () => control.reconnect !== null,
    recovering: () => Boolean(control.resume || control.reconnect),
  };
}
