// Journal field builders: host and agent diagnostics reduced to whitelisted numbers.
import { finite } from "./numbers.js";

export const HOST_RESET_LABELS = new Map([
  ["encoder-start", "编码器新实例首个初始化包"],
  ["queue-packet-limit", "主机编码输出队列包数超限"],
  ["queue-byte-limit", "主机编码输出队列字节超限"],
  ["queue-both-limits", "主机队列包数/字节门槛均曾触发"],
  ["unreported", "主机未上报重置原因（旧版本）"],
]);

const START_REASONS = new Set(["unspecified", "stream-begin", "restart-no-output", "restart-capture-size", "restart-encoder-error", "probe"]);
const MAX_SAFE = Number.MAX_SAFE_INTEGER;

export function numericHostFields(source, mapping) {
  const out = {};
  if (!source || typeof source !== "object") return out;
  for (const [from, to] of mapping) {
    const v = source[from];
    if (finite(v) && v >= 0 && v <= MAX_SAFE) out[to] = v;
  }
  return out;
}

const RESET_NUMBERS = [
  ["version", "hostResetVersion"], ["encoderInstance", "hostEncoderInstance"], ["resetId", "hostResetId"],
  ["queuePacketsBefore", "hostQueuePackets"], ["queueBytesBefore", "hostQueueBytes"], ["queueOldestMs", "hostQueueOldestMs"],
  ["queuePacketLimit", "hostQueuePacketLimit"], ["queueByteLimit", "hostQueueByteLimit"],
  ["encodedSampleBytes", "hostEncodedSampleBytes"], ["droppedPackets", "hostDroppedPackets"],
  ["totalDroppedPackets", "hostTotalDroppedPackets"], ["overflowCount", "hostOverflowCount"],
  ["coalescedOverflows", "hostCoalescedOverflows"], ["skippedUntilKeyframe", "hostSkippedSamples"],
  ["resyncWaitMs", "hostResyncWaitMs"], ["triggerOutputSeq", "hostTriggerSeq"], ["outputSeq", "hostOutputSeq"],
  ["packetSequence", "hostPacketSequence"], ["mediaEpoch", "hostMediaEpoch"], ["inFlight", "hostInFlight"],
  ["dequeueGapMs", "hostDequeueGapMs"], ["sourceMs", "hostSourceMs"], ["nv12Ms", "hostNv12Ms"], ["encodeMs", "hostEncodeMs"],
];

export function hostResetFields(header) {
  const h = header && typeof header === "object" ? header : {};
  const out = Object.assign({ hostResetReason: "unreported", hostResetGeneration: h.generation },
    numericHostFields(h, [["width", "hostWidth"], ["height", "hostHeight"], ["fps", "hostFps"], ["bitrate", "hostBitrate"]]));
  const d = h.diagnostics;
  if (d && typeof d === "object" && d.version === 1) {
    if (HOST_RESET_LABELS.has(d.resetReason) && d.resetReason !== "unreported") out.hostResetReason = d.resetReason;
    if (START_REASONS.has(d.encoderStartReason)) out.hostStartReason = d.encoderStartReason;
    Object.assign(out, numericHostFields(d, RESET_NUMBERS));
  }
  return out;
}

export function hostDeliveryFields(d) {
  return numericHostFields(d, [["requestGapMs", "hostRequestGapMs"], ["backendMs", "hostBackendMs"],
    ["lastSendMs", "hostLastSendMs"], ["packetBytes", "hostPacketBytes"], ["packetsDelivered", "hostPacketsDelivered"],
    ["emptyPolls", "hostEmptyPolls"]]);
}

export function agentStatusFields(d) {
  return numericHostFields(d, [["nativeBuffered", "agentBufferedNow"], ["queueBytes", "agentQueueBytesNow"],
    ["queueLength", "agentQueueLengthNow"], ["queueOldestMs", "agentQueueOldestNowMs"]]);
}

