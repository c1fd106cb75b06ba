// Shaping of pointer, wheel, key and text input before it is sent, and the limits the host holds it to.
import { finite, clamp } from "./numbers.js";
import { TX } from "./texts.js";

export const POSITION_STEPS = 2047;
export const SCROLL_STEP_LIMIT = 120;
const SCROLL_QUEUE_LIMIT = 960;
const TEXT_MAX_CHARS = 2000;
const TEXT_MAX_BYTES = 6000;
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
// Control characters no key types: all but backspace, tab, line feed and carriage return.
const UNTYPABLE = /[\u0001-\u0007\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

// The physical keys the host accepts; anything else stays with the browser.
export const ALLOWED_CODES = new Set([
  ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((c) => "Key" + c),
  ..."0123456789".split("").map((d) => "Digit" + d),
  ...Array.from({ length: 12 }, (_, i) => "F" + (i + 1)),
  "Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft", "BracketRight",
  "Backslash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash",
  "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown", "Delete",
  "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
]);

// Position relative to the picture's box, each axis clamped to 0..1.
export function normalized(point, rect) {
  const x = rect && rect.width > 0 ? (point.clientX - rect.left) / rect.width : 0;
  const y = rect && rect.height > 0 ? (point.clientY - rect.top) / rect.height : 0;
  return { x: clamp(finite(x) ? x : 0, 0, 1), y: clamp(finite(y) ? y : 0, 0, 1) };
}

export function compactMove(pos) {
  return { x: Math.round(pos.x * POSITION_STEPS) / POSITION_STEPS, y: Math.round(pos.y * POSITION_STEPS) / POSITION_STEPS };
}

// Least time between two pointer (or two wheel) messages: at most 20 per second, fewer when
// the stream or the measured rendering is slower, never fewer than one per second.
export function inputInterval(format, headerFps, renderedFps) {
  const nominal = format === "hevc-fmp4" ? (finite(headerFps) && headerFps > 0 ? headerFps : 30) : 20;
  const rendered = finite(renderedFps) && renderedFps > 0 ? Math.ceil(renderedFps) : nominal;
  return 1000 / Math.max(1, Math.min(20, nominal, rendered));
}

export function clickCount(detail) {
  return Number.isInteger(detail) && detail > 0 ? Math.min(3, detail) : 1;
}

// One wheel delta added to an accumulated axis: lines count 16, pages 120, pixels 1.
export function accumulateScroll(accumulated, delta, deltaMode) {
  if (!finite(delta)) return accumulated;
  const factor = deltaMode === 1 ? 16 : deltaMode === 2 ? 120 : 1;
  const step = clamp(delta * factor, -SCROLL_STEP_LIMIT, SCROLL_STEP_LIMIT);
  return clamp(accumulated + step, -SCROLL_QUEUE_LIMIT, SCROLL_QUEUE_LIMIT);
}

export function allowedCode(code) {
  return ALLOWED_CODES.has(code);
}

function utf8Length(text) {
  let bytes = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  return bytes;
}

// The host ends the whole session on text beyond its limits, so the dialog refuses it first:
// more than 2000 code points, more than 6000 UTF-8 bytes, a NUL character or a lone surrogate
// (not valid JSON text for the host). A control character no key types would be refused by the
// host too; the dialog says so. What passes stays below the host's 8192 bytes per message: of the
// characters let through JSON escapes only ASCII ones, in 2 bytes each, so 2000 characters within
// 6000 bytes make a message of 6691 bytes at most. The refusal's text, or null.
export function pastedTextRefusal(text) {
  if (typeof text !== "string") return TX.textTooLong;
  if (text.includes("\u0000") || LONE_SURROGATE.test(text)) return TX.textTooLong;
  if (Array.from(text).length > TEXT_MAX_CHARS || utf8Length(text) > TEXT_MAX_BYTES) return TX.textTooLong;
  if (UNTYPABLE.test(text)) return TX.textControlCharacter;
  return null;
}
