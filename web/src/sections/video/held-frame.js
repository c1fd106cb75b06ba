// The held frame: during an underrun the last video picture is copied to a canvas over the video
// element, so that the page keeps showing it until frames return. The video holds it; a frame, a
// resize, the page hidden or shown again and a blank picture drop it.
import { show } from "../../lib/page.js";

const HELD_FRAME_MAX = 1920;

export function createHeldFrame(env, { picture }) {
  const { doc, el } = env;
  let visible = false;

  function hold() {
    const v = el.videoScreen;
    const canvas = el.heldVideoFrame;
    if (visible || !picture.shown() || doc.hidden || v.seeking || !v.videoWidth || !v.videoHeight) return;
    try {
      const scale = Math.min(1, HELD_FRAME_MAX / Math.max(v.videoWidth, v.videoHeight));
      const g = canvas.getContext("2d");
      if (!g) {
        drop();
        return;
      }
      canvas.width = Math.max(1, Math.round(v.videoWidth * scale));
      canvas.height = Math.max(1, Math.round(v.videoHeight * scale));
      const box = v.getBoundingClientRect();
      canvas.style.width = box.width + "px";
      canvas.style.height = box.height + "px";
      g.drawImage(v, 0, 0, canvas.width, canvas.height);
      show(canvas, true);
      visible = true;
    } catch (_) {
      drop();
    }
  }

  function drop() {
    const canvas = el.heldVideoFrame;
    if (!visible && canvas.width === 0 && canvas.height === 0) return;
    show(canvas, false);
    canvas.width = 0;
    canvas.height = 0;
    visible = false;
  }

  return { hold, drop, visible: () => visible };
}
