// Pointer, touch, keyboard and text input, sent only while control is on and a picture shows.
import { clamp } from "../lib/numbers.js";
import { pointerMessage, buttonMessage, scrollMessage, keyMessage, textMessage } from "../lib/protocol.js";
import {
  POSITION_STEPS, SCROLL_STEP_LIMIT, normalized, compactMove, inputInterval, clickCount, accumulateScroll, allowedCode, pastedTextRefusal,
} from "../lib/input-rules.js";
import { nowMs } from "../lib/page.js";

const TOUCH_HOLD_MS = 350;
const TOUCH_SLOP = 12;
const TOUCH_JOIN_MS = 200;
const TOUCH_TAP_MS = 450;
const TOUCH_MOUSE_GUARD_MS = 700;

// Made after the sections it reads; told to let go of what is held by the "input-release" event.
export function createInput(env, { hub, wire, picture, views, mediaFormat, inputGranted, pipeline, playback, control, telemetry }) {
  const { doc, el } = env;
  const input = {
    moveQueued: null,
    moveTimer: null,
    lastMoveAt: 0,
    lastSentMove: null,
    scrollQueued: { dx: 0, dy: 0 },
    scrollTimer: null,
    lastScrollAt: 0,
    heldKeys: new Set(),
    capturedPointers: new Set(),
    touchPoints: new Map(),
    touchGesture: null,
    touchHoldTimer: null,
    suppressTouchMouseUntil: 0,
  };
  const send = (message) => wire.send(message);
  const controlling = () => control.controlling();
  const hasFrame = () => picture.shown();
  const activePicture = () => views.activePicture();

  function inputIntervalNow() {
    return inputInterval(mediaFormat.get(), playback.get().fps, telemetry.renderedFps());
  }

  function pictureRect() {
    return activePicture().getBoundingClientRect();
  }

  function isIgnoredMouse(event) {
    if (event.pointerType !== "mouse") return false;
    const caps = event.sourceCapabilities;
    return Boolean(caps && caps.firesTouchEvents) || nowMs() < input.suppressTouchMouseUntil;
  }

  function sinceRule(last) {
    return Math.max(0, Math.ceil(inputIntervalNow() - (nowMs() - last)));
  }

  function queueMove(point) {
    if (!controlling() || !hasFrame()) return;
    const pos = compactMove(normalized(point, pictureRect()));
    const half = 0.5 / POSITION_STEPS;
    if (input.lastSentMove && Math.abs(pos.x - input.lastSentMove.x) < half && Math.abs(pos.y - input.lastSentMove.y) < half) return;
    input.moveQueued = pos;
    if (input.moveTimer === null) input.moveTimer = setTimeout(flushMove, sinceRule(input.lastMoveAt));
  }

  function flushMove() {
    input.moveTimer = null;
    if (!controlling() || !hasFrame() || !input.moveQueued) {
      input.moveQueued = null;
      return;
    }
    const wait = inputIntervalNow() - (nowMs() - input.lastMoveAt);
    if (wait > 0.01) {
      input.moveTimer = setTimeout(flushMove, Math.ceil(wait));
      return;
    }
    if (send(pointerMessage(input.moveQueued))) {
      input.lastMoveAt = nowMs();
      input.lastSentMove = input.moveQueued;
      input.moveQueued = null;
    } else {
      input.moveTimer = setTimeout(flushMove, inputIntervalNow());
    }
  }

  function clearMove() {
    clearTimeout(input.moveTimer);
    input.moveTimer = null;
    input.moveQueued = null;
    input.lastSentMove = null;
  }

  function flushScroll() {
    input.scrollTimer = null;
    if (!controlling() || !hasFrame()) {
      input.scrollQueued = { dx: 0, dy: 0 };
      return;
    }
    const wait = inputIntervalNow() - (nowMs() - input.lastScrollAt);
    if (wait > 0.01) {
      input.scrollTimer = setTimeout(flushScroll, Math.ceil(wait));
      return;
    }
    const dx = clamp(input.scrollQueued.dx, -SCROLL_STEP_LIMIT, SCROLL_STEP_LIMIT);
    const dy = clamp(input.scrollQueued.dy, -SCROLL_STEP_LIMIT, SCROLL_STEP_LIMIT);
    if ((dx !== 0 || dy !== 0) && send(scrollMessage(dx, dy))) {
      input.lastScrollAt = nowMs();
      input.scrollQueued = { dx: input.scrollQueued.dx - dx, dy: input.scrollQueued.dy - dy };
    }
    if (input.scrollQueued.dx !== 0 || input.scrollQueued.dy !== 0) input.scrollTimer = setTimeout(flushScroll, inputIntervalNow());
  }

  function onWheel(event) {
    if (!controlling()) return;
    event.preventDefault();
    input.scrollQueued = {
      dx: accumulateScroll(input.scrollQueued.dx, event.deltaX, event.deltaMode),
      dy: accumulateScroll(input.scrollQueued.dy, event.deltaY, event.deltaMode),
    };
    if (input.scrollTimer === null) input.scrollTimer = setTimeout(flushScroll, sinceRule(input.lastScrollAt));
  }

  // Drops everything pending and held, and has the host let go of every key and button.
  function release() {
    if (input.touchGesture) {
      input.touchGesture.cancelled = true;
      input.touchGesture.down = false;
    }
    clearTimeout(input.touchHoldTimer);
    input.touchHoldTimer = null;
    clearMove();
    clearTimeout(input.scrollTimer);
    input.scrollTimer = null;
    input.scrollQueued = { dx: 0, dy: 0 };
    input.heldKeys.clear();
    input.capturedPointers.clear();
    if (wire.socketOpen()) send({ type: "release" });
  }

  function onPointerDown(event) {
    if (event.pointerType === "touch") {
      touchDown(event);
      return;
    }
    if (isIgnoredMouse(event) || !controlling() || !hasFrame() || ![0, 1, 2].includes(event.button)) return;
    event.preventDefault();
    clearMove();
    const target = event.currentTarget;
    target.focus({ preventScroll: true });
    try {
      target.setPointerCapture(event.pointerId);
      input.capturedPointers.add(event.pointerId);
    } catch (_) { /* the press still counts without capture */ }
    send(buttonMessage(normalized(event, pictureRect()), event.button, true, clickCount(event.detail)));
  }

  function onPointerUp(event) {
    if (event.pointerType === "touch") return;
    input.capturedPointers.delete(event.pointerId);
    if (isIgnoredMouse(event) || !controlling() || ![0, 1, 2].includes(event.button)) return;
    event.preventDefault();
    clearMove();
    send(buttonMessage(normalized(event, pictureRect()), event.button, false, clickCount(event.detail)));
  }

  function onPointerMove(event) {
    if (event.pointerType === "touch") {
      touchMove(event);
      return;
    }
    if (!isIgnoredMouse(event)) queueMove(event);
  }

  // A capture lost while the pointer is still pressed (not the release after pointerup) lets go
  // of everything; a touch contact that already ended is not tracked any more.
  function onLostCapture(event) {
    if (event.pointerType === "touch") {
      if (input.touchPoints.has(event.pointerId)) release();
      return;
    }
    if (input.capturedPointers.has(event.pointerId)) release();
  }

  function onPointerCancel(event) {
    if (event.pointerType !== "touch") release();
  }

  // ---- Touch gestures: tap, hold or move to drag, two-finger tap for the right button ----

  function gestureAllowed(g) {
    return Boolean(g) && !g.cancelled && controlling() && wire.socketOpen() && inputGranted.get() &&
      hasFrame() && !doc.hidden && g.epoch === wire.epoch() && g.generation === pipeline.get().generation &&
      g.target === activePicture();
  }

  function sendTouchButton(point, button, down) {
    clearMove();
    const sent = send(buttonMessage(normalized(point, pictureRect()), button, down, 1));
    if (!sent) control.stop("touch-input-send-failed");
    return sent;
  }

  function beginTouchDrag() {
    clearTimeout(input.touchHoldTimer);
    input.touchHoldTimer = null;
    const g = input.touchGesture;
    if (!gestureAllowed(g) || g.two || g.down || input.touchPoints.size !== 1) return;
    if (sendTouchButton(g.start, 0, true)) g.down = true;
  }

  function touchDown(event) {
    if (!controlling() || !hasFrame() || doc.hidden) return;
    if (event.isPrimary && input.touchPoints.size > 0) {
      release();
      input.touchPoints.clear();
      input.touchGesture = null;
    } else if (!event.isPrimary && input.touchPoints.size === 0) {
      return;
    }
    event.preventDefault();
    input.suppressTouchMouseUntil = nowMs() + TOUCH_MOUSE_GUARD_MS;
    clearMove();
    const target = event.currentTarget;
    target.focus({ preventScroll: true });
    try {
      target.setPointerCapture(event.pointerId);
    } catch (_) {
      release();
      return;
    }
    if (input.touchPoints.has(event.pointerId)) return;
    const start = { clientX: event.clientX, clientY: event.clientY };
    input.touchPoints.set(event.pointerId, { start, clientX: event.clientX, clientY: event.clientY });
    if (input.touchPoints.size === 1) {
      input.touchGesture = {
        start, at: nowMs(), target, epoch: wire.epoch(), generation: pipeline.get().generation,
        two: false, down: false, cancelled: false, center: null,
      };
      clearTimeout(input.touchHoldTimer);
      input.touchHoldTimer = setTimeout(beginTouchDrag, TOUCH_HOLD_MS);
      return;
    }
    clearTimeout(input.touchHoldTimer);
    input.touchHoldTimer = null;
    const g = input.touchGesture;
    if (g && !g.cancelled && !g.two && !g.down && input.touchPoints.size === 2 && nowMs() - g.at <= TOUCH_JOIN_MS) {
      const first = input.touchPoints.values().next().value;
      g.two = true;
      g.center = { clientX: (first.start.clientX + start.clientX) / 2, clientY: (first.start.clientY + start.clientY) / 2 };
      return;
    }
    release();
  }

  function touchMove(event) {
    const point = input.touchPoints.get(event.pointerId);
    if (!point) return;
    event.preventDefault();
    input.suppressTouchMouseUntil = nowMs() + TOUCH_MOUSE_GUARD_MS;
    point.clientX = event.clientX;
    point.clientY = event.clientY;
    const g = input.touchGesture;
    const moved = Math.hypot(point.clientX - point.start.clientX, point.clientY - point.start.clientY);
    if (gestureAllowed(g) && moved > TOUCH_SLOP) {
      if (g.two) {
        release();
        return;
      }
      beginTouchDrag();
    }
    if (g && g.down && !g.cancelled) queueMove(point);
  }

  function touchUp(event) {
    if (event.pointerType !== "touch" || !input.touchPoints.has(event.pointerId)) return;
    touchMove(event);
    input.touchPoints.delete(event.pointerId);
    if (input.touchPoints.size > 0) return;
    clearTimeout(input.touchHoldTimer);
    input.touchHoldTimer = null;
    const g = input.touchGesture;
    input.touchGesture = null;
    if (!gestureAllowed(g)) return;
    const lift = { clientX: event.clientX, clientY: event.clientY };
    if (g.two) {
      if (nowMs() - g.at <= TOUCH_TAP_MS && sendTouchButton(g.center, 2, true)) sendTouchButton(g.center, 2, false);
    } else if (g.down) {
      sendTouchButton(lift, 0, false);
    } else if (sendTouchButton(lift, 0, true)) {
      sendTouchButton(lift, 0, false);
    }
  }

  function touchCancel(event) {
    if (event.pointerType !== "touch" || !input.touchPoints.has(event.pointerId)) return;
    input.touchPoints.delete(event.pointerId);
    release();
    if (input.touchPoints.size === 0) input.touchGesture = null;
  }

  // ---- Keys and text ----

  function onKeyDown(event) {
    if (!controlling() || el.textDialog.open) return;
    if (event.ctrlKey && event.altKey && event.shiftKey && (event.code === "Escape" || event.key === "Escape")) {
      event.preventDefault();
      control.stop("user-stop");
      return;
    }
    if (doc.activeElement !== activePicture() || !allowedCode(event.code) || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    if (event.repeat) return;
    input.heldKeys.add(event.code);
    send(keyMessage(event.code, true));
  }

  function onKeyUp(event) {
    if (!input.heldKeys.has(event.code)) return;
    event.preventDefault();
    input.heldKeys.delete(event.code);
    send(keyMessage(event.code, false));
  }

  function openTextDialog() {
    release();
    el.textError.textContent = "";
    el.textDialog.showModal();
    el.textInput.focus();
  }

  function submitText(event) {
    if (event.submitter !== el.sendText) return;
    event.preventDefault();
    const text = el.textInput.value;
    const refusal = pastedTextRefusal(text);
    if (refusal) {
      el.textError.textContent = views.lt(refusal);
      return;
    }
    if (controlling() && text !== "") send(textMessage(text));
    el.textInput.value = "";
    el.textError.textContent = "";
    el.textDialog.close();
    activePicture().focus({ preventScroll: true });
  }

  hub.on("input-release", release);

  return {
    release, onWheel, onPointerDown, onPointerUp, onPointerMove, onLostCapture, onPointerCancel, touchUp, touchCancel,
    onKeyDown, onKeyUp, openTextDialog, submitText,
  };
}
