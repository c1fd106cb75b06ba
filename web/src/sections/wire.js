// The application socket as the sections see it: sending (refused rather than queued behind a
// congested socket), whether it is open, and the connection generation that every asynchronous
// continuation checks. Only the connection opens, replaces and drops it.
const SEND_BUFFER_LIMIT = 32768;

export function createWire(env, { hub }) {
  const wire = {
    ws: null,
    // The page's connection generation: every asynchronous continuation checks it.
    epoch: 0,
    // From the socket's open until it is dropped.
    connected: false,
  };
  const journal = (...row) => hub.emit("journal", ...row);

  function socketOpen() {
    return Boolean(wire.ws) && wire.ws.readyState === WebSocket.OPEN;
  }

  function sendable() {
    return socketOpen() && wire.ws.bufferedAmount <= SEND_BUFFER_LIMIT;
  }

  // Sends one message as it is (control messages come numbered), or refuses with false.
  function send(message) {
    const isControl = message.type === "control";
    const reported = isControl || message.type === "release";
    if (!sendable()) {
      if (reported) {
        journal("control", "control-send-blocked", "warn", "控制/释放请求未提交：WebSocket 未打开或发送缓冲超过门槛",
          { enabled: isControl ? message.enabled : null, reason: message.type });
      }
      return false;
    }
    wire.ws.send(JSON.stringify(message));
    if (reported) {
      const title = message.type === "release" ? "释放输入请求已提交 WS（不是服务端确认）"
        : message.enabled ? "开启控制请求已提交 WS（等待服务端确认）" : "关闭控制请求已提交 WS（等待服务端确认）";
      journal("control", "control-request-sent", "info", title, {
        enabled: isControl ? message.enabled : null,
        reason: message.type,
        requestId: isControl && message.requestId !== undefined ? message.requestId : null,
        requestGeneration: isControl && message.generation !== undefined ? message.generation : null,
      });
    }
    return true;
  }

  // The connection's side: a new generation, the socket it opened, its open, and its end.
  function nextEpoch() {
    wire.epoch += 1;
    return wire.epoch;
  }

  function attach(socket) {
    wire.ws = socket;
  }

  function opened() {
    wire.connected = true;
  }

  // Forgets the socket (its handlers are cut first) and returns it for closing.
  function detach() {
    const old = wire.ws;
    if (old) old.onopen = old.onclose = old.onerror = old.onmessage = null;
    wire.ws = null;
    wire.connected = false;
    return old;
  }

  return {
    socketOpen, sendable, send, nextEpoch, attach, opened, detach,
    epoch: () => wire.epoch,
    socket: () => wire.ws,
    connected: () => wire.connected,
  };
}
