// The picture on screen: whether one is shown, and which element shows it (the JPEG image, the
// video, the empty state over both). Written here alone; the others read it, and whatever renders
// from it subscribes to its changes.
import { show } from "../lib/page.js";
import { createState } from "../lib/hub.js";

export function createPicture(env) {
  const { el } = env;
  const shown = createState(false);
  const setShown = shown.set;

  // A decoded JPEG picture replaces whatever was shown.
  function showJpeg(url) {
    el.screen.src = url;
    show(el.videoScreen, false);
    show(el.emptyState, false);
    show(el.screen, true);
    setShown(true);
  }

  function clearJpeg() {
    show(el.screen, false);
    el.screen.removeAttribute("src");
  }

  // The video element is laid out before its first frame: frame callbacks only come to one that is.
  function showVideoElement() {
    show(el.videoScreen, true);
  }

  function hideVideoElement() {
    show(el.videoScreen, false);
  }

  // The first frame of a video generation is on screen.
  function showVideo() {
    setShown(true);
    show(el.emptyState, false);
    show(el.screen, false);
    show(el.videoScreen, true);
  }

  function showEmptyState() {
    show(el.emptyState, true);
  }

  // No picture counts as shown until the next one comes; the elements stay as they are.
  function lost() {
    setShown(false);
  }

  return {
    showJpeg, clearJpeg, showVideoElement, hideVideoElement, showVideo, showEmptyState, lost,
    onChange: shown.read.on,
    shown: shown.read.get,
  };
}
