// Small page helpers shared by the sections.

export function nowMs() {
  return performance.now();
}

export function show(node, visible) {
  node.classList.toggle("hidden", !visible);
}

// Calls `then` once the frame that paints the page as it is now has been drawn: a task queued from
// the next animation frame runs after that frame's paint. A hidden page paints nothing, so it calls
// at once; `fallbackMs` bounds the wait where frames are throttled (a page in an iframe out of view).
export function afterNextPaint(then, fallbackMs) {
  if (document.visibilityState === "hidden") {
    then();
    return;
  }
  let called = false;
  const once = () => {
    if (called) return;
    called = true;
    clearTimeout(fallback);
    then();
  };
  const fallback = setTimeout(once, fallbackMs);
  requestAnimationFrame(() => setTimeout(once, 0));
}
