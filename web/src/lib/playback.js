// The video's figures that the telemetry shows. The video writes them as they change (one
// writer); the rest of a figure is worked out where it is read, by the same rules the video uses.
import { finite } from "./numbers.js";

export const PLAYBACK_IDLE = Object.freeze({ fps: null, lastRenderedAt: 0, delayTarget: 0 });

// The stream's frame rate as the header gave it, or 30 when it gave none that is usable.
export function headerFpsOf(fps) {
  return finite(fps) && fps > 0 ? fps : 30;
}

// Seconds of playback buffer aimed at: the adaptive target once it has one, else the profile's.
export function bufferTargetOf(MM, delayTarget, fps, profile) {
  return delayTarget !== 0 ? delayTarget : MM.bufferTarget(headerFpsOf(fps), profile);
}
