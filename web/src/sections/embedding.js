// The embedding page interface (same-origin frames only): window messages, the parent's
// transport and its figures, and the parent's side of transport recovery.
import { finite } from "../lib/numbers.js";
import { RECOVERY_MS, copyIdentity, validTransportStats } from "../lib/protocol.js";
import { nowMs } from "../lib/page.js";

const PARENT_WATCH_MS = 500;

// What the parent tells this page goes out as hub events; the sections that care subscribe.
export function createEmbedding(env, { hub }) {
  const { root, doc } = env;
  const embedding = {
    parentWatchTimer: null,
    watchedPeers: new WeakSet(),
    watchedChannels: new WeakSet(),
    lastPeerState: null,
    lastChannelState: null,
    legacyControls: [],
  };
  const journal = (...row) => hub.emit("journal", ...row);

  function host() {
    try {
      const frame = root.frameElement;
      if (!frame || root.parent === root) return null;
      return { parent: root.parent, frame };
    } catch (_) {
      return null;
    }
  }

  // The embedding page's peer connection and data channel, when a same-origin parent has them.
  function parentLink() {
    const h = host();
    if (!h) return null;
    try {
      const link = h.parent.__dc;
      return link && typeof link === "object" ? link : null;
    } catch (_) {
      return null;
    }
  }

  function publishRecovery(identity, deadline) {
    const h = host();
    if (!h) return;
    try {
      const { parent, frame } = h;
      const remaining = Math.max(0, deadline - nowMs());
      const record = {
        frame, src: frame.getAttribute("src"), path: parent.location.pathname,
        identity: copyIdentity(identity), expires: parent.performance.now() + remaining,
      };
      parent.__corvalaControlReconnect = record;
      parent.setTimeout(() => {
        try {
          if (parent.__corvalaControlReconnect === record) delete parent.__corvalaControlReconnect;
        } catch (_) { /* the parent went away */ }
      }, remaining);
    } catch (_) { /* a parent we cannot write to keeps nothing */ }
  }

  // A recovery record the embedding window kept for this frame, for control to take over: its
  // identity and the time left, or null.
  function takeRecovery() {
    const h = host();
    if (!h) return null;
    try {
      const { parent, frame } = h;
      const record = parent.__corvalaControlReconnect;
      if (!record || record.frame !== frame) return null;
      delete parent.__corvalaControlReconnect;
      const remaining = record.expires - parent.performance.now();
      if (record.src !== frame.getAttribute("src") || record.path !== parent.location.pathname) return null;
      if (!(remaining > 0 && remaining <= RECOVERY_MS) || doc.hidden) return null;
      return { identity: record.identity, remaining };
    } catch (_) {
      return null; // unusable record
    }
  }

  function clearRecovery() {
    const h = host();
    if (!h) return;
    try {
      const record = h.parent.__corvalaControlReconnect;
      if (record && record.frame === h.frame) delete h.parent.__corvalaControlReconnect;
    } catch (_) { /* nothing to clear */ }
  }

  function startParentWatch() {
    watchParentTransport();
    if (host() && embedding.parentWatchTimer === null) embedding.parentWatchTimer = setInterval(watchParentTransport, PARENT_WATCH_MS);
  }

  function stopParentWatch() {
    clearInterval(embedding.parentWatchTimer);
    embedding.parentWatchTimer = null;
  }

  // Watches the embedding page's peer connection and data channel for a dropped transport, and
  // journals their states unless the embedding page keeps a journal of its own.
  function watchParentTransport() {
    const h = host();
    if (!h) return;
    try {
      const link = h.parent.__dc || {};
      const current = () => { try { return h.parent.__dc || {}; } catch (_) { return {}; } };
      const ownJournal = () => { try { return Boolean(h.parent.__qorDiagnosticLog); } catch (_) { return false; } };
      const pc = link.pc;
      const dc = link.dc;
      if (!ownJournal()) {
        const pcState = pc ? pc.connectionState : "absent";
        if (pcState !== embedding.lastPeerState) {
          embedding.lastPeerState = pcState;
          const bad = ["disconnected", "failed", "closed"].includes(pcState);
          journal("transport", pcState === "disconnected" ? "pc-disconnected" : "legacy-pc-state", bad ? "error" : "info",
            "旧网关观测 PC → " + pcState);
        }
        const dcState = dc ? dc.readyState : "absent";
        if (dcState !== embedding.lastChannelState) {
          embedding.lastChannelState = dcState;
          journal("transport", dcState === "open" ? "dc-open" : "legacy-dc-state", dcState === "closed" ? "error" : "info",
            "旧网关观测 DC → " + dcState);
        }
      }
      if (pc && !embedding.watchedPeers.has(pc)) {
        embedding.watchedPeers.add(pc);
        pc.addEventListener("connectionstatechange", () => {
          const now = current().pc;
          if (now && now !== pc) return;
          if (["disconnected", "failed", "closed"].includes(pc.connectionState)) hub.emit("parent-transport-dropped");
        });
      }
      if (dc && !embedding.watchedChannels.has(dc)) {
        embedding.watchedChannels.add(dc);
        dc.addEventListener("close", () => {
          const now = current().dc;
          if (now && now !== dc) return;
          if (!ownJournal()) journal("transport", "dc-close", "error", "‼ 旧网关 DC 实际 CLOSE 事件");
          hub.emit("parent-transport-dropped");
        });
      }
    } catch (_) { /* a parent of another origin or without a transport */ }
  }

  // Posts to a framing parent of this page's own origin only; a parent that is gone is ignored.
  function postToParent(message) {
    if (!env.framed) return;
    try {
      root.parent.postMessage(message, root.location.origin);
    } catch (_) { /* nobody to tell */ }
  }

  // Messages count only from the parent window, of this page's own origin.
  function onParentMessage(event) {
    if (!env.framed || event.source !== root.parent || event.origin !== root.location.origin) return;
    const data = event.data;
    if (!data || typeof data !== "object") return;
    switch (data.k) {
      case "corvala-diagnostic-event":
        hub.emit("parent-journal-row", data.row);
        break;
      case "corvala-diagnostic-history":
        hub.emit("parent-journal-history", data.snapshot);
        break;
      case "corvala-transport-stats": {
        const stats = validTransportStats(data.stats);
        if (!stats) break;
        hub.emit("transport-stats", stats);
        break;
      }
      case "tunnel-down": {
        const code = finite(data.code) ? data.code : 1006;
        journal("transport", "tunnel-notification", "warn", "收到网关 tunnel-down 通知", {
          reason: typeof data.reason === "string" ? data.reason : null, code,
        });
        hub.emit("tunnel-down", code);
        break;
      }
      default:
        break;
    }
  }

  // The transport record from the parent's peer connection statistics, or null; never throws.
  async function readParentStats() {
    try {
      const h = host();
      if (!h) return null;
      const parent = h.parent;
      const link = parent.__dc;
      const pc = link && link.pc;
      if (!pc || typeof pc.getStats !== "function") return null;
      const report = await pc.getStats();
      const current = parent.__dc;
      if (!current || current.pc !== pc) return null;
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
      if (!counters) return null;
      if (!parent.__qorTrafficAccounting) parent.__qorTrafficAccounting = new root.QorRtcMetrics.StatsTraffic();
      const totals = parent.__qorTrafficAccounting.update(pc, kind + ":" + counters.id, counters.bytesSent || 0, counters.bytesReceived || 0);
      if (!totals) return null;
      return Object.assign({ path: route.path, connected: Boolean(dc) && dc.readyState === "open", rttMs: route.rttMs },
        totals, { accounting: kind === "dc" ? "data-channel-stats" : "ice-pair-stats" });
    } catch (_) {
      // A parent of another origin, a closed channel or a failing statistics call: the figures stay.
      return null;
    }
  }

  // A legacy gateway's own diagnostics controls are hidden while this page runs in it.
  function hideLegacyControls() {
    const h = host();
    if (!h || embedding.legacyControls.length > 0) return;
    try {
      for (const id of ["btnDiag", "diag", "btnJournal"]) {
        const node = h.parent.document.getElementById(id);
        if (!node) continue;
        embedding.legacyControls.push({ node, display: node.style.display });
        node.style.display = "none";
      }
    } catch (_) { /* a parent we cannot reach */ }
  }

  function restoreLegacyControls() {
    for (const { node, display } of embedding.legacyControls.splice(0)) {
      try {
        node.style.display = display;
      } catch (_) { /* gone with its page */ }
    }
  }

  return {
    parentLink, publishRecovery, takeRecovery, clearRecovery, startParentWatch, stopParentWatch, postToParent,
    onParentMessage, readParentStats, hideLegacyControls, restoreLegacyControls,
  };
}
