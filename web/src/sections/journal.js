// The diagnostic journal: rows with the page's state under them (only with the journal module
// present), the host figures laid under every row, and the page's diagnostic events.
import { finite } from "../lib/numbers.js";
import { statusFields } from "../lib/diagnostics.js";
import { CLIENT_BUILD } from "../lib/protocol.js";
import { nowMs } from "../lib/page.js";

const HEALTH_SAMPLE_MS = 5000;
const HISTORY_IMPORT_LIMIT = 400;

// Made last: it reads every section's diagnostics and writes nobody's.
export function createJournal(env, { hub, hostFigures, embedding, connection, wanted, sections }) {
  const { root, doc, el, MM } = env;
  const journalState = {
    store: null,
    drawer: null,
    healthTimer: null,
  };

  // The page's state under a journal row: only whitelisted keys survive the store's cleaning.
  function diagnosticContext() {
    const now = nowMs();
    const v = el.videoScreen;
    const conn = connection.diagnostics();
    const video = sections.video.diagnostics();
    const frames = sections.frames.diagnostics();
    const control = sections.control.diagnostics();
    const telemetry = sections.telemetry.diagnostics();
    const hevc = conn.mediaFormat === "hevc-fmp4";
    const delay = video.playbackDelay;
    const cadence = frames.cadence;
    const st = telemetry.transportStats;
    const link = embedding.parentLink();
    let pc = null;
    let dc = null;
    if (link) {
      try {
        pc = link.pc || null;
        dc = link.dc || null;
      } catch (_) { /* a parent in the middle of replacing its transport */ }
    }
    const range = video.range;
    const hostEpoch = hostFigures.hostEpoch();
    const statusEpoch = conn.lastStatus && finite(conn.lastStatus.mediaEpoch) ? conn.lastStatus.mediaEpoch : null;
    const both = finite(hostEpoch) && statusEpoch !== null;
    const drawer = journalState.drawer ? journalState.drawer.metrics() : { open: false, renderMs: 0, rows: 0 };
    const stateOf = (fromParent, key) => (fromParent !== undefined && fromParent !== null ? fromParent
      : st && typeof st[key] === "string" ? st[key] : "absent");
    return Object.assign({}, hostFigures.fields(), statusFields(conn.lastStatus), {
      hostBuild: conn.identity && typeof conn.identity.build === "string" ? conn.identity.build : null,
      fallbackPolicy: env.disableJpegFallback ? "hevc-only" : "jpeg-automatic",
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
      frameInflight: frames.inflight,
      prefetchWindow: frames.prefetchWindow,
      appendQueuedBytes: video.appendQueuedBytes,
      frameRequestIntervalMs: cadence.intervalMs,
      frameCadenceLateMs: cadence.lateMs,
      frameSkippedSlots: cadence.skippedSlots,
      frameTimerLateMs: frames.timerLateMs,
      frameSchedulerBlocked: frames.schedulerBlocked,
      controlRequestPending: control.pendingRequests,
      controlProtocol: control.protocolV2 ? 2 : 1,
      logPanelOpen: drawer.open,
      logRenderMs: drawer.renderMs,
      logRowsRendered: drawer.rows,
      mediaEpochMatchesHost: both ? hostEpoch === statusEpoch : null,
      hostEpochDeltaMs: both ? hostEpoch - statusEpoch : null,
      pcState: stateOf(pc ? pc.connectionState : null, "pcState"),
      dcState: stateOf(dc ? dc.readyState : null, "dcState"),
      iceState: stateOf(pc ? pc.iceConnectionState : null, "iceState"),
      wsState: conn.ws ? conn.ws.readyState : 3,
      path: st && typeof st.path === "string" ? st.path : env.tunnelled ? "unknown" : "direct-ws",
      session: st ? st.session : undefined,
      rttMs: st ? st.rttMs : undefined,
      bufferedAmount: dc && finite(dc.bufferedAmount) ? dc.bufferedAmount : st && finite(st.bufferedAmount) ? st.bufferedAmount : 0,
      wsBufferedAmount: conn.ws ? conn.ws.bufferedAmount : 0,
      mediaLatencyMs: MM.median(telemetry.latencySamples),
      renderedFps: telemetry.renderedFps,
      decodeMs: telemetry.lastDecodeMs,
      playbackStrategy: el.latencySelect.value,
      generation: video.currentGeneration,
      format: conn.mediaFormat,
      renderIdleMs: hevc && video.startedAt > 0 ? now - (video.lastRenderedAt || video.startedAt) : null,
      packetIdleMs: frames.lastPacketAt === null ? null : now - frames.lastPacketAt,
      receivedPackets: frames.receivedPackets,
      renderedFrames: video.renderedFrames,
      bufferAheadMs: range ? MM.playableAhead(v.buffered, v.currentTime, video.headerFps) * 1000 : null,
      targetMs: video.target * 1000,
      mediaTime: v.currentTime,
      bufferStart: range ? range.start : null,
      bufferEnd: range ? range.end : null,
      playbackRate: v.playbackRate,
      readyState: v.readyState,
      paused: v.paused,
      appendPending: video.appendPending,
      appendUpdating: video.appendUpdating,
      controlling: control.controlling,
      framePending: frames.pending,
      hidden: doc.hidden,
      leaseAgeMs: video.lastReady > 0 ? now - video.lastReady : null,
    });
  }

  // One journal row with the page's state under it, mirrored to a framing page; nothing at all
  // (not even the context) without the journal module.
  function write(category, event, level, title, detail) {
    if (!journalState.store) return null;
    let row = null;
    try {
      row = journalState.store.add(category, event, level, title, Object.assign(diagnosticContext(), detail || {}));
    } catch (_) {
      return null;
    }
    if (row) embedding.postToParent({ k: "corvala-app-diagnostic", row });
    return row;
  }

  function dispatch(name, detail) {
    if (!env.diagnosticEvents) return;
    try {
      root.dispatchEvent(new CustomEvent(name, { detail }));
    } catch (_) { /* a listener's failure is not the page's */ }
  }

  // The journal and its drawer exist only when the journal module was loaded.
  function start() {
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
      if (wanted.get() || env.tunnelled) write("system", "health-sample", "info", "5秒状态快照（不等于断线）");
      if (journalState.drawer) journalState.drawer.refresh();
    }, HEALTH_SAMPLE_MS);
  }

  // Rows a framing page sends: one as it happens, or its history with its transport counters.
  hub.on("parent-journal-row", (row) => {
    if (journalState.store) journalState.store.importRow(row);
  });
  hub.on("parent-journal-history", (snapshot) => {
    if (!journalState.store || !snapshot || typeof snapshot !== "object" || !Array.isArray(snapshot.rows)) return;
    for (const row of snapshot.rows.slice(-HISTORY_IMPORT_LIMIT)) journalState.store.importRow(row);
    journalState.store.syncTransportCounters(snapshot.counters);
  });

  function snapshot() {
    return journalState.store ? journalState.store.snapshot() : null;
  }

  return { write, dispatch, start, snapshot };
}
