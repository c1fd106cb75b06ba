// Diagnostic journal: a bounded store of connection, media and control events, each with a
// snapshot of the page's state reduced to whitelisted scalars, and the drawer that shows it.
// Rows never carry media, input contents, cookies or session descriptions: every detail goes
// through cleanDetail, which keeps only known keys with plain short values.
(function (root) {
  "use strict";

  const MAX_ROWS = 400;
  const MIN_ROWS = 10;
  const ID_MEMORY = 2048;
  const VIEW_MAX = 120;
  const DRAWER_ROWS = 60;
  const RENDER_DELAY_MS = 500;
  const CATEGORIES = new Set(["transport", "media", "control", "ws", "system"]);
  const LEVELS = new Set(["info", "warn", "error"]);
  const EVENT_RULE = /^[a-z][a-z0-9-]{0,50}$/;
  const TEXT_RULE = /^[A-Za-z0-9_ .:/-]{0,80}$/;
  const BUILD_RULE = /^[A-Za-z0-9-]{1,80}$/;
  const SCOPE = "current page; bounded logs; no SDP/cookie/input payload";

  const scalarKeys = new Set([
    "attempt", "session", "pcState", "iceState", "dcState", "wsState", "path", "rttMs", "bufferedAmount", "timeoutMs",
    "forceRelay", "generation", "format", "renderIdleMs", "packetIdleMs", "bufferAheadMs", "targetMs", "mediaTime",
    "bufferStart", "bufferEnd", "seekFrom", "seekTo", "playbackRate", "readyState", "paused", "appendPending",
    "appendUpdating", "controlling", "framePending", "hidden", "code", "reason", "elapsedMs", "receivedPackets",
    "renderedFrames", "leaseAgeMs", "wsBufferedAmount", "mediaLatencyMs", "renderedFps", "decodeMs", "playbackStrategy",
    "inflight", "thresholdMs", "enabled", "hostResetReason", "hostStartReason", "hostEncoderInstance", "hostResetId",
    "hostResetVersion", "hostResetGeneration", "hostQueuePackets", "hostQueueBytes", "hostQueueOldestMs",
    "hostQueuePacketLimit", "hostQueueByteLimit", "hostEncodedSampleBytes", "hostDroppedPackets",
    "hostTotalDroppedPackets", "hostOverflowCount", "hostCoalescedOverflows", "hostSkippedSamples", "hostResyncWaitMs",
    "hostTriggerSeq", "hostOutputSeq", "hostPacketSequence", "hostMediaEpoch", "statusMediaEpoch",
    "mediaEpochMatchesHost", "hostEpochDeltaMs", "hostInFlight", "hostDequeueGapMs", "hostSourceMs", "hostNv12Ms",
    "hostEncodeMs", "hostWidth", "hostHeight", "hostFps", "hostBitrate", "hostRequestGapMs", "hostBackendMs",
    "hostLastSendMs", "hostPacketBytes", "hostPacketsDelivered", "hostEmptyPolls", "hostQueuedNow",
    "hostQueuedBytesNow", "hostOldestNowMs", "hostQueuePopMs", "hostPopGapMs", "hostWaitingKeyframe",
    "hostResetsEmitted", "heldFrameVisible", "lastDisruptionReason", "lastDisruptionWall", "underrunCushionMs",
    "hostBuild", "hostCaptureBackpressured", "hostCapturePauseCount", "hostCapturePausedMs", "hostCaptureSkippedSlots",
    "hostEncoderInFlight", "hostLastOutputAgeMs", "hostFlowPacketBudget", "hostOverflowsTotal",
    "hostEncoderInstanceNow", "hostStartReasonNow", "hostLastResetIdNow", "hostLastResetReasonNow",
    "hostEncoderBackend", "waitingEvents", "waitingTotalMs", "waitingMaxMs", "waitingActiveMs", "icePolicy",
    "localCandidateHost", "localCandidateSrflx", "localCandidateRelay", "remoteCandidateHost", "remoteCandidateSrflx",
    "remoteCandidateRelay", "remoteCandidateCount", "relayRetry", "iceServerCount", "iceStunCount", "iceTurnUdp",
    "iceTurnTcp", "iceTurnTls", "nativeCandidateHost", "nativeCandidateSrflx", "nativeCandidateRelay",
    "nativeCandidateCount", "nativeRelayUdp", "nativeRelayTcp", "nativeRelayTls", "nativeSelectedLocalType",
    "nativeSelectedLocalProtocol", "nativeSelectedRemoteType", "nativeSelectedRemoteProtocol", "requestId",
    "requestGeneration", "serverGeneration", "replyRecoverable", "errorCode", "controlRequestPending",
    "controlProtocol", "latencyEpoch", "latencyEpochSource", "agentRequestTracked", "agentRequestToHeaderMs",
    "agentBufferedAtRequest", "agentQueueAtRequest", "agentOldestAtRequestMs", "agentBufferedAtHeader",
    "agentQueueAtHeader", "agentOldestAtHeaderMs", "agentBufferedNow", "agentQueueBytesNow", "agentQueueLengthNow",
    "agentQueueOldestNowMs", "logPanelOpen", "logRenderMs", "logRowsRendered", "frameRequestIntervalMs",
    "frameCadenceLateMs", "frameSkippedSlots", "frameTimerLateMs", "frameSchedulerBlocked", "playbackRateTarget",
    "playbackRateMode", "filteredBufferAheadMs", "adaptiveTargetMs", "arrivalJitterMs", "frameInflight",
    "prefetchWindow", "appendQueuedBytes", "disposeReason", "waitingDurationMs", "requestToBinaryMs", "fallbackPolicy",
  ]);

  // [counter, event]: raised by every row of the event, whatever its source.
  const COUNTERS = [
    ["dcClose", "dc-close"], ["pcDisconnected", "pc-disconnected"], ["reconnectAttempts", "reconnect-attempt"],
    ["dcOpen", "dc-open"], ["videoReset", "media-generation-reset"], ["encoderChanges", "host-encoder-instance"],
    ["mediaStall", "media-stall"], ["seek", "media-seek"], ["controlStop", "control-stopped"],
  ];
  const COUNTER_OF = new Map(COUNTERS.map(([counter, event]) => [event, counter]));
  const TRANSPORT_COUNTERS = ["dcClose", "pcDisconnected", "reconnectAttempts", "dcOpen"];
  const LAST_TRANSPORT = new Set(["dc-close", "pc-disconnected", "reconnect-attempt", "dc-open"]);
  const LAST_MEDIA = new Set(["media-generation-reset", "host-encoder-instance", "media-stall", "media-seek",
    "control-stopped", "media-render-resumed"]);

  // Only known keys with finite numbers, booleans, null or short plain ASCII texts survive.
  function cleanDetail(detail) {
    const out = {};
    if (!detail || typeof detail !== "object") return out;
    for (const key of Object.keys(detail)) {
      if (!scalarKeys.has(key)) continue;
      const value = detail[key];
      if (typeof value === "number") {
        if (Number.isFinite(value)) out[key] = value;
      } else if (value === true || value === false || value === null) {
        out[key] = value;
      } else if (typeof value === "string" && TEXT_RULE.test(value)) {
        out[key] = value;
      }
    }
    return out;
  }

  function copyRow(row) {
    return Object.assign({}, row, { detail: Object.assign({}, row.detail) });
  }

  function zeroCounters() {
    const counters = {};
    for (const [name] of COUNTERS) counters[name] = 0;
    return counters;
  }

  function createStore(options) {
    const o = options || {};
    const source = o.source === "gateway" ? "gateway" : "app";
    const build = typeof o.build === "string" ? o.build : "unknown";
    const now = typeof o.now === "function" ? o.now : () => Date.now();
    const capacity = Number.isFinite(o.capacity) ? Math.min(MAX_ROWS, Math.max(MIN_ROWS, Math.floor(o.capacity))) : MAX_ROWS;
    const prefix = `${source}-${now()}-${Math.random().toString(36).slice(2, 8)}`;
    const rows = [];
    const seen = new Set();
    const seenOrder = [];
    const listeners = [];
    const counters = zeroCounters();
    let sequence = 0;
    let revision = 0;

    function notify(row) {
      for (const listener of listeners.slice()) {
        try {
          listener(row);
        } catch (_) { /* one listener's fault stays its own */ }
      }
    }

    function append(input) {
      if (!input || typeof input !== "object") return null;
      const id = input.id;
      if (typeof id !== "string" || id.length > 100 || seen.has(id)) return null;
      if (!CATEGORIES.has(input.category) || typeof input.event !== "string" || !EVENT_RULE.test(input.event)) return null;
      if (typeof input.wall !== "number" || !Number.isFinite(input.wall)) return null;
      const title = typeof input.title === "string" && input.title !== "" ? input.title : input.event;
      const row = {
        id,
        wall: input.wall,
        source: input.source === "gateway" ? "gateway" : "app",
        category: input.category,
        event: input.event,
        level: LEVELS.has(input.level) ? input.level : "info",
        title: title.slice(0, 160),
        detail: cleanDetail(input.detail),
      };
      seen.add(id);
      seenOrder.push(id);
      if (seenOrder.length > ID_MEMORY) seen.delete(seenOrder.shift());
      revision += 1;
      rows.push(row);
      if (rows.length > capacity) rows.shift();
      const counter = COUNTER_OF.get(row.event);
      if (counter) counters[counter] += 1;
      notify(row);
      return row;
    }

    return {
      add(category, event, level, title, detail) {
        const row = append({ id: `${prefix}-${sequence + 1}`, wall: now(), source, category, event, level, title, detail });
        if (row) sequence += 1;
        return row;
      },
      importRow(row) {
        return append(row);
      },
      syncTransportCounters(input) {
        const i = input && typeof input === "object" ? input : {};
        for (const name of TRANSPORT_COUNTERS) {
          if (Number.isSafeInteger(i[name]) && i[name] >= counters[name]) counters[name] = i[name];
        }
        notify(null);
      },
      view(limit = DRAWER_ROWS, predicate = () => true) {
        const max = Math.min(VIEW_MAX, Math.max(1, Number.isFinite(limit) ? Math.floor(limit) : DRAWER_ROWS));
        const picked = [];
        let lastTransport = null;
        let lastMedia = null;
        for (let i = rows.length - 1; i >= 0; i -= 1) {
          const row = rows[i];
          if (!lastTransport && row.category === "transport" && LAST_TRANSPORT.has(row.event)) lastTransport = copyRow(row);
          if (!lastMedia && LAST_MEDIA.has(row.event)) lastMedia = copyRow(row);
          if (picked.length < max && predicate(row)) picked.push(copyRow(row));
        }
        // Picked newest first: back to written order before the stable sort, so rows of one
        // millisecond read as they were written, as in the export.
        picked.reverse().sort((a, b) => a.wall - b.wall);
        return { revision, total: rows.length, counters: Object.assign({}, counters), lastTransport, lastMedia, rows: picked };
      },
      snapshot() {
        // Ascending wall time; rows of equal time keep their stored order (the sort is stable).
        const ordered = rows.map(copyRow).sort((a, b) => a.wall - b.wall);
        return {
          version: 1,
          clientBuild: BUILD_RULE.test(build) ? build : "unknown",
          scope: SCOPE,
          counters: Object.assign({}, counters),
          rows: ordered,
        };
      },
      clear() {
        rows.length = 0;
        revision += 1;
        notify(null);
      },
      subscribe(listener) {
        listeners.push(listener);
        return () => {
          const at = listeners.indexOf(listener);
          if (at >= 0) listeners.splice(at, 1);
        };
      },
    };
  }

  // ---- The drawer ----

  const FILTERS = [["important", "关键事件"], ["all", "全部（含5秒快照）"], ["transport", "DC / ICE"],
    ["media", "fMP4 播放"], ["control", "控制"], ["ws", "WebSocket"]];

  function pad(n, width) {
    return String(n).padStart(width, "0");
  }

  function timeOfDay(wall, withMs) {
    const d = new Date(wall);
    const text = `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}`;
    return withMs ? `${text}.${pad(d.getMilliseconds(), 3)}` : text;
  }

  function present(v) {
    return v !== undefined && v !== null && v !== "";
  }

  // The short line under a row's title: the items that matter most when reading a stall.
  function detailLine(d) {
    const items = [];
    const num = (label, key, unit = "") => {
      if (present(d[key])) items.push(label + (typeof d[key] === "number" ? Math.round(d[key]) : d[key]) + unit);
    };
    const text = (label, key) => {
      if (typeof d[key] === "string" && d[key] !== "") items.push(label + d[key]);
    };
    num("尝试#", "attempt");
    num("DC代次#", "session");
    text("ICE=", "icePolicy");
    num("本端relay=", "localCandidateRelay");
    num("远端relay=", "remoteCandidateRelay");
    num("远端候选=", "remoteCandidateCount");
    text("PC=", "pcState");
    text("DC=", "dcState");
    text("原因=", "reason");
    text("主机reset=", "hostResetReason");
    if (present(d.hostQueuePackets) || present(d.hostQueuePacketLimit)) {
      items.push(`清理前队列=${present(d.hostQueuePackets) ? d.hostQueuePackets : "—"}/${present(d.hostQueuePacketLimit) ? d.hostQueuePacketLimit : "—"}包`);
    }
    num("最老包=", "hostQueueOldestMs", "ms");
    num("丢旧包=", "hostDroppedPackets");
    num("等关键帧=", "hostResyncWaitMs", "ms");
    num("无渲染=", "renderIdleMs", "ms");
    num("播放缓冲=", "bufferAheadMs", "ms");
    if (typeof d.bufferedAmount === "number") items.push(`DC积压=${Math.round(d.bufferedAmount / 1024)}KiB`);
    num("RTT=", "rttMs", "ms");
    num("恢复耗时=", "elapsedMs", "ms");
    return items.join(" · ");
  }

  function mount(store, options) {
    const o = options || {};
    const document = o.document;
    const button = o.button;
    if (!store || !document || !button) return null;
    const context = typeof o.context === "function" ? o.context : () => ({});
    const label = typeof o.label === "string" && o.label ? o.label : "诊断日志";
    const make = (tag, props) => {
      const node = document.createElement(tag);
      if (props) {
        for (const [k, v] of Object.entries(props)) {
          if (k === "text") node.textContent = v;
          else if (k === "className") node.className = v;
          else node.setAttribute(k, v);
        }
      }
      return node;
    };

    const panel = make("section", { className: "qor-log-panel", "aria-label": "连接与播放器诊断日志" });
    panel.hidden = true;
    const head = make("div", { className: "qor-log-head" });
    const title = make("strong", { className: "qor-log-title", text: "连接 / fMP4 / 控制 时间线" });
    const filter = make("select", { "aria-label": "日志类别" });
    for (const [value, text] of FILTERS) {
      const option = make("option", { value, text });
      filter.appendChild(option);
    }
    filter.value = "important";
    const pauseButton = make("button", { type: "button", text: "暂停滚动" });
    const exportButton = make("button", { type: "button", text: "导出 JSON" });
    const clearButton = make("button", { type: "button", text: "清空可见日志" });
    const closeButton = make("button", { type: "button", text: "收起" });
    head.append(title, filter, pauseButton, exportButton, clearButton, closeButton);
    const summary = make("div", { className: "qor-log-summary", id: "qorLogSummary" });
    const alert = make("div", { className: "qor-log-alert", id: "qorLogAlert" });
    const recent = make("div", { className: "qor-log-summary", id: "qorLogRecent" });
    const list = make("div", { className: "qor-log-rows", id: "qorLogRows", tabindex: "0" });
    panel.append(head, summary, alert, recent, list);
    (o.container || document.body).appendChild(panel);

    if (o.floating) button.classList.add("qor-log-float");
    button.setAttribute("aria-expanded", "false");

    const elements = new Map();
    let frozen = false;
    let timer = null;
    let renderMs = 0;
    let rowsRendered = 0;

    function predicate() {
      const kind = filter.value;
      if (kind === "all") return () => true;
      if (kind === "important") return (row) => row.event !== "health-sample";
      return (row) => row.category === kind;
    }

    function rowElement(row) {
      const node = make("div", { className: "qor-log-row", "data-level": row.level, "data-event": row.event });
      const line = make("b", { text: `${timeOfDay(row.wall, true)} [${row.category.toUpperCase()} · ${row.event}] ${row.title}` });
      const small = make("small", { text: detailLine(row.detail) });
      const details = make("details");
      const summaryLine = make("summary", { text: "展开完整状态快照" });
      const pre = make("pre");
      details.append(summaryLine, pre);
      // The full JSON is formatted once, when first opened.
      details.addEventListener("toggle", () => {
        if (details.open && !pre.textContent) pre.textContent = JSON.stringify(row.detail, null, 2);
      });
      node.append(line, small, details);
      return node;
    }

    function render() {
      const started = typeof performance === "object" ? performance.now() : Date.now();
      const view = store.view(DRAWER_ROWS, predicate());
      const c = view.counters;
      summary.textContent = `DC 关闭 ${c.dcClose} · PC disconnected ${c.pcDisconnected} · 重建尝试 ${c.reconnectAttempts} · ` +
        `DC 打开 ${c.dcOpen} · 视频初始化/重同步 ${c.videoReset} · 播放停顿 ${c.mediaStall} · seek ${c.seek} · 停控 ${c.controlStop}` +
        "（界面最近60条；导出完整400条；清空行不清计数）";
      let s = {};
      try {
        s = context() || {};
      } catch (_) { /* a context that fails shows dashes */ }
      const ms = (v) => (typeof v === "number" && Number.isFinite(v) ? Math.round(v) + "ms" : "—");
      const healthy = s.dcState === "open" && s.pcState === "connected";
      alert.textContent = `当前 PC=${s.pcState || "—"} / DC=${s.dcState || "—"} / ${s.path || "unknown"}；最后渲染间隔 ${ms(s.renderIdleMs)}，缓冲 ${ms(s.bufferAheadMs)}。` +
        (healthy ? "DC 仍连接；如画面停顿，检查 MEDIA / CONTROL 事件，不要等同于断线。" : "传输未确认正常；检查红色 DC/ICE 事件与恢复时间。");
      const brief = (row) => (row ? `${timeOfDay(row.wall, false)} ${row.title}` : "—");
      recent.textContent = `最近传输：${brief(view.lastTransport)} ｜ 最近播放/停控：${brief(view.lastMedia)}`;
      if (!frozen) {
        const wanted = new Set(view.rows.map((row) => row.id));
        for (const [id, node] of elements) {
          if (!wanted.has(id)) {
            node.remove();
            elements.delete(id);
          }
        }
        for (const row of view.rows) {
          let node = elements.get(row.id);
          if (!node) {
            node = rowElement(row);
            elements.set(row.id, node);
          }
          list.appendChild(node);
        }
        list.scrollTop = list.scrollHeight;
        rowsRendered = view.rows.length;
      }
      renderMs = (typeof performance === "object" ? performance.now() : Date.now()) - started;
    }

    function refresh() {
      if (panel.hidden || timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        if (!panel.hidden) render();
      }, RENDER_DELAY_MS);
    }

    function setOpen(open) {
      panel.hidden = !open;
      button.setAttribute("aria-expanded", open ? "true" : "false");
      if (open) render();
    }

    function exportJson() {
      const text = JSON.stringify(store.snapshot(), null, 2);
      const view = document.defaultView || root;
      const url = view.URL.createObjectURL(new view.Blob([text], { type: "application/json" }));
      const link = make("a", { href: url, download: `corvala-diagnostics-${Date.now()}.json` });
      link.hidden = true;
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => view.URL.revokeObjectURL(url), 1000);
    }

    button.addEventListener("click", () => setOpen(panel.hidden));
    closeButton.addEventListener("click", () => setOpen(false));
    filter.addEventListener("change", render);
    pauseButton.addEventListener("click", () => {
      frozen = !frozen;
      pauseButton.textContent = frozen ? "继续滚动" : "暂停滚动";
      if (!frozen) render();
    });
    clearButton.addEventListener("click", () => {
      store.clear();
      render();
    });
    exportButton.addEventListener("click", exportJson);

    store.subscribe((row) => {
      if (row && row.level === "error" && !button.classList.contains("qor-log-attention")) {
        button.classList.add("qor-log-attention");
        button.textContent = label + " · 有异常";
      }
      if (!frozen) refresh();
    });
    render();

    return {
      refresh,
      metrics: () => ({ open: !panel.hidden, paused: frozen, renderMs, rows: rowsRendered }),
      panel,
      head,
    };
  }

  const api = Object.freeze({ createStore, mount, cleanDetail, MAX_ROWS });

  if (typeof module === "object" && module.exports) module.exports = api;
  else root.QorDiagnosticLog = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
