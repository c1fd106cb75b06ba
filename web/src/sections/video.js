// Video: HEVC in fragmented MP4 through a media source, the sink of the fragments the connection
// pairs with their headers. Every callback of a pipeline captures the pipeline's ticket and does
// nothing once a reset replaced it. A failure is told to the connection, which leaves HEVC.
// The pipeline is this file's; its other jobs have their rooms in video/: the playback rate, the
// eviction repair and the render watchdog, made here, and the held frame, handed in. What control
// and frame pulling read of the pipeline it publishes as state (`setPipeline`).
import { finite } from "../lib/numbers.js";
import { TX, hevcFrameLine, hostHevcFormatUnsupported } from "../lib/texts.js";
import { HOST_RESET_LABELS } from "../lib/diagnostics.js";
import {
  MAX_VIDEO_PACKET, hevcMime, hevcCodecAllowed, mediaSourceChoice, backlogExceeded, fragmentSyncTimes, pruneEnd,
} from "../lib/hevc.js";
import { nowMs } from "../lib/page.js";
import { headerFpsOf, samePipeline } from "../lib/playback.js";
import { createPlaybackRate } from "./video/playback-rate.js";
import { createEvictionRepair } from "./video/eviction.js";
import { createRenderWatchdog } from "./video/render-watchdog.js";

const PRUNE_INTERVAL_MS = 1000;
// Sync sample times kept for pruning; far more than the media a browser holds for a live stream.
const MAX_KEY_TIMES = 4096;
// How far short of a sync sample a removal ends: well under one frame at any frame rate.
const PRUNE_SHORT_S = 0.001;
const VIDEO_READY_MS = 800;

