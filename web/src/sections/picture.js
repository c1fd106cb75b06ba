// The picture on screen: one state, written here alone. The sections tell it what happened (a
// JPEG picture was decoded, the video rendered, the picture was lost or blanked); the state says
// which picture counts as shown (`kind`: "none", "jpeg" or "video"), the JPEG image's URL on the
// image element, whether the video element is laid out and whether the empty state covers them,
// and the elements follow it, rendered here alone. The others read it; whatever renders from it
// subscribes to its changes.
import { show } from "../lib/page.js";
import { createState } from "../lib/hub.js";

export function createPicture(env) {
  const { el } = env;
  // As the page is loaded: the empty state, no image, the video element not laid out.
  const { read: state, set: setPicture } = createState(Object.freeze({ kind: "none", image: null, video: false, empty: true }));
  // Whether a picture counts as shown, for those who follow only that.
  const { read: shown, set: setShown } = createState(false);
  const current = state.get;

  // The image's URL is the picture's own: one it no longer shows is revoked.
  function change(fields) {
    const before = current();
    if (Object.keys(fields).every((key) => fields[key] === before[key])) return;
    if (before.image !== null && fields.image !== undefined && fields.image !== before.image) URL.revokeObjectURL(before.image);
    setPicture(Object.freeze({ ...before, ...fields }));
  }

  let shownImage = null;
  function render({ image, video, empty }) {
    if (image !== shownImage) {
      if (image !== null) el.screen.src = image;
      else el.screen.removeAttribute("src");
      shownImage = image;
    }
    show(el.videoScreen, video);
    show(el.emptyState, empty);
    show(el.screen, image !== null);
  }
  state.on(render);
  state.on((next) => setShown(next.kind !== "none"));

  // A decoded JPEG picture replaces whatever was shown.
  function jpegDecoded(url) {
    change({ kind: "jpeg", image: url, video: false, empty: false });
  }

  // A new media source on the video element: it is laid out before its first frame, since frame
  // callbacks only come to one that is.
  function videoAttached() {
    change({ video: true });
  }

  // A frame of the video rendered while none counted as shown (a generation's first, or the first
  // after the picture was lost): the video is the picture.
  function videoRendered() {
    change({ kind: "video", image: null, video: true, empty: false });
  }

  // The video's pipeline went: its element is no longer laid out.
  function videoDetached() {
    change({ video: false });
  }

  // Media under the playhead was evicted: no picture counts as shown until the next frame, and
  // what is on screen stays while the playhead moves back.
  function evicted() {
    change({ kind: "none" });
  }

  // The picture stopped renewing: none counts as shown, and the empty state covers what is on screen.
  function lost() {
    change({ kind: "none", empty: true });
  }

  // The picture is taken away: no image, no video, the empty state alone.
  function blank() {
    change({ kind: "none", image: null, video: false, empty: true });
  }

  return {
    jpegDecoded, videoAttached, videoRendered, videoDetached, evicted, lost, blank,
    current,
    onChange: state.on,
    shown: shown.get,
    onShownChange: shown.on,
  };
}
