// Remote control: the control state and its requests, and the three intents that bring control
// back after a video reset, a dropped transport or a stall.
import { finite } from "../lib/numbers.js";
import { TX, stopReasonLabel, controlButtonLabel } from "../lib/texts.js";
import { RECOVERY_MS, identityMatches, copyIdentity, isRecoverableReply, numberControlMessage } from "../lib/protocol.js";
import { show, nowMs } from "../lib/page.js";
import { createState } from "../lib/hub.js";

const CONTROL_DEADLINE_MS = 2500;
const CONTROL_RETRY_MS = 200;
const MAX_PENDING_CONTROL = 32;
const CONTROL_HISTORY_LIMIT = 64;

// Reads the session the connection writes (`wanted`, `identity`, `inputGranted`), and the video's
// generation and buffered range from the pipeline state the video writes.
export function createControl(env, {
  hub, wire, views, stateLine, picture, embedding, mediaFormat, selectingStream, hostPrefetchLimit, wanted,
  identity: hostIdentity, inputGranted, pipeline,
}) {
  const { doc, el } = env;
  const control = {
    // The host reported a fault: a dropped transport does not bring control back.
    serverFault: false,
    protocolV2: false,
    requestSeq: 0,
    pendingRequests: new Map(),
    latestDisableRequest: null,
    resumeCancelled: false,
    resumeTimer: null,
    reconnectTimer: null,
    // Control that stopped for a stall and may come back after a dropped transport.
    dormant: null,
    history: [],
  };
  // What the controls show of control: every change makes a new record (`change`, `changeIntent`),
  // and the controls follow it. `controlling` is set by setControl alone; `socketOpen` runs from
  // the socket's open until the connection drops it; `resume` and `reconnect` are two of the three
  // intents that bring control back, after a video reset and after a dropped transport.
  const { read: own, set: setOwn } = createState(Object.freeze({
    controlling: false, socketOpen: false, latestEnableRequest: null, resume: null, reconnect: null,
  }));
  const state = own.get;
  function change(fields) {
    const before = state();
    if (Object.keys(fields).every((key) => fields[key] === before[key])) return;
    setOwn(Object.freeze({ ...before, ...fields }));
  }
  // Members of the intent `kind` ("resume" or "reconnect"), when there is one.
  function changeIntent(kind, fields) {
    const intent = state()[kind];
    if (intent) change({ [kind]: Object.freeze({ ...intent, ...fields }) });
  }
  const journal = (...row) => hub.emit("journal", ...row);
  const lt = (value) => views.lt(value);
  const videoGeneration = () => pipeline.get().generation;
  const bufferedRange = () => pipeline.get().range;

  function videoPosition() {
    return mediaFormat.get() === "hevc-fmp4" && finite(el.videoScreen.currentTime) ? el.videoScreen.currentTime : null;
  }

  // The deadline of the intent that brings control back, or undefined.
  function intentDeadline() {
    const { resume, reconnect } = state();
    return resume ? resume.deadline : reconnect ? reconnect.deadline : undefined;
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
      deadline: intentDeadline() ?? nowMs() + CONTROL_DEADLINE_MS,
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
    return true;
  }

  function requestSent(request) {
    if (control.pendingRequests.size >= MAX_PENDING_CONTROL) {
      control.pendingRequests.delete(control.pendingRequests.keys().next().value);
    }
    control.pendingRequests.set(request.id, request);
    if (request.enabled) {
      change({ latestEnableRequest: request.id });
    } else {
      control.latestDisableRequest = request.id;
      change({ latestEnableRequest: null });
    }
  }

  // The only place that changes `controlling`: on only while the socket is open and a picture shows.
  function setControl(next, reason = "local-reset") {
    const hadResume = Boolean(state().resume);
    if (!(next === false && reason === "video-generation-reset")) cancelResume();
    if (next) {
      cancelReconnectControl();
      control.dormant = null;
    } else {
      hub.emit("input-release");
    }
    const controlling = Boolean(next) && wire.socketOpen() && picture.shown();
    const changed = controlling !== state().controlling;
    change({ controlling });
    const endedIntent = !next && reason !== "video-generation-reset" && hadResume;
    if (changed || endedIntent) {
      const range = bufferedRange();
      const entry = {
        enabled: controlling, reason, at: nowMs(), generation: videoGeneration(),
        mediaTime: videoPosition(), bufferStart: range ? range.start : null, bufferEnd: range ? range.end : null,
      };
      if (controlling) {
        journal("control", "control-enabled", "info", "控制已开启（服务端确认）", { reason });
      } else {
        journal("control", "control-stopped", reason === "user-stop" ? "info" : "error",
          "控制已停止：" + stopReasonLabel(reason), { reason });
      }
      control.history.push(entry);
      if (control.history.length > CONTROL_HISTORY_LIMIT) control.history.shift();
      el.controlButton.title = controlling ? "" : lt(TX.stopReason) + ": " + reason;
      hub.emit("diagnostic", "corvala:control", entry);
    }
    if (controlling) {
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
    change({ latestEnableRequest: null });
    cancelReconnectControl();
    send({ type: "control", enabled: false });
    setControl(false, reason);
  }

  function requestControl() {
    control.resumeCancelled = false;
    send({ type: "control", enabled: true });
  }

  function onControlButton() {
    const { controlling, resume, reconnect, latestEnableRequest } = state();
    if (controlling || resume || reconnect || latestEnableRequest !== null) stop("user-stop");
    else requestControl();
  }

  // A reply that answers an outdated request changes nothing.
  function isStaleControlReply(request, msg) {
    if (!request || request.epoch !== wire.epoch()) return true;
    const { latestEnableRequest, resume } = state();
    if (request.enabled) {
      if (request.id !== latestEnableRequest) return true;
      if (request.generation !== null && request.generation !== videoGeneration()) return true;
    } else if (request.id !== control.latestDisableRequest && !(resume && resume.disableRequestId === request.id)) {
      return true;
    }
    return request.generation !== null && msg.generation !== request.generation;
  }

  function handleReply(msg) {
    const now = nowMs();
    const hasId = msg.requestId !== undefined && msg.requestId !== null;
    const recoverable = isRecoverableReply(msg);
    const legacyWait = msg.enabled === false && !control.protocolV2 && msg.error === "请先等待第一帧画面" && Boolean(state().resume);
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
    const resume = state().resume;
    if (msg.enabled === false && !msg.error && resume && resume.awaitDisable &&
      (!control.protocolV2 || msg.requestId === resume.disableRequestId || msg.requestId === control.latestDisableRequest)) {
      changeIntent("resume", { awaitDisable: false });
      return;
    }
    if (msg.enabled === true && (control.resumeCancelled || doc.hidden || !inputGranted.get() || !picture.shown())) {
      send({ type: "control", enabled: false });
      return;
    }
    if (msg.enabled === true) {
      change({ latestEnableRequest: null });
      control.serverFault = false;
    }
    if (msg.reason === "video-lease-expired") {
      rememberDormantControl();
    } else if (msg.error) {
      control.serverFault = true;
      control.dormant = null;
      cancelReconnectControl();
      change({ latestEnableRequest: null });
    }
    setControl(msg.enabled === true, msg.reason || msg.errorCode || msg.error || "server-control");
    stateLine.controlAnswered(msg.error, state().controlling);
  }

  // A recoverable refusal keeps a live intent and asks again at a later render.
  function keepIntentAfterRefusal(request, now) {
    const { resume, reconnect, latestEnableRequest } = state();
    const deadline = intentDeadline() ?? (request ? request.deadline : NaN);
    const intentActive = Boolean(resume || reconnect || (request && request.enabled && request.id === latestEnableRequest));
    if (!intentActive || control.resumeCancelled || doc.hidden || !wire.socketOpen() || !inputGranted.get() || !wanted.get()) return false;
    if (!finite(deadline) || deadline <= now) return false;
    if (request && !identityMatches(request.identity, hostIdentity.get())) return false;
    if (!resume && !reconnect) suspendForResync(videoGeneration(), deadline);
    for (const kind of ["resume", "reconnect"]) changeIntent(kind, { requested: false, retryAt: now + CONTROL_RETRY_MS });
    change({ latestEnableRequest: null });
    return true;
  }

  // `barrier`: the disable this intent waits for the host to confirm, if any.
  function suspendForResync(generation, deadline, barrier = null) {
    clearTimeout(control.resumeTimer);
    change({
      resume: Object.freeze({
        generation, deadline, requested: false, retryAt: 0,
        awaitDisable: false, disableRequested: false, disableRequestId: null, ...barrier,
      }),
    });
    stateLine.resyncing();
    control.resumeTimer = setTimeout(() => {
      control.resumeTimer = null;
      stop("video-resync-timeout");
    }, Math.max(0, deadline - nowMs()));
  }

  function cancelResume() {
    clearTimeout(control.resumeTimer);
    control.resumeTimer = null;
    change({ resume: null });
  }

  // The control state to restore after a pipeline reset, taken before the reset drops it.
  function resumePlan() {
    const { controlling, latestEnableRequest, resume: r } = state();
    const pending = latestEnableRequest !== null ? control.pendingRequests.get(latestEnableRequest) : null;
    const manual = Boolean(pending && pending.enabled && !control.resumeCancelled && identityMatches(pending.identity, hostIdentity.get()));
    const resume = (controlling || Boolean(r) || manual) && wire.socketOpen() && inputGranted.get() && !doc.hidden;
    const deadline = r ? r.deadline : pending && pending.enabled ? pending.deadline : nowMs() + CONTROL_DEADLINE_MS;
    const barrier = r && r.awaitDisable
      ? { awaitDisable: true, disableRequested: r.disableRequested, disableRequestId: r.disableRequestId } : null;
    return { resume, deadline, barrier };
  }

  // A new video generation: control stops, and comes back under `plan` once the generation renders.
  function resumeAfterPipelineReset(plan, generation, now) {
    setControl(false, "video-generation-reset");
    if (plan.resume && plan.deadline > now) {
      control.resumeCancelled = false;
      suspendForResync(generation, plan.deadline, plan.barrier);
    }
  }

  // Media under the playhead was evicted while controlling: disable, and come back once the host
  // has confirmed the disable and the generation renders again.
  function suspendForEviction(generation) {
    const sent = send({ type: "control", enabled: false });
    setControl(false, "video-buffer-discontinuity");
    suspendForResync(generation, nowMs() + CONTROL_DEADLINE_MS, {
      awaitDisable: true, disableRequested: sent, disableRequestId: sent ? control.latestDisableRequest : null,
    });
  }

  function armReconnectTimer() {
    clearTimeout(control.reconnectTimer);
    control.reconnectTimer = setTimeout(() => {
      control.reconnectTimer = null;
      stop("transport-recovery-timeout");
    }, Math.max(0, state().reconnect.deadline - nowMs()));
  }

  function offerReconnect() {
    const now = nowMs();
    const dormant = control.dormant && control.dormant.deadline > now ? control.dormant : null;
    const { controlling, resume, reconnect } = state();
    if (reconnect) return;
    if (!controlling && !resume && !dormant) return;
    if (!wanted.get() || doc.hidden || control.serverFault || !hostIdentity.get()) return;
    change({
      reconnect: Object.freeze({
        identity: copyIdentity(dormant ? dormant.identity : hostIdentity.get()),
        deadline: dormant ? dormant.deadline : now + RECOVERY_MS,
        verified: false, requested: false, retryAt: 0,
      }),
    });
    armReconnectTimer();
    publishRecovery();
  }

  // A transport recovery the embedding window kept for this frame across a reload.
  function adoptRecovery(identity, remaining) {
    change({
      reconnect: Object.freeze({
        identity: copyIdentity(identity), deadline: nowMs() + remaining,
        verified: false, requested: false, retryAt: 0,
      }),
    });
    armReconnectTimer();
  }

  function publishRecovery() {
    const intent = state().reconnect;
    if (intent) embedding.publishRecovery(intent.identity, intent.deadline);
  }

  function verifyReconnect(identity) {
    const intent = state().reconnect;
    if (!intent) return;
    if (!identityMatches(intent.identity, identity) || intent.deadline <= nowMs()) {
      control.dormant = null;
      cancelReconnectControl();
      control.resumeCancelled = true;
    } else {
      changeIntent("reconnect", { verified: true });
      control.resumeCancelled = false;
    }
  }

  // A session of another host or sign-in ends a transport recovery.
  function checkSession(session) {
    const intent = state().reconnect;
    if (intent && !identityMatches(intent.identity, session)) {
      control.dormant = null;
      cancelReconnectControl();
      control.resumeCancelled = true;
    }
  }

  // After a video reset or an eviction: once the current generation renders (and the host has
  // confirmed a disable this intent waits for), confirm the video and ask for control again.
  // The host receives the confirmation before the enable on the ordered socket.
  function resumeAfterVideoRender() {
    const intent = state().resume;
    if (!intent) return;
    if (intent.awaitDisable) {
      if (!intent.disableRequested) {
        const sent = send({ type: "control", enabled: false });
        changeIntent("resume", { disableRequested: sent, disableRequestId: sent ? control.latestDisableRequest : null });
      }
      return;
    }
    const now = nowMs();
    const generation = videoGeneration();
    if (intent.requested || intent.generation !== generation) return;
    if (intent.deadline <= now || (intent.retryAt || 0) > now || !wire.socketOpen() || !inputGranted.get() || doc.hidden) return;
    if (send({ type: "video_ready", generation }) && send({ type: "control", enabled: true })) changeIntent("resume", { requested: true });
  }

  function resumeAfterTransportRender() {
    const intent = state().reconnect;
    const now = nowMs();
    if (!intent || !intent.verified || intent.requested || (intent.retryAt || 0) > now || intent.deadline <= now) return;
    if (!wire.socketOpen() || !picture.shown() || !inputGranted.get() || doc.hidden) return;
    if (!identityMatches(intent.identity, hostIdentity.get())) return;
    if (mediaFormat.get() === "hevc-fmp4" && !send({ type: "video_ready", generation: videoGeneration() })) return;
    if (send({ type: "control", enabled: true })) changeIntent("reconnect", { requested: true });
  }

  function cancelReconnectControl() {
    clearTimeout(control.reconnectTimer);
    control.reconnectTimer = null;
    change({ reconnect: null });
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
    const { controlling, resume } = state();
    if ((!controlling && !resume) || !hostIdentity.get() || doc.hidden) return;
    control.dormant = { identity: copyIdentity(hostIdentity.get()), deadline: nowMs() + RECOVERY_MS };
  }

  // The socket went away: its requests are void; recovery intents stay only when asked to.
  function socketDisposed(keepRecovery, dropDormant) {
    control.pendingRequests.clear();
    change({ latestEnableRequest: null, socketOpen: false });
    control.latestDisableRequest = null;
    control.protocolV2 = false;
    if (!keepRecovery) cancelReconnectControl();
    if (dropDormant) control.dormant = null;
  }

  // The page is unloading: the recovery goes to the embedding window, and its timer stops here.
  function pageHiding() {
    if (!state().reconnect) return;
    publishRecovery();
    clearTimeout(control.reconnectTimer);
    control.reconnectTimer = null;
  }

  function socketOpened() {
    control.serverFault = false;
    change({ socketOpen: true });
  }

  function setProtocol(v2) {
    control.protocolV2 = v2;
  }

  function forgetEnableRequest() {
    change({ latestEnableRequest: null });
  }

  function updateControls() {
    const { controlling, socketOpen: open, latestEnableRequest, resume, reconnect } = state();
    const noPrefetch = hostPrefetchLimit.get() === 1;
    el.prefetchSelect.disabled = noPrefetch || mediaFormat.get() !== "hevc-fmp4";
    el.prefetchSelect.title = noPrefetch ? "旧主机不支持预取，实际使用单帧" : "最多3个在途请求，最多4个待处理分片；可选单帧作对照";
    el.mediaSelect.disabled = !open || selectingStream.get();
    el.controlButton.disabled = !(reconnect || (open && inputGranted.get() && (picture.shown() || resume)));
    el.controlButton.textContent = lt(controlButtonLabel({
      enablePending: latestEnableRequest !== null,
      controlling,
      transportIntent: Boolean(reconnect),
      resyncIntent: Boolean(resume),
    }));
    el.pasteButton.disabled = !controlling;
    el.screen.classList.toggle("controlling", controlling);
    el.videoScreen.classList.toggle("controlling", controlling);
    show(el.controlBadge, controlling);
  }

  // The controls show control's own state, the stream, the picture and whether input is granted:
  // they follow them, and nobody has to tell them.
  own.on(updateControls);
  inputGranted.on(updateControls);
  picture.onShownChange(updateControls);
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
    return { pendingRequests: control.pendingRequests.size, protocolV2: control.protocolV2, controlling: state().controlling };
  }

  return {
    setControl, stop, onControlButton, handleReply, cancelResume, resumePlan,
    resumeAfterPipelineReset, suspendForEviction, offerReconnect, adoptRecovery, verifyReconnect, checkSession,
    resumeAfterVideoRender, resumeAfterTransportRender, endTransportRecovery, hostFault, socketOpened, socketDisposed, pageHiding,
    setProtocol, forgetEnableRequest, history, diagnostics,
    controlling: () => state().controlling,
    hasReconnect: () => state().reconnect !== null,
    recovering: () => Boolean(state().resume || state().reconnect),
  };
}
