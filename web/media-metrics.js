// Pure arithmetic of the client's media measurements and pacing: frame request cadence,
// playback-rate control, render rate, clock synchronisation with the host, buffer helpers.
// No network, page or control state is touched here; app.js feeds these and uses the results.
(function (root) {
  "use strict";

  const DEFAULT_FPS = 30;

  function finite(x) {
    return typeof x === "number" && Number.isFinite(x);
  }

  // A frame rate that is not a finite number above 0 counts as 30 everywhere.
  function fpsOr30(fps) {
    return finite(fps) && fps > 0 ? fps : DEFAULT_FPS;
  }

  function clamp(x, lo, hi) {
    return Math.min(hi, Math.max(lo, x));
  }

  function round4(x) {
    return Math.round(x * 10000) / 10000;
  }

  // Base playback buffer in seconds.
  function bufferTarget(fps, profile) {
    const f = fpsOr30(fps);
    return profile === "stable" ? Math.max(0.2, 3 / f) : Math.max(0.05, 2 / f);
  }

  // Upper median: for an even count the higher of the two middle values. The input is not changed.
  function median(xs) {
    if (!Array.isArray(xs) || xs.length === 0) return null;
    const sorted = xs.slice().sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
  }

  // Seconds playable from `time` inside the buffered range that holds it. A time up to one
  // frame before a range's start still counts (the playhead sits just before appended media).
  // Only the first matching range counts: media beyond a gap is not playable without a seek.
  function playableAhead(ranges, time, fps) {
    if (!ranges || !finite(time) || typeof ranges.start !== "function" || typeof ranges.end !== "function") {
      return 0;
    }
    const frame = 1 / fpsOr30(fps);
    const count = finite(ranges.length) ? ranges.length : 0;
    for (let i = 0; i < count; i += 1) {
      const start = ranges.start(i);
      const end = ranges.end(i);
      if (time >= start - frame && time <= end) return Math.max(0, end - time);
    }
    return 0;
  }

  // Monotonic request deadline rather than "last send + period", so a late timer does not
  // lower the request rate for good; at most two missed slots are kept, never closer than 8 ms.
  class FrameCadence {
    constructor() {
      this.reset();
    }

    reset() {
      this.next = null;
      this.last = null;
      this.intervalMs = null;
      this.lateMs = 0;
      this.skippedSlots = 0;
    }

    period(fps) {
      return Math.max(8, 1000 / (fpsOr30(fps) * 1.05));
    }

    due(now) {
      const next = this.next === null ? now : this.next;
      const spaced = this.last === null ? now : this.last + 8;
      return Math.max(now, next, spaced);
    }

    sent(now, fps) {
      if (!finite(now)) return;
      const period = this.period(fps);
      const planned = this.next === null ? now : this.next;
      this.intervalMs = this.last === null ? null : now - this.last;
      this.lateMs = Math.max(0, now - planned);
      const bounded = Math.max(planned, now - 2 * period);
      this.skippedSlots += Math.max(0, Math.floor((bounded - planned) / period));
      this.next = bounded + period;
      this.last = now;
    }
  }

  // Buffer controller: continuous feedback on the buffer error, no integral term, no seeking.
  class PlaybackDelay {
    constructor() {
      this.reset();
    }

    reset() {
      this.lastArrival = null;
      this.lastUpdate = null;
      this.jitterMs = 0;
      this.target = 0;
      this.rate = 1;
      this.filteredAhead = null;
      this.desiredRate = 1;
      this.mode = "steady";
      this.underrunMs = 0;
      this.lastUnderrun = null;
    }

    arrived(now, fps) {
      if (!finite(now)) return;
      const period = 1000 / fpsOr30(fps);
      if (this.lastArrival !== null) {
        const gap = Math.max(0, now - this.lastArrival);
        const decayed = Math.max(0, this.jitterMs - gap * 0.005);
        this.jitterMs = Math.max(decayed, clamp(gap - period, 0, 100));
      }
      this.lastArrival = now;
    }

    // Gaps shorter than 80 ms are noise and leave the cushion alone.
    recoveredUnderrun(now, durationMs) {
      if (!finite(durationMs) || durationMs < 80 || !finite(now)) return;
      this.underrunMs = Math.min(250, Math.max(this.underrunMs + 40, durationMs * 0.5));
      this.lastUnderrun = now;
    }

    update(now, ahead, fps, profile) {
      const f = fpsOr30(fps);
      const frame = 1 / f;
      const base = bufferTarget(f, profile);
      const raw = finite(ahead) ? Math.max(0, ahead) : 0;
      const stable = profile === "stable";
      const timed = finite(now);

      if (timed && this.lastUpdate !== null && this.lastUnderrun !== null && now - this.lastUnderrun > 20000) {
        this.underrunMs = Math.max(0, this.underrunMs - 0.002 * (now - this.lastUpdate));
      }

      const jitter = Math.min(this.jitterMs / 1000, stable ? 0.1 : 0.08);
      const cushion = Math.min(this.underrunMs / 1000, stable ? 0.25 : 0.18);
      const target = base + Math.max(jitter, cushion);

      const elapsed = timed && this.lastUpdate !== null ? Math.max(0, now - this.lastUpdate) : 0;
      const alpha = 1 - Math.exp(-Math.min(1000, elapsed) / 250);
      if (this.lastUpdate === null || this.filteredAhead === null) {
        this.filteredAhead = raw;
      } else {
        this.filteredAhead += alpha * (raw - this.filteredAhead);
      }

      const deadband = Math.min(0.025, frame / 2);
      const error = this.filteredAhead - target;
      let effective = 0;
      if (error > deadband) effective = error - deadband;
      else if (error < -deadband) effective = error + deadband;
      let desired = clamp(1 + effective * 0.5, 0.9, 1.3);

      if (raw <= target) {
        // Underrun is near: never let smoothing or slew keep the rate above real time.
        if (raw < this.filteredAhead) this.filteredAhead = raw;
        desired = raw < target - deadband
          ? Math.max(0.9, 1 - ((target - raw) / Math.max(target, frame)) * 0.1)
          : 1;
        this.rate = Math.min(this.rate, 1);
      } else if (raw >= target + deadband) {
        desired = Math.max(desired, 1);
      }

      const change = Math.min(0.05, elapsed * 0.0002);
      if (desired > this.rate) this.rate = Math.min(desired, this.rate + change);
      else this.rate = Math.max(desired, this.rate - change);
      this.rate = round4(this.rate);

      this.target = target;
      this.desiredRate = desired;
      this.mode = this.rate > 1.001 ? "catch-up" : this.rate < 0.999 ? "cushion" : "steady";
      if (timed) this.lastUpdate = now;
      return { target, rate: this.rate, desiredRate: desired, mode: this.mode };
    }
  }

  // Presented frames over a rolling two-second window.
  class RenderRate {
    constructor(now) {
      this.reset(now);
    }

    reset(now) {
      this.start = finite(now) ? now : 0;
      this.samples = [];
      this.presented = null;
    }

    note(now, presented) {
      if (!finite(now)) return;
      let count = 1;
      if (Number.isSafeInteger(presented) && presented >= 0) {
        if (this.presented !== null) count = Math.max(0, presented - this.presented);
        this.presented = presented;
      }
      this.samples.push({ at: now, count });
      this.trim(now);
    }

    // A seek makes a browser's presented-frame counter jump by the frames it ran through to get
    // there; that jump is not a rendered rate, so the next counted note starts a new baseline.
    rebase() {
      this.presented = null;
    }

    trim(now) {
      while (this.samples.length > 0 && (this.samples[0].at <= now - 2000 || this.samples.length > 500)) {
        this.samples.shift();
      }
    }

    fps(now) {
      if (!finite(now)) return null;
      this.trim(now);
      const elapsed = Math.min(2000, now - this.start);
      if (!(elapsed >= 250)) return null;
      let sum = 0;
      for (const sample of this.samples) sum += sample.count;
      return (sum * 1000) / elapsed;
    }
  }

  // Offset between this page's wall clock and the host's, from ping round trips. The host's
  // wall clock is the media clock's reference, so latency is measured against it.
  class ClockSync {
    constructor() {
      this.samples = [];
      this.pending = new Map();
    }

    sent(wall, mono) {
      if (!finite(wall) || !finite(mono)) return;
      this.pending.delete(wall);
      this.pending.set(wall, mono);
      while (this.pending.size > 16) this.pending.delete(this.pending.keys().next().value);
    }

    received(clientTime, serverTime, wall, mono) {
      if (!this.pending.has(clientTime)) return false;
      const sentMono = this.pending.get(clientTime);
      this.pending.delete(clientTime);
      if (!finite(serverTime) || !finite(wall) || !finite(mono)) return false;
      const rtt = mono - sentMono;
      if (!(rtt >= 0 && rtt <= 15000)) return false;
      // The wall clock jumped during the exchange: the sample would be meaningless.
      if (Math.abs(wall - clientTime - rtt) > 1000) return false;
      const offset = wall - rtt / 2 - serverTime;
      const best = this.best();
      if (best && Math.abs(offset - best.offset) > 1000 && rtt < best.rtt + 100) {
        // A comparable round trip with a very different offset: the clock was stepped.
        this.samples = [];
      }
      this.samples.push({ rtt, offset, at: mono });
      this.samples = this.samples.filter((s) => mono - s.at <= 60000).slice(-20);
      return true;
    }

    best() {
      let best = null;
      for (const sample of this.samples) {
        if (best === null || sample.rtt < best.rtt) best = sample;
      }
      return best;
    }

    latency(wall, hostEpoch, mediaTime) {
      const best = this.best();
      if (!best || !finite(hostEpoch) || !finite(mediaTime) || !finite(wall)) return null;
      const value = wall - best.offset - (hostEpoch + mediaTime * 1000);
      if (value >= -(best.rtt / 2) - 5 && value < 60000) return Math.max(0, value);
      return null;
    }
  }

  const api = Object.freeze({
    bufferTarget,
    median,
    ClockSync,
    FrameCadence,
    PlaybackDelay,
    playableAhead,
    RenderRate,
  });

  if (typeof module === "object" && module.exports) module.exports = api;
  else root.QorMediaMetrics = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
