// The state line in the toolbar: the connection's state (its dot's kind and its text), one state
// written here alone. The connection and control tell it what happened; the line follows the
// state, rendered here, and again in a new language.
import { TX } from "../lib/texts.js";
import { createState } from "../lib/hub.js";

export function createStateLine(env, { hub, views }) {
  const { el } = env;
  // Null until something is told: the page's own text stands till then.
  const { read: line, set: setLine } = createState(null);
  const say = (kind, text) => setLine(Object.freeze({ kind, text }));
  // A text the host sent, or the page's own when it sent none.
  const hostText = (text, otherwise) => (typeof text === "string" && text ? text : otherwise);

  function render(state) {
    if (state === null) return;
    el.stateDot.className = state.kind ? "dot " + state.kind : "dot";
    el.stateText.textContent = views.lt(state.text);
  }
  line.on(render);
  hub.on("language", () => render(line.get()));

  return {
    // The session probe for a new connection went out.
    connecting: () => say("", TX.connecting),
    // The socket opened: the picture is there to view.
    opened: () => say("online", TX.viewOnly),
    // The host's status took control away.
    controlWithdrawn: () => say("online", TX.viewOnly),
    // The host answered a control request: its refusal, or whether control is on now.
    controlAnswered: (error, controlling) => say("online", hostText(error, controlling ? TX.inControl : TX.viewOnly)),
    // Control waits for the video to resynchronise before it comes back.
    resyncing: () => say("online", TX.resyncing),
    // The host refused an input, with its message.
    inputRefused: (message) => say("online", hostText(message, TX.inputNoEffect)),
    // The host reported an error, with its message.
    hostFailed: (message) => say("offline", hostText(message, TX.connectionProblem)),
    // The connection is gone; another is tried soon.
    reconnecting: () => say("offline", TX.waitingReconnect),
  };
}