export function createVideo(env, {
  hub, wire, mediaFormat, selectingStream, picture, heldFrame, frames, control, views, telemetry, noteReset, setPlayback,
  pipeline, setPipeline,
}) {
  const { root, doc, el, MM } = env;
  const video = {
    // Pipeline generation of the page: every callback of a pipeline captures it.
    ticket: 0,
    currentGeneration: 0,
    meta: null,
    mediaSource: null,
    sourceBuffer: null,
    url: null,
    appendQueue: [],
    appendQueuedBytes: 0,
    managedStreaming: true,
    callback: null,
    // Listeners of the current pipeline on the element, removed at its reset.
    detach: [],
    startedAt: 0,
    lastRenderedAt: 0,
    lastMediaTime: -1,
    lastReady: 0,
    lastReadyBlocked: -Infinity,
    lastPrune: -Infinity,
    lastWaitingEndedRow: -Infinity,
    latencyEpoch: null,
    latencyEpochSource: "unavailable",
    liveSeekable: null,
    waitingStarted: null,
    waitingEvents: 0,
    waitingTotalMs: 0,
    waitingMaxMs: 0,
    renderedFrames: 0,
    // Set by a fallback that the no-fallback flag refused: HEVC stays stopped, and nothing is
    // asked of the host, until a stream selection, a reconnection or a reset fragment.
    halted: false,
    resumedFromHalt: false,
    // The initialisation segment's timescale and default sample flags, and the sync sample
    // times (seconds, ascending) of the fragments appended since, for pruning.
    track: { timescale: 0, defaultFlags: 0 },
    keyTimes: [],
    lastDisruption: { reason: null, wall: null },
  };
  const journal = (...row) => hub.emit("journal", ...row);
  const format = () => mediaFormat.get();
  const fallbackToJpeg = (reason) => hub.emit("media-failed", reason);

  const metaFps = () => (video.meta ? video.meta.fps : null);

  function headerFps() {
    return headerFpsOf(metaFps());
  }

  // Written once a step has changed the stream's rate, the last render or the adaptive target,
  // before anything else runs that might read them.
  function publishPlayback() {
    setPlayback({ fps: metaFps(), lastRenderedAt: video.lastRenderedAt, delayTarget: rate.delayTarget() });
  }

  // Written once a step has changed the ticket, the generation, the halt, the streaming, the
  // append backlog or the buffer, before anything else runs that might read them.
  function publishPipeline() {
    const next = Object.freeze({
      ticket: video.ticket,
      generation: video.currentGeneration,
      halted: video.halted,
      streaming: video.managedStreaming,
      queued: video.appendQueue.length,
      queuedBytes: video.appendQueuedBytes,
      appending: video.sourceBuffer && video.sourceBuffer.updating ? 1 : 0,
      range: latestBufferedRange(),
    });
    if (!samePipeline(next, pipeline.get())) setPipeline(next);
  }

  const rate = createPlaybackRate(env, { hub, fps: metaFps, headerFps, updated: publishPlayback });
  const eviction = createEvictionRepair(env, { hub, picture, control, rate, noteDisruption });
  const watchdog = createRenderWatchdog(env, {
    hub, picture, control, views,
    idleSince: () => video.lastRenderedAt || video.startedAt,
    streaming: () => video.managedStreaming,
    fail: (reason) => videoFailure(reason),
  });

  function latestBufferedRange() {
    const pick = (ranges) => (ranges && ranges.length > 0
      ? { start: ranges.start(ranges.length - 1), end: ranges.end(ranges.length - 1) } : null);
    try {
      return pick(video.sourceBuffer ? video.sourceBuffer.buffered : el.videoScreen.buffered);
    } catch (_) {
      return null;
    }
  }

  function mediaSourceFor(mime) {
    return mediaSourceChoice(root, mime);
  }

  function videoFailure(reason) {
    if (format() !== "hevc-fmp4") return;
    journal("media", "media-pipeline-failed", "error", "fMP4 管线失败", { reason: "pipeline-failed" });
    fallbackToJpeg(reason);
  }

  // One fragment with its header; `requestWindow` is the prefetch window of the request it answers.
  function receive(header, bytes, requestWindow) {
    appendFragment(header, bytes, requestWindow);
    telemetry.countMediaBytes(bytes.length);
    if (frames.currentPrefetchWindow() > 1) frames.schedule(0);
  }

  function appendFragment(header, bytes, requestWindow) {
    if (!wire.socketOpen()) return;
    if (bytes.length === 0 || bytes.length > MAX_VIDEO_PACKET) {
      fallbackToJpeg(TX.invalidVideoPacket);
      return;
    }
    const mime = hevcMime(header.codec);
    if (!hevcCodecAllowed(header.codec) || !mediaSourceFor(mime)) {
      fallbackToJpeg(hostHevcFormatUnsupported(header.codec));
      return;
    }
    if (header.reset === true) {
      startPipeline(header, bytes, mime);
      return;
    }
    // Fragments requested before the pipeline was dropped (a status that withdrew the picture,
    // a blank screen) still arrive; they wait for the host's next reset fragment, not a fallback.
    if (!video.mediaSource) {
      frames.schedule(0);
      return;
    }
    if (header.generation !== video.currentGeneration) {
      fallbackToJpeg(TX.invalidVideoTimeline);
      return;
    }
    const updating = Boolean(video.sourceBuffer && video.sourceBuffer.updating);
    if (backlogExceeded(requestWindow, video.appendQueue.length, video.appendQueuedBytes, updating, bytes.length)) {
      fallbackToJpeg(TX.hevcTooSlow);
      return;
    }
    rate.arrived(nowMs());
    publishPlayback();
    video.appendQueue.push(bytes);
    video.appendQueuedBytes += bytes.length;
    publishPipeline();
    pump();
  }

  // Adds a listener that belongs to the current pipeline: it runs only while the pipeline's
  // ticket is current and is removed when the pipeline is reset.
  function pipelineListener(target, type, handler, options) {
    const ticket = video.ticket;
    const guarded = (event) => { if (video.ticket === ticket) handler(event); };
    target.addEventListener(type, guarded, options);
    video.detach.push(() => target.removeEventListener(type, guarded, options));
  }

  // A reset fragment: the old pipeline goes, a new generation begins, and a new media source takes
  // the fragment once it opens.
  function startPipeline(header, bytes, mime) {
    beginGeneration(header);
    const choice = mediaSourceFor(mime);
    if (!choice) {
      fallbackToJpeg(TX.hevcParametersUnsupported);
      return;
    }
    attachSource(choice, bytes, mime);
  }

  function beginGeneration(header) {
    // A reset fragment still in flight restarts a halted page; its failure text goes once it plays.
    video.resumedFromHalt = video.halted;
    video.halted = false;
    publishPipeline();
    noteDisruption("generation-reset");
    const resetReason = noteReset(header);
    const initial = resetReason === "encoder-start" && header.generation === 1;
    journal("media", "media-generation-reset", initial ? "info" : "warn",
      (initial ? "fMP4 初始化" : "fMP4 重同步") + "：" + HOST_RESET_LABELS.get(resetReason) + "（不是 DC 断开）",
      { generation: header.generation, hostResetReason: resetReason, reason: resetReason === "encoder-start" ? "encoder-start" : "runtime-resync" });
    watchdog.restart();

    const plan = control.resumePlan();
    reset();
    telemetry.resetMediaMetrics();
    video.currentGeneration = header.generation;
    video.meta = header;
    publishPipeline();
    takeLatencyEpoch(header);
    hub.emit("generation-started");
    const now = nowMs();
    video.lastReady = 0;
    video.lastPrune = -Infinity; // not 0: a page younger than a second may prune too
    video.lastMediaTime = -1;
    video.startedAt = now;
    video.lastRenderedAt = 0;
    publishPlayback();
    telemetry.restartFrameWindow(now);

    // No picture counts as shown until the new generation renders.
    picture.blank();
    control.resumeAfterPipelineReset(plan, video.currentGeneration, now);
    views.setEmptyTexts(TX.waitingAvailable, TX.initializingHevc);
  }

  // The header's media epoch, or the one its reset diagnostics carry, dates the generation's frames.
  function takeLatencyEpoch(header) {
    const diagnostics = header.diagnostics && typeof header.diagnostics === "object" ? header.diagnostics : {};
    if (Number.isSafeInteger(header.mediaEpoch) && header.mediaEpoch > 0) {
      video.latencyEpoch = header.mediaEpoch;
      video.latencyEpochSource = "video-header";
    } else if (Number.isSafeInteger(diagnostics.mediaEpoch) && diagnostics.mediaEpoch > 0) {
      video.latencyEpoch = diagnostics.mediaEpoch;
      video.latencyEpochSource = "reset-diagnostics";
    }
  }

  // A new media source on the video element, with the first fragment queued for it.
  function attachSource(choice, bytes, mime) {
    const ticket = video.ticket;
    const live = () => video.ticket === ticket;
    const v = el.videoScreen;
    try {
      const source = new choice.ctor();
      video.mediaSource = source;
      video.appendQueue = [bytes];
      video.appendQueuedBytes = bytes.length;
      video.managedStreaming = choice.label !== "managed";
      publishPipeline();
      pipelineListener(source, "startstreaming", () => {
        video.managedStreaming = true;
        publishPipeline();
        if (!(video.sourceBuffer && video.sourceBuffer.updating) && video.appendQueue.length === 0) frames.schedule(0);
      });
      pipelineListener(source, "endstreaming", () => {
        video.managedStreaming = false;
        publishPipeline();
        control.stop("managed-streaming-ended");
      });
      if (choice.label === "managed") {
        v.disableRemotePlayback = true;
        v.setAttribute("disableremoteplayback", "");
      } else {
        v.removeAttribute("disableremoteplayback");
      }
      v.muted = true;
      v.playsInline = true;
      video.url = URL.createObjectURL(source);
      v.src = video.url;
      picture.videoAttached();
      watchFrames(live);
      const url = video.url;
      pipelineListener(v, "error", () => {
        // An error queued for an older source is not this pipeline's.
        if (v.error && (v.currentSrc || v.getAttribute("src")) === url) {
          videoFailure(TX.hevcDecodeFailed);
        }
      });
      watchdog.start(live);
      pipelineListener(source, "sourceopen", () => openSourceBuffer(source, mime), { once: true });
    } catch (_) {
      videoFailure(TX.mediaSourceFailed);
    }
  }

  // Each presented frame of the pipeline while `live()` holds: by frame callback where the browser
  // has one, else at each time update.
  function watchFrames(live) {
    const v = el.videoScreen;
    if (typeof v.requestVideoFrameCallback === "function") {
      const onFrame = (at, metadata) => {
        if (!live()) return;
        video.callback = v.requestVideoFrameCallback(onFrame);
        noteVideoFrame(at, metadata ? metadata.mediaTime : NaN, metadata || {});
      };
      video.callback = v.requestVideoFrameCallback(onFrame);
    } else {
      pipelineListener(v, "timeupdate", () => noteVideoFrame(nowMs(), v.currentTime, {}));
    }
  }

  function openSourceBuffer(source, mime) {
    if (video.mediaSource !== source || video.sourceBuffer) return;
    try {
      const buffer = source.addSourceBuffer(mime);
      buffer.mode = "segments";
      try {
        source.duration = Infinity;
      } catch (_) { /* a live duration is a wish, not a need */ }
      video.sourceBuffer = buffer;
      publishPipeline();
      pipelineListener(buffer, "updateend", () => { if (video.sourceBuffer === buffer) pump(); });
      pipelineListener(buffer, "error", () => videoFailure(TX.sourceBufferDecodeFailed));
      pump();
    } catch (_) {
      videoFailure(TX.sourceBufferFailed);
    }
  }

  // Appends the next queued fragment, or else plays, keeps the rate and prunes; the pipeline's
  // backlog and buffer are published whatever it did.
  function pump() {
    try {
      pumpStep();
    } finally {
      publishPipeline();
    }
  }

  function pumpStep() {
    const buffer = video.sourceBuffer;
    if (!buffer || format() !== "hevc-fmp4") return;
    const v = el.videoScreen;
    try {
      if (buffer.updating) return;
      if (video.appendQueue.length > 0) {
        const next = video.appendQueue.shift();
        video.appendQueuedBytes -= next.length;
        noteSyncSamples(next);
        buffer.appendBuffer(next);
        if (frames.currentPrefetchWindow() > 1) frames.schedule(0);
        return;
      }
      const ranges = buffer.buffered;
      if (!ranges || ranges.length === 0) {
        frames.schedule(0);
        return;
      }
      const now = nowMs();
      const first = ranges.start(0);
      const end = ranges.end(ranges.length - 1);
      const frame = 1 / headerFps();
      rate.adjust(now, MM.playableAhead(ranges, v.currentTime, headerFps()));
      if (v.readyState >= 1 && v.currentTime < first - frame) eviction.repair(first, end, video.currentGeneration);
      const source = video.mediaSource;
      if (source && source.readyState === "open" && typeof source.setLiveSeekableRange === "function") {
        try {
          source.setLiveSeekableRange(first, end);
          video.liveSeekable = { start: first, end };
        } catch (_) { /* not while the source is busy; the next pump tries again */ }
      }
      const playing = v.play();
      if (playing && typeof playing.catch === "function") playing.catch(() => { /* autoplay refused: the next pump asks again */ });
      // A browser's removal runs on to the next sync sample: cut only at one, or the media under
      // the playhead goes with it. The cut ends just short of it, since the browser may round the
      // sample's time below the seconds given here (a 30 fps frame time has no exact double).
      const cutoff = pruneEnd(video.keyTimes, Math.min(end - 3, v.currentTime - 1));
      if (now - video.lastPrune > PRUNE_INTERVAL_MS && cutoff !== null && cutoff > first + 0.5) {
        video.lastPrune = now;
        video.keyTimes = video.keyTimes.filter((key) => key >= cutoff);
        buffer.remove(first, cutoff - PRUNE_SHORT_S);
        return;
      }
      frames.schedule(0);
    } catch (_) {
      videoFailure(TX.hevcBufferingFailed);
    }
  }

  function noteSyncSamples(bytes) {
    const { track, keys } = fragmentSyncTimes(bytes, video.track);
    video.track = track;
    for (const key of keys) {
      // Fragments come in decode order; one out of order is placed, not appended.
      let at = video.keyTimes.length;
      while (at > 0 && video.keyTimes[at - 1] > key) at -= 1;
      if (at > 0 && video.keyTimes[at - 1] === key) continue;
      video.keyTimes.splice(at, 0, key);
    }
    if (video.keyTimes.length > MAX_KEY_TIMES) video.keyTimes.splice(0, video.keyTimes.length - MAX_KEY_TIMES);
  }

  function endUnderrun(now) {
    const duration = now - video.waitingStarted;
    video.waitingStarted = null;
    video.waitingTotalMs += duration;
    video.waitingMaxMs = Math.max(video.waitingMaxMs, duration);
    return duration;
  }

  // One presented video frame.
  function noteVideoFrame(at, mediaTime, metadata) {
    const v = el.videoScreen;
    if (format() !== "hevc-fmp4" || selectingStream.get() || !video.meta || video.currentGeneration < 1 ||
      doc.hidden || v.seeking || v.readyState < 2 || !v.videoWidth || !video.managedStreaming ||
      !finite(mediaTime) || mediaTime === video.lastMediaTime) return;
    const now = nowMs();
    heldFrame.drop();
    watchdog.rendered();
    if (video.waitingStarted !== null) underrunRecovered(now);
    const presented = Number.isSafeInteger(metadata.presentedFrames) ? metadata.presentedFrames : undefined;
    telemetry.noteRender(at, presented);
    video.lastMediaTime = mediaTime;
    video.lastRenderedAt = at;
    video.renderedFrames += 1;

    const ahead = MM.playableAhead(v.buffered, v.currentTime, headerFps());
    // Publishes this frame's figures with the rate it sets.
    rate.adjust(now, ahead);
    telemetry.notePlayback(ahead, metadata.processingDuration);

    const wall = Date.now() + (finite(metadata.expectedDisplayTime) ? Math.max(0, metadata.expectedDisplayTime - now) : 0);
    telemetry.measureLatency(wall, video.latencyEpoch, mediaTime);

    telemetry.refresh(false);
    const quality = typeof v.getVideoPlaybackQuality === "function" ? v.getVideoPlaybackQuality() : null;
    hub.emit("diagnostic", "corvala:render", {
      format: "hevc-fmp4", at, wall, mediaTime, mediaEpoch: video.latencyEpoch, generation: video.currentGeneration, ahead,
      dropped: quality ? quality.droppedVideoFrames : 0, total: quality ? quality.totalVideoFrames : 0,
      width: v.videoWidth, height: v.videoHeight, fps: video.meta.fps, codec: video.meta.codec,
    });

    if (!picture.shown()) {
      journal("media", "media-first-render", "info", "fMP4 首个有效渲染帧 / 重同步完成");
      picture.videoRendered();
      if (video.resumedFromHalt) {
        video.resumedFromHalt = false;
        views.showMediaNotice("");
      }
    }
    if (video.lastReady === 0 || now - video.lastReady >= VIDEO_READY_MS) renewLease(now);
    control.resumeAfterVideoRender();
    control.resumeAfterTransportRender();
    const meta = video.meta;
    telemetry.countFrame(at, (bytes, elapsedMs) => hevcFrameLine(views.language(), meta, bytes, elapsedMs));
  }

  // The first frame after an underrun: the rate learns how long it lasted.
  function underrunRecovered(now) {
    const duration = endUnderrun(now);
    rate.recoveredUnderrun(now, duration);
    if (duration >= 100 || now - video.lastWaitingEndedRow >= 1000) {
      video.lastWaitingEndedRow = now;
      journal("media", "media-waiting-ended", "info", "waiting/stalled 后首个有效渲染", { waitingDurationMs: duration });
    }
  }

  // Tells the host the generation still renders, which keeps control's video lease.
  function renewLease(now) {
    if (wire.send({ type: "video_ready", generation: video.currentGeneration })) {
      video.lastReady = now;
    } else if (now - video.lastReadyBlocked >= 2000) {
      video.lastReadyBlocked = now;
      journal("control", "video-ready-blocked", "warn", "渲染仍在继续，但 video_ready 续租未发出（应用发送背压）");
    }
  }

  // An underrun ("waiting" or "stalled"): keep the last picture over the element until frames return.
  function onElementEvent(event) {
    if (format() !== "hevc-fmp4") return;
    const type = event.type;
    if (type === "seeking" || type === "seeked") telemetry.rebaseRender();
    if ((type === "waiting" || type === "stalled") && video.waitingStarted === null) {
      video.waitingStarted = nowMs();
      video.waitingEvents += 1;
      heldFrame.hold();
    }
    const level = type === "error" ? "error" : type === "waiting" ? "info" : "warn";
    journal("media", "media-" + type, level, "fMP4 元素事件：" + type);
  }

  // Drops the pipeline; every callback of the old one sees a new ticket.
  function reset() {
    heldFrame.drop();
    if (video.waitingStarted !== null) {
      const transition = selectingStream.get();
      journal("media", "media-waiting-aborted", transition ? "info" : "warn", "waiting 因管线清理而结束，未计为成功恢复",
        { waitingDurationMs: endUnderrun(nowMs()), reason: transition ? "format-transition" : "pipeline-cleanup" });
    }
    control.cancelResume();
    video.ticket += 1;
    video.appendQueue = [];
    video.appendQueuedBytes = 0;
    video.track = { timescale: 0, defaultFlags: 0 };
    video.keyTimes = [];
    video.managedStreaming = true;
    watchdog.stop();
    const v = el.videoScreen;
    if (video.callback !== null && typeof v.cancelVideoFrameCallback === "function") v.cancelVideoFrameCallback(video.callback);
    video.callback = null;
    for (const remove of video.detach.splice(0)) remove();
    const oldBuffer = video.sourceBuffer;
    const oldSource = video.mediaSource;
    video.sourceBuffer = null;
    video.mediaSource = null;
    video.meta = null;
    video.liveSeekable = null;
    video.currentGeneration = 0;
    video.latencyEpoch = null;
    video.latencyEpochSource = "unavailable";
    publishPipeline();
    control.forgetEnableRequest();
    rate.reset();
    publishPlayback();
    try {
      v.playbackRate = 1;
    } catch (_) { /* no media */ }
    try {
      if (oldBuffer && oldBuffer.updating && oldSource && oldSource.readyState === "open") oldBuffer.abort();
    } catch (_) { /* the old source is going away anyway */ }
    try {
      v.pause();
    } catch (_) { /* nothing playing */ }
    picture.videoDetached();
    if (video.url || v.hasAttribute("src")) {
      try {
        v.removeAttribute("src");
        v.load();
      } catch (_) { /* nothing loaded */ }
    }
    if (video.url) URL.revokeObjectURL(video.url);
    video.url = null;
    publishPipeline();
  }

  // The connection leaves HEVC with the fallback disabled: nothing is asked of the host until a
  // stream selection, a reconnection or a reset fragment.
  function halt() {
    video.halted = true;
    publishPipeline();
  }

  // A status naming the current generation supplies its media epoch when no header did.
  function statusEpoch(status) {
    if (video.currentGeneration >= 1 && video.currentGeneration === status.videoGeneration &&
      Number.isSafeInteger(status.mediaEpoch) && status.mediaEpoch > 0 && video.latencyEpoch === null) {
      video.latencyEpoch = status.mediaEpoch;
      video.latencyEpochSource = "generation-status";
      telemetry.clearLatency();
    }
  }

  // The page is shown again: the render watchdog counts idle time from now.
  function pageShown() {
    video.lastRenderedAt = nowMs();
    publishPlayback();
    if (format() === "hevc-fmp4") pump();
  }

  function noteDisruption(reason) {
    video.lastDisruption = { reason, wall: Date.now() };
  }

  // A stream selection or a socket's end: HEVC is no longer halted.
  function clearHalt() {
    video.halted = false;
    publishPipeline();
  }

  function diagnostics() {
    return {
      range: latestBufferedRange(),
      heldFrameVisible: heldFrame.visible(),
      lastDisruption: { reason: video.lastDisruption.reason, wall: video.lastDisruption.wall },
      playbackDelay: rate.diagnostics(),
      waitingEvents: video.waitingEvents,
      waitingTotalMs: video.waitingTotalMs,
      waitingMaxMs: video.waitingMaxMs,
      waitingStarted: video.waitingStarted,
      latencyEpoch: video.latencyEpoch,
      latencyEpochSource: video.latencyEpochSource,
      appendQueuedBytes: video.appendQueuedBytes,
      currentGeneration: video.currentGeneration,
      startedAt: video.startedAt,
      lastRenderedAt: video.lastRenderedAt,
      renderedFrames: video.renderedFrames,
      headerFps: headerFps(),
      target: rate.target(),
      appendPending: video.appendQueue.length,
      appendUpdating: Boolean(video.sourceBuffer && video.sourceBuffer.updating),
      lastReady: video.lastReady,
    };
  }

  return {
    receive, pump, onElementEvent, reset, halt, statusEpoch, pageShown, noteDisruption, clearHalt, diagnostics,
    generation: () => video.currentGeneration,
    halted: () => video.halted,
    hasSource: () => video.mediaSource !== null,
  };
}
