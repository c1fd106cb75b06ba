// Telemetry: the frame, rate, latency, buffer and transport lines of the connection bar.
import { finite } from "../lib/numbers.js";
import { fpsInfoText, latencyInfoText, latencyTitle, transportTexts } from "../lib/texts.js";
import { nowMs } from "../lib/page.js";
import { headerFpsOf, bufferTargetOf } from "../lib/playback.js";

const LATENCY_SAMPLES = 15;
const TELEMETRY_THROTTLE_MS = 300;
const TELEMETRY_TICK_MS = 500;
const STATS_HOLD_OFF_MS = 2500;

// Reads the video's and the connection's figures from the state they write, so that it is made
// before them.
export function createTelemetry(env, { hub, views, picture, mediaFormat, embedding, playback, lastStatus }) {
  const { doc, el, MM } = env;
  const telemetry = {
    // The frame line's window: media bytes and pictures since its start.
    mediaWindowBytes: 0,
    frames: 0,
    frameWindow: performance.now(),
    latencySamples: [],
    renderRate: new MM.RenderRate(),
    renderedFps: 0,
    lastBufferAhead: 0,
    lastDecodeMs: null,
    transportStats: null,
    statsArrivedAt: null,
    statsPollRunning: false,
    statsPollTimer: null,
    lastRefreshAt: 0,
    timer: null,
    // Replaced at every dispose.
    clockSync: new MM.ClockSync(),
  };
  const t = (zh, en) => views.t(zh, en);

  function pushLatency(value) {
    telemetry.latencySamples.push(value);
    if (telemetry.latencySamples.length > LATENCY_SAMPLES) telemetry.latencySamples.shift();
  }

  function resetMediaMetrics() {
    telemetry.renderRate.reset(nowMs());
    telemetry.renderedFps = 0;
    telemetry.mediaWindowBytes = 0;
    telemetry.latencySamples = [];
    telemetry.lastBufferAhead = 0;
    telemetry.lastDecodeMs = null;
  }

  function refresh(force) {
    const now = nowMs();
    if (!force && now - telemetry.lastRefreshAt < TELEMETRY_THROTTLE_MS) return;
    telemetry.lastRefreshAt = now;
    const lang = views.language();
    const actual = telemetry.renderRate.fps(now);
    telemetry.renderedFps = actual === null ? 0 : actual;
    const hevc = mediaFormat.get() === "hevc-fmp4";
    const figures = playback.get();
    const fps = figures.fps;
    el.fpsInfo.textContent = fpsInfoText(lang, doc.hidden, actual, hevc && fps !== null ? fps : null);
    el.fpsInfo.title = t("最近2秒呈现帧数，每0.5秒刷新；优先使用浏览器呈现计数，旧浏览器/JPEG为回调估算。不是编码配置值，也不是网络丢包率。",
      "Presented frames over the last 2s, refreshed every 0.5s; callback estimate for older browsers/JPEG. Not configured FPS or network packet loss.");
    const lastRenderedAt = figures.lastRenderedAt;
    const staleVideo = hevc && (lastRenderedAt === 0 || now - lastRenderedAt > 1500);
    el.latencyInfo.textContent = latencyInfoText(lang, !picture.shown() || staleVideo, MM.median(telemetry.latencySamples));
    const status = lastStatus.get();
    el.latencyInfo.title = latencyTitle(lang, telemetry.clockSync.best(), status ? status.mediaTimings : null);
    const ranges = el.videoScreen.buffered;
    if (hevc && ranges && ranges.length > 0) {
      telemetry.lastBufferAhead = MM.playableAhead(ranges, el.videoScreen.currentTime, headerFpsOf(fps));
    }
    el.bufferInfo.textContent = hevc ? t("缓冲 ", "Buffer ") + (telemetry.lastBufferAhead * 1000).toFixed(0) + " ms" : "";
    const rate = finite(el.videoScreen.playbackRate) ? el.videoScreen.playbackRate : 1;
    el.bufferInfo.title = t("目标 ", "Target ") + (bufferTargetOf(MM, figures.delayTarget, fps, el.latencySelect.value) * 1000).toFixed(0) + t(" ms；播放 ", " ms; playback ") +
      rate.toFixed(3) + t("×；解码 ", "×; decode ") + (finite(telemetry.lastDecodeMs) ? telemetry.lastDecodeMs.toFixed(1) : "—") + " ms";
    if (env.tunnelled || env.framed) {
      const texts = transportTexts(lang, telemetry.transportStats);
      el.transportInfo.textContent = texts.name;
      el.transportInfo.dataset.path = texts.path;
      el.trafficInfo.textContent = texts.traffic;
      el.trafficInfo.title = texts.trafficTitle;
    } else {
      el.transportInfo.textContent = t("直接 WebSocket（非 DataChannel）", "Direct WebSocket (not DataChannel)");
      el.transportInfo.dataset.path = "unknown";
      el.trafficInfo.textContent = "";
    }
  }

  // A new window for the frame line starts (a new socket or video generation).
  function restartFrameWindow(now) {
    telemetry.mediaWindowBytes = 0;
    telemetry.frames = 0;
    telemetry.frameWindow = now;
  }

  function countMediaBytes(n) {
    telemetry.mediaWindowBytes += n;
  }

  // One picture shown; once a second the frame line is rewritten with `line(bytes, elapsedMs)`.
  function countFrame(at, line) {
    telemetry.frames += 1;
    if (at - telemetry.frameWindow >= 1000) {
      el.frameInfo.textContent = line(telemetry.mediaWindowBytes, at - telemetry.frameWindow);
      restartFrameWindow(at);
    }
  }

  function clearFrameLine() {
    el.frameInfo.textContent = "—";
  }

  function noteRender(at, presented) {
    telemetry.renderRate.note(at, presented);
  }

  function rebaseRender() {
    telemetry.renderRate.rebase();
  }

  function resetRender() {
    telemetry.renderRate.reset(nowMs());
  }

  function notePlayback(ahead, processingDuration) {
    telemetry.lastBufferAhead = Math.max(0, ahead);
    if (finite(processingDuration)) telemetry.lastDecodeMs = processingDuration * 1000;
  }

  // The latency of a picture from its capture epoch, kept when the clocks are synchronized.
  function measureLatency(wall, epoch, mediaTime) {
    const latency = telemetry.clockSync.latency(wall, epoch, mediaTime);
    if (latency !== null) pushLatency(latency);
  }

  function clearLatency() {
    telemetry.latencySamples = [];
  }

  function pingSent(wall) {
    telemetry.clockSync.sent(wall, nowMs());
  }

  function clockReply(clientTime, serverTime) {
    telemetry.clockSync.received(clientTime, serverTime, Date.now(), nowMs());
  }

  function resetClock() {
    telemetry.clockSync = new MM.ClockSync();
  }

  function startTicker() {
    if (telemetry.timer === null) telemetry.timer = setInterval(() => refresh(true), TELEMETRY_TICK_MS);
  }

  function stopTicker() {
    clearInterval(telemetry.timer);
    telemetry.timer = null;
  }

  // Transport figures sent by the embedding page; they hold off the page's own polling a while.
  function transportStatsArrived(stats) {
    telemetry.transportStats = stats;
    telemetry.statsArrivedAt = nowMs();
    refresh(true);
  }

  // The transport record read from the parent's statistics, for gateway pages that send none.
  async function pollStats() {
    if (!env.framed || !env.tunnelled || telemetry.statsPollRunning) return;
    if (telemetry.statsArrivedAt !== null && nowMs() - telemetry.statsArrivedAt < STATS_HOLD_OFF_MS) return;
    telemetry.statsPollRunning = true;
    try {
      const since = telemetry.statsArrivedAt;
      const stats = await embedding.readParentStats();
      // Figures the parent sent meanwhile are newer than these.
      if (!stats || telemetry.statsArrivedAt !== since) return;
      telemetry.transportStats = stats;
      refresh(true);
    } finally {
      telemetry.statsPollRunning = false;
    }
  }

  function startStatsPoll(intervalMs) {
    telemetry.statsPollTimer = setInterval(pollStats, intervalMs);
  }

  hub.on("language", () => refresh(true));
  hub.on("transport-stats", transportStatsArrived);

  function diagnostics() {
    return {
      transportStats: telemetry.transportStats,
      latencySamples: telemetry.latencySamples.slice(),
      renderedFps: telemetry.renderedFps,
      lastDecodeMs: telemetry.lastDecodeMs,
    };
  }

  return {
    resetMediaMetrics, refresh, restartFrameWindow, countMediaBytes, countFrame, clearFrameLine, noteRender, rebaseRender, resetRender,
    notePlayback, measureLatency, clearLatency, pingSent, clockReply, resetClock, startTicker, stopTicker,
    startStatsPoll, diagnostics,
    renderedFps: () => telemetry.renderedFps,
  };
}
