// What goes over the socket and how the page judges replies: query parameters, message
// builders, control request numbering, identity and recovery rules, stream format choice.
import { finite } from "./numbers.js";
import { TX } from "./texts.js";

// The build this page reports to the host and the journal.
export const CLIENT_BUILD = "corvala-diagnostic-log-v11";
// How long a transport recovery intent lives, here and in an embedding window across a reload.
export const RECOVERY_MS = 15000;
const U32_MAX = 4294967295;

// Close codes after which a dropped transport must not bring control back by itself.
const NO_RECOVERY_CLOSE_CODES = new Set([1002, 1003, 1008, 1009]);

// The page parameters that count; anything else means the default.
export function readQuery(search) {
  const params = new URLSearchParams(search || "");
  const format = params.get("format");
  return {
    lang: params.get("lang") === "en" ? "en" : "zh",
    format: format === "auto" || format === "jpeg" ? format : null,
    latencyStable: params.get("latency") === "stable",
    noJpegFallback: params.get("noJpegFallback") === "1",
    diagnostics: params.get("diagnostics") === "1",
  };
}

// Capture time (Unix ms) from the comment segment right after the start-of-image marker,
// or null when the image does not carry one in exactly that layout.
export function readFrameTimeComment(bytes) {
  const head = [0xff, 0xfe, 0x00, 0x0e, 0x51, 0x4f, 0x52, 0x54];
  if (!bytes || bytes.length < 18) return null;
  for (let i = 0; i < head.length; i += 1) {
    if (bytes[2 + i] !== head[i]) return null;
  }
  let value = 0;
  for (let i = 10; i < 18; i += 1) value = value * 256 + bytes[i];
  return value;
}

export function prefetchWindow(format, selectValue, hostPrefetchLimit) {
  return format === "hevc-fmp4" && selectValue === "3" ? hostPrefetchLimit : 1;
}

// Control request ids are unsigned 32-bit, never 0, and wrap to 1.
export function nextRequestId(seq) {
  return seq >= U32_MAX ? 1 : seq + 1;
}

export function identityMatches(a, b) {
  if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
  if (typeof a.hostInstance !== "string" || a.hostInstance === "") return false;
  if (typeof a.sessionId !== "string" || a.sessionId === "") return false;
  return a.hostInstance === b.hostInstance && a.sessionId === b.sessionId;
}

export function copyIdentity(identity) {
  return identity ? { hostInstance: identity.hostInstance, sessionId: identity.sessionId, build: identity.build } : null;
}

export function isRecoverableReply(msg) {
  return Boolean(msg) && msg.enabled === false && msg.recoverable === true &&
    (msg.errorCode === "video-not-ready" || msg.errorCode === "video-generation-stale");
}

// Whether a closed socket may leave a transport recovery intent behind.
export function closeKeepsRecovery(code, byWatchdog) {
  if (byWatchdog) return false;
  if (!finite(code) || code === 0) return true;
  return !NO_RECOVERY_CLOSE_CODES.has(code) && code < 4000;
}

// The stream format to request and the notice to show. The notice is only given when the host
// offered HEVC: a host that serves JPEG only leaves nothing to explain.
export function chooseStreamFormat(selectValue, formats, hevcSupported) {
  const preferHevc = selectValue !== "jpeg";
  const offered = Array.isArray(formats) && formats.includes("hevc-fmp4");
  const format = preferHevc && offered && hevcSupported ? "hevc-fmp4" : "jpeg";
  const notice = preferHevc && offered && !hevcSupported ? TX.noHevc : "";
  return { format, notice };
}

function extendReason(reason, suffix) {
  return Array.isArray(reason) ? [reason[0] + suffix[0], reason[1] + suffix[1]] : reason;
}

// What leaving HEVC does: with the JPEG fallback on, switch and say why; with it off, stay
// blank with the reason. Either way control stops under a reason of its own, so the journal
// and the control button tell it apart from a user's stop.
export function fallbackPlan(reason, fallbackDisabled) {
  if (!fallbackDisabled) {
    return { toJpeg: true, stopReason: "media-fallback", notice: extendReason(reason, TX.fallbackSuffix),
      level: "info", blankReason: "format-fallback" };
  }
  return { toJpeg: false, stopReason: "media-fallback", notice: extendReason(reason, TX.fallbackDisabledSuffix),
    level: "error", blankReason: "fmp4-fallback-disabled" };
}

function countableBytes(n) {
  return Number.isSafeInteger(n) && n >= 0;
}

// A transport statistics record from an embedding page, or null when it is malformed.
export function validTransportStats(stats) {
  if (!stats || typeof stats !== "object") return null;
  if (!["unknown", "p2p", "relay"].includes(stats.path)) return null;
  if (!countableBytes(stats.upBytes) || !countableBytes(stats.downBytes) || !countableBytes(stats.totalBytes)) return null;
  return stats;
}

// Message builders: the exact members the host accepts for each type.
export function pointerMessage(pos) {
  return { type: "pointer", x: pos.x, y: pos.y };
}

export function buttonMessage(pos, button, down, clicks) {
  return { type: "button", x: pos.x, y: pos.y, button, down, clicks };
}

export function scrollMessage(dx, dy) {
  return { type: "scroll", dx, dy };
}

export function keyMessage(code, down) {
  return { type: "key", code, down, repeat: false };
}

export function textMessage(text) {
  return { type: "text", text };
}

// Numbers a control message under control protocol 2; the generation is named only while an
// HEVC generation is current.
export function numberControlMessage(message, seq, format, generation) {
  const id = nextRequestId(seq);
  const numbered = { type: "control", enabled: message.enabled, requestId: id };
  if (format === "hevc-fmp4" && generation > 0) numbered.generation = generation;
  return { message: numbered, seq: id };
}
