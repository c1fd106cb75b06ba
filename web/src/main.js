// Corvala browser client: sign-in, the remote screen, control and input.
// Each section of the page keeps its state inside its own factory and receives, when it is made,
// what it uses of the others; this module finds the page's elements, starts the sections and
// routes the page's events to them.
import { CLIENT_BUILD, readQuery } from "./lib/protocol.js";
import { TX } from "./lib/texts.js";
import { createHub, createState } from "./lib/hub.js";
import { createHostFigures } from "./lib/diagnostics.js";
import { PLAYBACK_IDLE, PIPELINE_IDLE } from "./lib/playback.js";
import { createWire } from "./sections/wire.js";
import { createPicture } from "./sections/picture.js";
import { createViews } from "./sections/views.js";
import { createStateLine } from "./sections/state-line.js";
import { createJournal } from "./sections/journal.js";
import { createConnection } from "./sections/connection.js";
import { createFrames } from "./sections/frames.js";
import { createVideo } from "./sections/video.js";
import { createHeldFrame } from "./sections/video/held-frame.js";
import { createTelemetry } from "./sections/telemetry.js";
import { createControl } from "./sections/control.js";
import { createEmbedding } from "./sections/embedding.js";
import { createInput } from "./sections/input.js";

const STATS_POLL_MS = 1000;
const ELEMENT_IDS = ["loginView", "deskView", "loginForm", "password", "showPassword", "loginButton", "loginError", "logoutButton",
  "fullscreenButton", "stateDot", "stateText", "mediaSelect", "latencySelect", "prefetchSelect", "controlButton",
  "pasteButton", "diagnosticButton", "screenStage", "emptyState", "emptyTitle", "emptyDetail", "screen", "videoScreen",
  "heldVideoFrame", "controlBadge", "connectionInfoToggle", "connectionInfo", "fpsInfo", "frameInfo", "latencyInfo",
  "bufferInfo", "transportInfo", "trafficInfo", "buildInfo", "mediaNotice", "permissionInfo", "textDialog", "textForm",
  "textInput", "textError", "cancelText", "sendText"];

function pageEnvironment(root) {
  const doc = root.document;
  const $ = (id) => doc.getElementById(id);
  const el = {};
  ELEMENT_IDS.forEach((id) => { el[id] = $(id); });
  const query = readQuery(root.location.search);
  return Object.freeze({
    root, doc, $, el, query,
    MM: root.QorMediaMetrics,
    diagnosticEvents: query.diagnostics || root.__CORVALA_DIAGNOSTICS__ === true,
    disableJpegFallback: query.noJpegFallback || root.__CORVALA_NO_JPEG_FALLBACK__ === true,
    tunnelled: Boolean(root.__tunnelWsShim),
    framed: (() => { try { return root.parent !== root; } catch (_) { return true; } })(),
  });
}

