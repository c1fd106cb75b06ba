// The render watchdog of a video pipeline: a picture shown but not renewed for 2.5 s stops
// control and withdraws the picture; no render for 8 s is a failure of the pipeline.
import { TX } from "../../lib/texts.js";
import { nowMs } from "../../lib/page.js";

const VIDEO_WATCHDOG_MS = 1000;
const RENDER_STALL_MS = 2500;
const RENDER_TIMEOUT_MS = 8000;

// `idleSince` is when the pipeline last rendered (or started); `streaming` whether the browser
// lets it stream; `fail(reason)` fails the pipeline.
export function createRenderWatchdog(env, { hub, picture, control, views, idleSince, streaming, fail }) {
  const { doc } = env;
  const journal = (...row) => hub.emit("journal", ...row);
  let timer = null;
  let stalled = false;

  // Watches the pipeline while `live()` holds.
  function start(live) {
    timer = setInterval(() => { if (live()) check(); }, VIDEO_WATCHDOG_MS);
  }

  function stop() {
    clearInterval(timer);
    timer = null;
  }

  function check() {
    if (doc.hidden || !streaming()) return;
    const idle = nowMs() - idleSince();
    if (picture.shown() && idle > RENDER_STALL_MS) {
      if (!stalled) {
        stalled = true;
        journal("media", "media-stall", "error", "‼ fMP4 2.5 秒没有新渲染：播放器主动停控", { thresholdMs: RENDER_STALL_MS });
      }
      control.stop("video-render-timeout");
      picture.lost();
      views.setEmptyTexts(TX.waitingAvailable, TX.videoStopped);
    }
    if (idle > RENDER_TIMEOUT_MS) {
      journal("media", "media-playback-timeout", "error", "fMP4 渲染停顿超过 8 秒，触发回退", { thresholdMs: RENDER_TIMEOUT_MS });
      fail(TX.hevcPlaybackTimedOut);
    }
  }

  // A frame was presented: a stall, if there was one, is over.
  function rendered() {
    if (!stalled) return;
    stalled = false;
    journal("media", "media-render-resumed", "info", "fMP4 渲染恢复（无 DC 重建时属于播放器恢复）");
  }

  // A new generation starts unstalled.
  function restart() {
    stalled = false;
  }

  return { start, stop, rendered, restart };
}
