// The page's named events, and shown state with one writer. A section tells the others about a
// change by an event or by the state it writes; those that care subscribe when they are created,
// so that nobody has to remember to call them.

// Every event the page knows; emitting or subscribing to another name is a slip of the pen.
export const EVENTS = Object.freeze([
  // A journal row: (category, event, level, title, detail).
  "journal",
  // A page diagnostic event for a watching test or tool: (name, detail).
  "diagnostic",
  // The fMP4 pipeline failed: (reason), a text pair; the connection leaves HEVC.
  "media-failed",
  // A new video generation starts playing: the clocks are compared again.
  "generation-started",
  // The oldest frame request went unanswered too long: (socket), which is given up.
  "receive-timeout",
  // Take the picture away: (detail shown, whether the video pipeline goes too, level, reason).
  "picture-blank",
  // The page's texts are in another language now: whatever writes texts writes them again.
  "language",
  // Let go of every key, button and gesture held, and tell the host while the socket is open.
  "input-release",
  // The framing page's peer connection or data channel dropped: control offers to reconnect.
  "parent-transport-dropped",
  // The framing page's tunnel went down: (close code); 4000 and above means another viewer took over.
  "tunnel-down",
  // Transport figures the framing page sent: (checked stats record).
  "transport-stats",
  // Journal rows of the framing page: one as it happens (row), or its history (snapshot).
  "parent-journal-row",
  "parent-journal-history",
]);

export function createHub() {
  const listeners = new Map(EVENTS.map((name) => [name, []]));
  const listenersOf = (name) => {
    const list = listeners.get(name);
    if (!list) throw new Error("unknown page event " + name);
    return list;
  };
  return Object.freeze({
    on: (name, listener) => {
      const list = listenersOf(name);
      list.push(listener);
    },
    emit: (name, ...args) => { for (const listener of listenersOf(name).slice()) listener(...args); },
  });
}

// One piece of state with its one writer: the owner keeps `set`, the others get `read`.
export function createState(initial) {
  let value = initial;
  const listeners = [];
  const read = Object.freeze({
    get: () => value,
    on: (listener) => { listeners.push(listener); },
  });
  function set(next) {
    if (next === value) return;
    value = next;
    for (const listener of listeners.slice()) listener(value);
  }
  return Object.freeze({ read, set });
}
