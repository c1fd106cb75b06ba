// The video's figures that the telemetry shows. The video writes them as they change (one
// writer); the rest of a figure is worked out where it is read, by the same rules the video uses.
import { finite } from "./numbers.js";

export const PLAYBACK_IDLE = Object.freeze({ fps: null, lastRenderedAt: 0, delayTarget: 0 });

// The video pipeline as control and frame pulling see it: its ticket (every callback of a pipeline
// captures it), generation, whether HEVC is halted or the browser lets it stream, its append
// backlog and the latest buffered range ({ start, end } or null).
export const PIPELINE_IDLE = Object.freeze({
  ticket: 0, generation: 0, halted: false, streaming: true, queued: 0, queuedBytes: 0, appending: 0, range: null,
});

// Whether two pipeline records say the same.
export function samePipeline(a, b) {
  return Object.keys(PIPELINE_IDLE).every((key) => (key === "range"
    ? a.range === b.range || (a.range !== null && b.range !== null && a.range.start === b.range.start && a.range.end === b.range.end)
    : a[key] === b[key]));
}

// The stream's frame rate as the header gave it, or 30 when it gave none that is usable.
export function headerFpsOf(fps) {
  return finite(fps) && fps > 0 ? fps : 30;
}

// Seconds of playback buffer aimed at: the adaptive target once it has one, else the profile's.
export function bufferTargetOf(MM, delayTarget, fps, profile) {
  return delayTarget !== 0 ? delayTarget : MM.bufferTarget(headerFpsOf(fps), profile);
}
