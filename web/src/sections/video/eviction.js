// Eviction repair: the browser dropped media under the playhead. The playhead moves back to the
// earliest retained media (never forward to the live edge) and, while controlling, control comes
// back only once the host has confirmed the disable sent here.
export function createEvictionRepair(env, { hub, picture, control, rate, noteDisruption }) {
  const { el } = env;

  function repair(first, end, generation) {
    const v = el.videoScreen;
    if (picture.shown()) {
      if (control.controlling()) control.suspendForEviction(generation);
      picture.evicted();
    }
    noteDisruption("buffer-evicted");
    hub.emit("journal", "media", "media-seek", "warn", "必要位置修复：播放点已被移除，仅移至最早可播放位置（不是追帧）",
      { reason: "buffer-evicted", seekFrom: v.currentTime, seekTo: first, bufferStart: first, bufferEnd: end });
    v.currentTime = first;
    rate.restart();
  }

  return { repair };
}
