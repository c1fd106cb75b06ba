// Playback-rate control of the video: the adaptive delay (arrivals, underruns, the buffer ahead)
// sets the element's playback rate, so that the buffer stays near its target without seeking.
// `updated` runs once a step has changed the adaptive target, before anything else reads it.
import { bufferTargetOf } from "../../lib/playback.js";

const RATE_ROW_MS = 2000;

export function createPlaybackRate(env, { hub, fps, headerFps, updated }) {
  const { el, MM } = env;
  const delay = new MM.PlaybackDelay();
  let lastRateRow = -Infinity;

  // A fragment arrived: its spacing feeds the jitter estimate.
  function arrived(now) {
    delay.arrived(now, headerFps());
  }

  // Sets the rate for `ahead` seconds of playable media.
  function adjust(now, ahead) {
    const result = delay.update(now, ahead, headerFps(), el.latencySelect.value);
    updated();
    const v = el.videoScreen;
    if (v.playbackRate === result.rate) return;
    v.playbackRate = result.rate;
    if (now - lastRateRow > RATE_ROW_MS) {
      lastRateRow = now;
      hub.emit("journal", "media", "media-rate-adjust", "info", "播放器平滑调节 playbackRate（不是重连）");
    }
  }

  function recoveredUnderrun(now, duration) {
    delay.recoveredUnderrun(now, duration);
  }

  // The playhead moved: the rate starts again from normal speed.
  function restart() {
    delay.rate = 1;
    delay.filteredAhead = null;
    delay.lastUpdate = null;
    el.videoScreen.playbackRate = 1;
  }

  // A new pipeline: nothing learned of the old one stays. The element's rate is the caller's.
  function reset() {
    delay.reset();
  }

  function delayTarget() {
    return delay.target;
  }

  function target() {
    return bufferTargetOf(MM, delay.target, fps(), el.latencySelect.value);
  }

  function diagnostics() {
    return {
      underrunMs: delay.underrunMs, target: delay.target, jitterMs: delay.jitterMs, desiredRate: delay.desiredRate,
      mode: delay.mode, filteredAhead: delay.filteredAhead,
    };
  }

  return { arrived, adjust, recoveredUnderrun, restart, reset, delayTarget, target, diagnostics };
}