function startPage(env) {
  const { root, doc, el, query } = env;
  const hub = createHub();
  const mediaFormat = createState("jpeg");
  const selectingStream = createState(false);
  const playback = createState(PLAYBACK_IDLE);
  const pipeline = createState(PIPELINE_IDLE);
  const lastStatus = createState(null);
  const wanted = createState(false);
  const identity = createState(null);
  const inputGranted = createState(false);
  const hostPrefetchLimit = createState(1);
  const wire = Object.freeze(createWire(env, { hub }));
  const picture = Object.freeze(createPicture(env));
  const heldFrame = Object.freeze(createHeldFrame(env, { picture }));
  const views = Object.freeze(createViews(env, { hub, mediaFormat: mediaFormat.read }));
  const stateLine = Object.freeze(createStateLine(env, { hub, views }));
  const embedding = Object.freeze(createEmbedding(env, { hub }));
  const hostFigures = createHostFigures();
  const telemetry = Object.freeze(createTelemetry(env, {
    hub, views, picture, mediaFormat: mediaFormat.read, embedding, playback: playback.read, lastStatus: lastStatus.read,
  }));
  // Control and frames read the video's figures from the state it writes (pipeline, playback):
  // the video, which calls them, is made after them.
  const control = Object.freeze(createControl(env, {
    hub, wire, views, stateLine, picture, embedding, mediaFormat: mediaFormat.read, selectingStream: selectingStream.read,
    hostPrefetchLimit: hostPrefetchLimit.read, wanted: wanted.read, identity: identity.read, inputGranted: inputGranted.read,
    pipeline: pipeline.read,
  }));
  const frames = Object.freeze(createFrames(env, {
    hub, wire, picture, telemetry, control, mediaFormat: mediaFormat.read, selectingStream: selectingStream.read,
    hostPrefetchLimit: hostPrefetchLimit.read, pipeline: pipeline.read, playback: playback.read,
  }));
  const video = Object.freeze(createVideo(env, {
    hub, wire, mediaFormat: mediaFormat.read, selectingStream: selectingStream.read, picture, heldFrame, frames, control,
    views, telemetry, noteReset: hostFigures.noteReset, setPlayback: playback.set, pipeline: pipeline.read,
    setPipeline: pipeline.set,
  }));
  const connection = Object.freeze(createConnection(env, {
    hub, wire, mediaFormat: mediaFormat.read, setMediaFormat: mediaFormat.set, selectingStream: selectingStream.read,
    setSelectingStream: selectingStream.set, lastStatus: lastStatus.read, setLastStatus: lastStatus.set, wanted: wanted.read,
    setWanted: wanted.set, identity: identity.read, setIdentity: identity.set, inputGranted: inputGranted.read,
    setInputGranted: inputGranted.set, setHostPrefetchLimit: hostPrefetchLimit.set, video, frames, control, views, stateLine,
    telemetry, noteStatus: hostFigures.noteStatus,
  }));
  const input = Object.freeze(createInput(env, {
    hub, wire, picture, views, mediaFormat: mediaFormat.read, inputGranted: inputGranted.read, pipeline: pipeline.read,
    playback: playback.read, control, telemetry,
  }));
  const journal = Object.freeze(createJournal(env, {
    hub, hostFigures, embedding, connection, wanted: wanted.read, sections: { video, frames, control, telemetry },
  }));
  hub.on("journal", journal.write);
  hub.on("diagnostic", journal.dispatch);

  // Takes the picture away: the pipeline (unless kept) and control go with it, and the empty state
  // says why. The picture goes first (the held frame with it), so the journal row finds it gone.
  function blankPicture(detail, resetPipeline = true, level = "warn", reason = "blank-screen") {
    picture.blank();
    video.noteDisruption(reason);
    journal.write("media", "media-blank-screen", level, "应用清空画面（状态/连接/格式变化）", { reason });
    control.setControl(false, wire.connected() ? "frame-unavailable" : "connection-closed");
    if (resetPipeline) video.reset();
    views.setEmptyTexts(wire.connected() ? TX.waitingAvailable : TX.screenDisabled, detail);
    telemetry.clearFrameLine();
  }
  hub.on("picture-blank", blankPicture);

  function onVisibilityChange() {
    journal.write("system", "page-visibility", "warn", doc.hidden ? "页面切入后台，按安全策略停控" : "页面回到前台");
    telemetry.resetRender();
    heldFrame.drop();
    if (!doc.hidden) video.pageShown();
    // An unloading page keeps the recovery record it handed to the embedding window at pagehide.
    if (doc.hidden && !connection.unloading()) control.stop("page-hidden");
    telemetry.refresh(true);
  }

  function onPageHide() {
    connection.setUnloading(true);
    control.pageHiding();
    embedding.stopParentWatch();
    telemetry.stopTicker();
    embedding.restoreLegacyControls();
    connection.leave("pagehide");
  }

  function onPageShow(event) {
    connection.setUnloading(false);
    embedding.hideLegacyControls();
    if (event.persisted) {
      embedding.startParentWatch();
      telemetry.startTicker();
    }
    if (event.persisted) connection.showLogin(TX.pageRestored);
  }

  function toggleFullscreen() {
    if (!doc.fullscreenElement) {
      const request = el.deskView.requestFullscreen ? el.deskView.requestFullscreen() : null;
      if (request && request.catch) request.catch(() => { /* refused */ });
    } else if (doc.exitFullscreen) {
      doc.exitFullscreen().catch(() => { /* already left */ });
    }
  }

  function onLatencySelectChange() {
    journal.write("media", "media-buffer-profile", "info", "用户切换播放缓冲策略", { reason: el.latencySelect.value });
    video.pump();
    telemetry.refresh(true);
  }

  function onPrefetchSelectChange() {
    journal.write("media", "media-prefetch-window", "info", "切换有界视频取包窗口");
    frames.schedule(0);
  }

  function publishGlobals() {
    root.__CORVALA_CLIENT_BUILD__ = CLIENT_BUILD;
    Object.defineProperty(root, "__qorControlDiagnostics", { configurable: true, get: () => control.history() });
    Object.defineProperty(root, "__qorDiagnosticSnapshot", { configurable: true, get: () => journal.snapshot() });
  }

  function registerListeners() {
    el.loginForm.addEventListener("submit", connection.submitLogin);
    el.showPassword.addEventListener("click", views.togglePassword);
    el.logoutButton.addEventListener("click", connection.signOut);
    el.fullscreenButton.addEventListener("click", toggleFullscreen);
    el.controlButton.addEventListener("click", control.onControlButton);
    el.pasteButton.addEventListener("click", input.openTextDialog);
    el.textForm.addEventListener("submit", input.submitText);
    el.mediaSelect.addEventListener("change", connection.onMediaSelectChange);
    el.latencySelect.addEventListener("change", onLatencySelectChange);
    el.prefetchSelect.addEventListener("change", onPrefetchSelectChange);
    el.connectionInfoToggle.addEventListener("click", () => views.showConnectionInfo(el.connectionInfo.hidden));
    for (const picture of [el.screen, el.videoScreen]) {
      picture.addEventListener("pointerdown", input.onPointerDown);
      picture.addEventListener("pointermove", input.onPointerMove);
      picture.addEventListener("pointerup", input.onPointerUp);
      picture.addEventListener("pointercancel", input.onPointerCancel);
      picture.addEventListener("lostpointercapture", input.onLostCapture);
      picture.addEventListener("wheel", input.onWheel, { passive: false });
      picture.addEventListener("blur", input.release);
      picture.addEventListener("contextmenu", (event) => { if (control.controlling()) event.preventDefault(); });
    }
    // Touch lifts are taken from the window, so a lift outside the picture still counts.
    root.addEventListener("pointerup", input.touchUp);
    root.addEventListener("pointercancel", input.touchCancel);
    root.addEventListener("keydown", input.onKeyDown, true);
    root.addEventListener("keyup", input.onKeyUp, true);
    root.addEventListener("blur", input.release);
    root.addEventListener("resize", heldFrame.drop);
    // Transport figures and tunnel notices from a gateway page matter with or without the journal.
    root.addEventListener("message", embedding.onParentMessage);
    for (const type of ["waiting", "stalled", "seeking", "seeked", "error"]) el.videoScreen.addEventListener(type, video.onElementEvent);
    el.videoScreen.addEventListener("resize", heldFrame.drop);
    root.addEventListener("pagehide", onPageHide);
    root.addEventListener("pageshow", onPageShow);
    doc.addEventListener("visibilitychange", onVisibilityChange);
  }

  if (el.prefetchSelect.value !== "1" && el.prefetchSelect.value !== "3") el.prefetchSelect.value = "3";
  if (query.latencyStable) el.latencySelect.value = "stable";
  if (query.format) {
    el.mediaSelect.value = query.format;
    connection.formatChosenByAddress();
  }
  registerListeners();
  if (env.tunnelled) el.deskView.dataset.tunnel = "true";
  const infoVisible = views.readInfoVisibility();
  journal.start();
  views.showConnectionInfo(infoVisible);
  views.applyI18n();
  embedding.hideLegacyControls();
  publishGlobals();
  journal.write("system", "diagnostic-start", "info", "日志已启动：DC 断线与播放器策略分别记录");
  embedding.postToParent({ k: "corvala-diagnostic-request" });
  const recovery = embedding.takeRecovery();
  if (recovery) control.adoptRecovery(recovery.identity, recovery.remaining);
  embedding.startParentWatch();
  telemetry.startTicker();
  if (env.framed && env.tunnelled) telemetry.startStatsPoll(STATS_POLL_MS);
  connection.firstSessionProbe();
}

startPage(pageEnvironment(globalThis));
