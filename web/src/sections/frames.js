// Frame pulling: the requests for pictures, their cadence and watchdog, and the JPEG picture, the
// sink of the binary messages the connection finds without a header.
import { TX, jpegFrameLine } from "../lib/texts.js";
import { readFrameTimeComment, prefetchWindow } from "../lib/protocol.js";
import { MAX_VIDEO_PACKET } from "../lib/hevc.js";
import { nowMs, afterNextPaint } from "../lib/page.js";
import { headerFpsOf } from "../lib/playback.js";

const FRAME_WATCHDOG_MS = 8000;
const JPEG_RETRY_MS = 500;
const WAITING_RETRY_MS = 700;
const SEND_RETRY_MS = 100;
// The longest a shown picture's paint holds the next request back.
const PAINT_WAIT_MS = 250;
// How long after that paint the request still waits, for input the browser held back meanwhile.
const HELD_INPUT_MS = 10;

// Reads the video's figures from the state it writes, so that it is made before the video, which
// calls it: the pipeline (whether it streams or is halted, its ticket, its append backlog) and the
// playback (the stream's frame rate).
export function createFrames(env, {
  hub, wire, picture, telemetry, control, mediaFormat, selectingStream, hostPrefetchLimit, pipeline, playback,
}) {
  const { el, MM } = env;
  const frames = {
    // The outstanding frame requests, oldest first: send time and the prefetch window in force
    // when each went out, by which the fragment answering it is judged.
    requests: [],
    pending: false,
    requestedAt: null,
    timer: null,
    timerDue: Infinity,
    notBefore: 0,
    timerLateMs: 0,
    schedulerBlocked: "none",
    watchdog: null,
    watchdogClosedSocket: null,
    cadence: new MM.FrameCadence(),
    jpegSampleEpoch: null,
    requestToBinaryMs: null,
    receivedPackets: 0,
    lastPacketAt: null,
  };
  const journal = (...row) => hub.emit("journal", ...row);
  const blankPicture = (...why) => hub.emit("picture-blank", ...why);
  const format = () => mediaFormat.get();
  const videoTicket = () => pipeline.get().ticket;
  const videoHalted = () => pipeline.get().halted;

  function currentPrefetchWindow() {
    return prefetchWindow(format(), el.prefetchSelect.value, hostPrefetchLimit.get());
  }

  function clearFrameTimer() {
    clearTimeout(frames.timer);
    frames.timer = null;
    frames.timerDue = Infinity;
  }

  function clearFrameWatchdog() {
    clearTimeout(frames.watchdog);
    frames.watchdog = null;
  }

  // No request goes out until the next schedule; the ones outstanding still count.
  function stopPulling() {
    frames.pending = false;
    clearFrameTimer();
    clearFrameWatchdog();
  }

  function forgetRequests() {
    frames.requests = [];
    frames.pending = false;
    frames.requestedAt = null;
    frames.cadence.reset();
    frames.notBefore = 0;
    clearFrameTimer();
    clearFrameWatchdog();
  }

  // Arms the one frame-request timer. An armed earlier deadline is never postponed, while a newly
  // imposed delay does move a timer that would fire before it.
  function schedule(delay = 0) {
    const now = nowMs();
    if (delay > 0) frames.notBefore = Math.max(frames.notBefore, now + delay);
    const windowSize = currentPrefetchWindow();
    const due = Math.max(frames.notBefore, windowSize > 1 ? frames.cadence.due(now) : now);
    if (frames.timer !== null && frames.timerDue <= due && frames.timerDue >= frames.notBefore) return;
    clearTimeout(frames.timer);
    frames.timerDue = due;
    const ticket = wire.epoch();
    const socket = wire.socket();
    frames.timer = setTimeout(() => fireFrameTimer(ticket, socket, due), Math.max(0, due - now));
  }

  function fireFrameTimer(ticket, socket, due) {
    frames.timer = null;
    frames.timerDue = Infinity;
    if (wire.epoch() !== ticket || wire.socket() !== socket) return;
    frames.timerLateMs = Math.max(0, nowMs() - due);
    const windowSize = currentPrefetchWindow();
    const hevc = format() === "hevc-fmp4";
    if (!wire.connected() || selectingStream.get() || (hevc && (!pipeline.get().streaming || videoHalted()))) {
      frames.schedulerBlocked = "inactive";
      return;
    }
    if (frames.requests.length >= windowSize) {
      frames.schedulerBlocked = "inflight";
      return;
    }
    const backlog = pipeline.get();
    if (windowSize > 1 && (backlog.queued + backlog.appending + frames.requests.length >= 4 ||
      backlog.queuedBytes >= MAX_VIDEO_PACKET)) {
      frames.schedulerBlocked = "append";
      return;
    }
    if (!wire.send({ type: "frame" })) {
      frames.schedulerBlocked = "send";
      schedule(SEND_RETRY_MS);
      return;
    }
    frames.schedulerBlocked = "none";
    const sentAt = nowMs();
    frames.cadence.sent(sentAt, headerFpsOf(playback.get().fps));
    frames.requests.push({ at: sentAt, window: windowSize });
    frames.pending = true;
    frames.requestedAt = frames.requests[0].at;
    armFrameWatchdog();
    if (windowSize > 1 && frames.requests.length < windowSize) schedule(0);
  }

  function armFrameWatchdog() {
    clearFrameWatchdog();
    if (frames.requests.length === 0) return;
    const ticket = wire.epoch();
    const socket = wire.socket();
    frames.watchdog = setTimeout(() => {
      frames.watchdog = null;
      if (wire.epoch() !== ticket || wire.socket() !== socket || frames.requests.length === 0) return;
      journal("media", "media-receive-timeout", "error", "最老拉帧请求 8 秒无响应，主动关闭 WS", { thresholdMs: FRAME_WATCHDOG_MS });
      frames.watchdogClosedSocket = socket;
      blankPicture(TX.receiveTimeout, true, "info", "receive-timeout");
      hub.emit("receive-timeout", socket);
    }, Math.max(0, FRAME_WATCHDOG_MS - (nowMs() - frames.requests[0].at)));
  }

  function closedByWatchdog(socket) {
    return frames.watchdogClosedSocket === socket;
  }

  // Every reply retires the oldest outstanding request, whatever request it answers; returns it.
  function answerRequest() {
    const oldest = frames.requests.shift();
    if (oldest !== undefined) frames.requestToBinaryMs = nowMs() - oldest.at;
    frames.pending = frames.requests.length > 0;
    frames.requestedAt = frames.pending ? frames.requests[0].at : null;
    armFrameWatchdog();
    return oldest || null;
  }

  // A binary message, whatever it holds, answers the oldest request; returns that request.
  function payloadArrived() {
    frames.receivedPackets += 1;
    frames.lastPacketAt = nowMs();
    return answerRequest();
  }

  // A JPEG picture of the current stream.
  function receiveJpeg(bytes, ticket, socket) {
    telemetry.countMediaBytes(bytes.length);
    frames.jpegSampleEpoch = readFrameTimeComment(bytes);
    drawFrame(new Blob([bytes], { type: "image/jpeg" }), ticket, socket);
  }

  // The host has no picture yet (its status was taken in already): ask again a little later.
  function onWaiting(statusValue) {
    const status = statusValue && typeof statusValue === "object" ? statusValue : {};
    blankPicture(typeof status.message === "string" && status.message ? status.message : TX.grantRecording);
    schedule(WAITING_RETRY_MS);
  }

  function onVideoWait(status) {
    const ready = status && typeof status === "object" && status.ready;
    if (format() === "hevc-fmp4" && !videoHalted()) schedule(ready ? 16 : 100);
  }

  function drawFrame(blob, ticket, socket) {
    const url = URL.createObjectURL(blob);
    const image = new Image();
    const pictureTicket = videoTicket();
    const stale = () => wire.epoch() !== ticket || videoTicket() !== pictureTicket || wire.socket() !== socket ||
      socket.readyState !== WebSocket.OPEN || selectingStream.get() || format() !== "jpeg";
    // The request of a dropped picture was answered already: on the same connection the next
    // one must still go out, or the one-in-flight JPEG loop would wait for ever.
    const askAgain = () => {
      if (wire.epoch() === ticket && wire.socket() === socket) schedule(0);
    };
    image.onload = () => {
      if (stale()) {
        URL.revokeObjectURL(url);
        askAgain();
        return;
      }
      picture.jpegDecoded(url);
      const at = nowMs();
      const wall = Date.now();
      telemetry.noteRender(at);
      telemetry.measureLatency(wall, frames.jpegSampleEpoch, 0);
      telemetry.refresh(false);
      hub.emit("diagnostic", "corvala:render", {
        format: "jpeg", at, wall, mediaEpoch: frames.jpegSampleEpoch, mediaTime: 0,
        width: image.naturalWidth, height: image.naturalHeight,
      });
      control.resumeAfterTransportRender();
      telemetry.countFrame(at, (bytes, elapsedMs) => jpegFrameLine(image.naturalWidth, image.naturalHeight, bytes, elapsedMs));
      // A picture counts as shown once it is painted. A browser that decodes at paint, on the
      // page's thread, would otherwise take in the next picture while this one is still being
      // decoded and throw that decode away: at a high frame rate it then shows fewer, older
      // pictures than at a low one. Such a browser also holds input back while it paints; asked
      // for the moment the paint ends, the next picture would be taken before that input lands
      // and show it a whole cycle late.
      afterNextPaint(() => setTimeout(askAgain, HELD_INPUT_MS), PAINT_WAIT_MS);
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      if (stale()) {
        askAgain();
        return;
      }
      control.stop("jpeg-decode-error");
      blankPicture(TX.jpegDecodeFailed);
      schedule(JPEG_RETRY_MS);
    };
    image.src = url;
  }

  function diagnostics() {
    return {
      requestToBinaryMs: frames.requestToBinaryMs,
      inflight: frames.requests.length,
      prefetchWindow: currentPrefetchWindow(),
      cadence: { intervalMs: frames.cadence.intervalMs, lateMs: frames.cadence.lateMs, skippedSlots: frames.cadence.skippedSlots },
      timerLateMs: frames.timerLateMs,
      schedulerBlocked: frames.schedulerBlocked,
      lastPacketAt: frames.lastPacketAt,
      receivedPackets: frames.receivedPackets,
      pending: frames.pending,
    };
  }

  return {
    currentPrefetchWindow, stopPulling, forgetRequests, schedule, closedByWatchdog, answerRequest, payloadArrived, receiveJpeg,
    onWaiting, onVideoWait, diagnostics,
  };
}