export function agentHeaderFields(d) {
  const tracked = Boolean(d && typeof d === "object" && d.requestTracked === true);
  return Object.assign({ agentRequestTracked: tracked }, numericHostFields(d, [
    ["requestToHeaderMs", "agentRequestToHeaderMs"], ["nativeBufferedAtRequest", "agentBufferedAtRequest"],
    ["queueBytesAtRequest", "agentQueueAtRequest"], ["queueOldestAtRequestMs", "agentOldestAtRequestMs"],
    ["nativeBufferedAtHeader", "agentBufferedAtHeader"], ["queueBytesAtHeader", "agentQueueAtHeader"],
    ["queueOldestAtHeaderMs", "agentOldestAtHeaderMs"]]));
}

const TIMING_FIELDS = [
  ["queuedPackets", "hostQueuedNow"], ["queuedBytes", "hostQueuedBytesNow"], ["oldestQueueMs", "hostOldestNowMs"],
  ["queueMs", "hostQueuePopMs"], ["dequeueGapMs", "hostPopGapMs"], ["encoderInstance", "hostEncoderInstanceNow"],
  ["lastResetId", "hostLastResetIdNow"], ["resetsEmitted", "hostResetsEmitted"], ["overflowCount", "hostOverflowsTotal"],
  ["capturePauseCount", "hostCapturePauseCount"], ["capturePausedMs", "hostCapturePausedMs"],
  ["captureSkippedSlots", "hostCaptureSkippedSlots"], ["encoderInFlight", "hostEncoderInFlight"],
  ["flowPacketBudget", "hostFlowPacketBudget"], ["lastOutputAgeMs", "hostLastOutputAgeMs"],
];

// The journal's view of a host status: its media timings and the kind of encoder it names.
export function statusFields(status) {
  const s = status && typeof status === "object" ? status : {};
  const timings = s.mediaTimings && typeof s.mediaTimings === "object" ? s.mediaTimings : {};
  const out = numericHostFields(timings, TIMING_FIELDS);
  const encoder = typeof s.encoder === "string" ? s.encoder.toLowerCase() : "";
  let backend = "unreported";
  if (encoder && !encoder.includes("未运行") && !encoder.includes("not running")) {
    if (encoder.includes("nvidia")) backend = "nvidia";
    else if (encoder.includes("intel")) backend = "intel";
    else if (encoder.includes("amd")) backend = "amd";
  }
  out.hostEncoderBackend = backend;
  out.hostCaptureBackpressured = timings.captureBackpressured === true;
  out.hostLastResetReasonNow = HOST_RESET_LABELS.has(timings.lastResetReason) ? timings.lastResetReason : null;
  out.hostWaitingKeyframe = typeof timings.waitingForKeyframe === "boolean" ? timings.waitingForKeyframe : null;
  out.hostStartReasonNow = START_REASONS.has(timings.encoderStartReason) ? timings.encoderStartReason : null;
  out.statusMediaEpoch = finite(s.mediaEpoch) ? s.mediaEpoch : null;
  return out;
}

// The host and agent figures of the last reset header and status, kept for the journal to lay
// under every row. Its own state, so that the video and the connection, which note them, are
// made before the journal that reads everybody.
export function createHostFigures() {
  const figures = { reset: {}, delivery: {}, agent: {} };

  // The host figures of a status message, kept until the next one names them again.
  function noteStatus(status) {
    if (status.mediaDelivery && typeof status.mediaDelivery === "object") {
      Object.assign(figures.delivery, hostDeliveryFields(status.mediaDelivery));
    }
    if (status.agentDiagnostics && typeof status.agentDiagnostics === "object") {
      Object.assign(figures.agent, agentStatusFields(status.agentDiagnostics));
    }
  }

  // A reset header replaces every host figure; returns the reset reason it reports.
  function noteReset(header) {
    figures.reset = hostResetFields(header);
    figures.delivery = hostDeliveryFields(header.deliveryDiagnostics);
    figures.agent = agentHeaderFields(header.agentDiagnostics);
    return figures.reset.hostResetReason;
  }

  return Object.freeze({
    noteStatus, noteReset,
    hostEpoch: () => figures.reset.hostMediaEpoch,
    // One flat record of them all, laid under a row.
    fields: () => ({ ...figures.reset, ...figures.delivery, ...figures.agent }),
  });
}
