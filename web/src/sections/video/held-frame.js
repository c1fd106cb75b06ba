// The held frame: during an underrun the last video picture is copied to a canvas over the video
// element, so that the page keeps showing it until frames return. Whether it is held is a state of
// its own, which the canvas follows. The video holds it and drops it at a frame or a reset; a
// resize and the page hidden or shown again drop it, and it goes with the video element when the
// picture leaves that (a blank picture).
import { show } from "../../lib/page.js";
import { createState } from "../../lib/hub.js";

const HELD_FRAME_MAX = 1920;

export function createHeldFrame(env, { picture }) {
  const { doc, el } = env;
  const { read: held, set: setHeld } = createState(false);
  held.on((visible) => show(el.heldVideoFrame, visible));

  function hold() {
    const v = el.videoScreen;
    const canvas = el.heldVideoFrame;
    if (held.get() || !picture.shown() || doc.hidden || v.seeking || !v.videoWidth || !v.videoHeight) return;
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
      setHeld(true);
    } catch (_) {
      drop();
    }
  }

  function drop() {
    const canvas = el.heldVideoFrame;
    if (!held.get() && canvas.width === 0 && canvas.height === 0) return;
    setHeld(false);
    canvas.width = 0;
    canvas.height = 0;
  }

  picture.onChange(({ video }) => { if (!video) drop(); });

  return { hold, drop, visible: held.get };
}
