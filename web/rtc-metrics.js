// Path and traffic figures from WebRTC statistics, for a page carried over a DataChannel by an
// embedding gateway page. Pure functions and small accumulators; nothing here touches the page.
(function (root) {
  "use strict";

  function countable(n) {
    return Number.isSafeInteger(n) && n >= 0;
  }

  // An RTCStatsReport is map-like; tests and older callers may hand over a plain Map.
  function reportEntries(report) {
    const out = [];
    if (report && typeof report.forEach === "function") report.forEach((entry) => out.push(entry));
    return out;
  }

  function reportGet(report, entries, id) {
    if (id === undefined || id === null) return null;
    if (report && typeof report.get === "function") {
      const found = report.get(id);
      if (found) return found;
    }
    return entries.find((entry) => entry && entry.id === id) || null;
  }

  function selectedPair(report, entries) {
    for (const transport of entries) {
      if (!transport || transport.type !== "transport" || !transport.selectedCandidatePairId) continue;
      if (transport.dtlsState != null && transport.dtlsState !== "connected") continue;
      const pair = reportGet(report, entries, transport.selectedCandidatePairId);
      if (pair && pair.state === "succeeded") return pair;
    }
    // Without a usable transport entry, trust a flagged pair only when it is unambiguous.
    const flagged = entries.filter((entry) => entry && entry.type === "candidate-pair" &&
      entry.state === "succeeded" && (entry.selected === true || entry.nominated === true));
    return flagged.length === 1 ? flagged[0] : null;
  }

  function selectedPath(report) {
    const entries = reportEntries(report);
    const pair = selectedPair(report, entries);
    if (!pair) return { path: "unknown", rttMs: null, local: null, remote: null };
    const local = reportGet(report, entries, pair.localCandidateId);
    const remote = reportGet(report, entries, pair.remoteCandidateId);
    const localType = local ? local.candidateType : undefined;
    const remoteType = remote ? remote.candidateType : undefined;
    let path = "unknown";
    if (localType === "relay" || remoteType === "relay") path = "relay";
    else if (localType && remoteType) path = "p2p";
    const rtt = pair.currentRoundTripTime;
    const rttMs = typeof rtt === "number" && Number.isFinite(rtt) ? rtt * 1000 : null;
    return { path, pair, local, remote, rttMs };
  }

  // Byte totals with rates between snapshots.
  class Traffic {
    constructor() {
      this.reset();
    }

    reset() {
      this.up = 0;
      this.down = 0;
      this.last = null;
    }

    sent(bytes) {
      if (countable(bytes)) this.up += bytes;
    }

    received(bytes) {
      if (countable(bytes)) this.down += bytes;
    }

    snapshot(now) {
      let upRate = 0;
      let downRate = 0;
      if (this.last && now - this.last.at > 0) {
        const seconds = (now - this.last.at) / 1000;
        upRate = (this.up - this.last.up) / seconds;
        downRate = (this.down - this.last.down) / seconds;
      }
      this.last = { at: now, up: this.up, down: this.down };
      return { upBytes: this.up, downBytes: this.down, totalBytes: this.up + this.down, upRate, downRate };
    }
  }

  // Cumulative totals from many counter sources (peer connections come and go, counters restart),
  // so the figures survive path changes, reconnects and new peer connections.
  class StatsTraffic {
    constructor() {
      this.up = 0;
      this.down = 0;
      this.last = new Map();
      this.peerIds = new WeakMap();
      this.next = 0;
    }

    update(peer, key, up, down) {
      if (!countable(up) || !countable(down)) return null;
      if (peer === null || (typeof peer !== "object" && typeof peer !== "function")) return null;
      let peerId = this.peerIds.get(peer);
      if (peerId === undefined) {
        this.next += 1;
        peerId = this.next;
        this.peerIds.set(peer, peerId);
      }
      const id = peerId + ":" + key;
      const previous = this.last.get(id);
      // A counter that went backwards belongs to a restarted source: all of it is new.
      this.up += previous && up >= previous.up ? up - previous.up : up;
      this.down += previous && down >= previous.down ? down - previous.down : down;
      this.last.set(id, { up, down });
      while (this.last.size > 64) this.last.delete(this.last.keys().next().value);
      return { upBytes: this.up, downBytes: this.down, totalBytes: this.up + this.down };
    }
  }

  function bytes(n) {
    if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "—";
    if (n < 1024) return Math.floor(n) + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
    return (n / 1048576).toFixed(2) + " MiB";
  }

  const api = Object.freeze({ selectedPath, Traffic, StatsTraffic, bytes });

  if (typeof module === "object" && module.exports) module.exports = api;
  else root.QorRtcMetrics = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
