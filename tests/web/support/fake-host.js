"use strict";
// A scripted stand-in for the host's API routes and its "/ws" session, installed on a page with
// page.route and page.routeWebSocket. Tests script the replies and read what the page sent.

const BUILD = "fake-host build 1";
const HOST_INSTANCE = "a".repeat(64);
const SESSION_ID = "b".repeat(64);
// Generous: on a busy 2-core machine a browser round trip can take seconds.
const MAX_WAIT_MS = 20000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// What the page shows when its first session probe got no answer in time.
const CANNOT_REACH = ["无法连接服务端", "Could not reach the host"];

// Polls `probe` (sync or async) until it returns a truthy value.
async function until(probe, what, timeoutMs = MAX_WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(15);
  }
}

// The host writes JSON with members in ascending key order.
function sortedJson(value) {
  return JSON.stringify(value, (key, v) => {
    if (!v || typeof v !== "object" || Array.isArray(v)) return v;
    return Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]]));
  });
}

// The 16-byte capture-time comment right after the start-of-image marker.
function withTimeComment(jpeg, wallMs) {
  const comment = Buffer.alloc(16);
  comment.set([0xff, 0xfe, 0x00, 0x0e], 0);
  comment.write("QORT", 4, "ascii");
  comment.writeBigUInt64BE(BigInt(Math.max(0, Math.round(wallMs))), 8);
  return Buffer.concat([jpeg.subarray(0, 2), comment, jpeg.subarray(2)]);
}

// A real JPEG of one colour, encoded by the browser itself.
async function makeJpeg(browser, { width = 320, height = 180, color = "#3366cc" } = {}) {
  const page = await browser.newPage();
  try {
    const base64 = await page.evaluate(({ width, height, color }) => {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext("2d");
      g.fillStyle = color;
      g.fillRect(0, 0, width, height);
      return canvas.toDataURL("image/jpeg", 0.8).split(",")[1];
    }, { width, height, color });
    return Buffer.from(base64, "base64");
  } finally {
    await page.close();
  }
}

function desktopStatus(extra) {
  return {
    capture: true, control: false, displayHeight: 1080, displayWidth: 1920, encoder: null, format: "auto",
    input: true, media: "jpeg", mediaEpoch: null, mediaError: null, mediaPipeline: null, mediaTimings: null,
    message: "", ready: true, ...extra,
  };
}

class FakeConnection {
  constructor(host, route) {
    this.host = host;
    this.route = route;
    this.received = [];
    this.closed = null;
    route.onMessage((message) => this.onMessage(message));
    route.onClose((code, reason) => { this.closed = { by: "page", code, reason }; });
  }

  send(message) {
    if (this.closed) return;
    // The desktop reports control on once the host has granted it, and off after any switch-off.
    if (message.type === "control") this.host.control = message.enabled === true;
    this.route.send(sortedJson(message));
  }

  sendBinary(bytes) {
    if (!this.closed) this.route.send(Buffer.from(bytes));
  }

  // One HEVC fragment: its "video" header, then its bytes (their content is not looked at by
  // the fake media source). `header` overrides the members of a plain 320x180 packet.
  sendVideo(header, bytes = Buffer.alloc(64, 1)) {
    this.send({
      type: "video", bitrate: 2000000, codec: "hvc1.1.6.L93.B0", fps: 30, hardware: true, height: 180, width: 320,
      reset: false, generation: 1, ...header,
    });
    this.sendBinary(bytes);
  }

  async close(code, reason) {
    if (this.closed) return;
    this.closed = { by: "host", code, reason };
    await this.route.close(code === undefined ? {} : { code, reason });
  }

  messages(type) {
    return this.received.filter((m) => m.type === type);
  }

  // Resolves to the first message at index >= `from` that matches.
  waitFor(match, what, from = 0, timeoutMs) {
    const test = typeof match === "string" ? (m) => m.type === match : match;
    return until(() => this.received.slice(from).find(test), what || String(match), timeoutMs);
  }

  hello() {
    const h = this.host;
    this.send({
      type: "hello",
      capabilities: { controlProtocol: 2, generationEpoch: true, videoPrefetch: 3 },
      formats: h.formats,
      identity: { build: h.build, hostInstance: h.hostInstance, sessionId: h.sessionId },
      status: h.status(),
    });
  }

  onMessage(raw) {
    let message;
    try {
      message = JSON.parse(String(raw));
    } catch {
      message = { type: "<not json>", raw: String(raw) };
    }
    this.received.push(message);
    const h = this.host;
    switch (message.type) {
      case "ping":
        if (h.answerPings) {
          this.send({ type: "status", clientTime: message.clientTime ?? null, serverTime: Date.now(), status: h.status() });
        }
        break;
      case "stream":
        if (h.answerStreams) this.send({ type: "stream", format: message.format });
        break;
      case "frame":
        if (h.frameReply) setTimeout(() => h.frameReply(this, message), h.frameDelayMs);
        break;
      case "control":
        if (h.controlReply) {
          const reply = h.controlReply(message, this);
          if (reply) this.send(reply);
        }
        break;
      default:
        break;
    }
  }
}

class FakeHost {
  constructor(options = {}) {
    this.password = options.password || "correct horse battery";
    this.formats = options.formats || ["jpeg"];
    this.statusExtra = options.status || {};
    this.build = options.build === undefined ? BUILD : options.build;
    this.hostInstance = HOST_INSTANCE;
    this.sessionId = SESSION_ID;
    this.loggedIn = Boolean(options.loggedIn);
    this.busy = false;
    this.control = false;
    this.jpeg = options.jpeg || null;
    // One-shot replies, taken before the default behaviour: {status, body, headers, hold, abort}.
    this.sessionReplies = [];
    this.loginReplies = [];
    this.logoutReplies = [];
    this.requests = [];
    this.connections = [];
    this.pages = [];
    this.refuseSockets = false;
    this.answerPings = true;
    this.answerStreams = true;
    this.frameDelayMs = 40;
    this.frameReply = (conn) => {
      if (this.jpeg) conn.sendBinary(withTimeComment(this.jpeg, Date.now()));
      else conn.send({ type: "waiting", status: this.status() });
    };
    // Grants every control request, echoing requestId and generation.
    this.controlReply = (m) => ({ type: "control", enabled: m.enabled, currentGeneration: 0,
      ...(m.requestId === undefined ? {} : { requestId: m.requestId }),
      ...(m.generation === undefined ? {} : { generation: m.generation }) });
  }

  status(extra) {
    return desktopStatus({ control: this.control, ...this.statusExtra, ...extra });
  }

  identity() {
    return { build: this.build, hostInstance: this.hostInstance, sessionId: this.sessionId };
  }

  async attach(page) {
    this.pages.push(page);
    await page.route(/\/api\//, (route) => this.api(route));
    await page.routeWebSocket(/\/ws$/, (route) => {
      const conn = new FakeConnection(this, route);
      this.connections.push(conn);
      this.control = false;
      if (this.refuseSockets) conn.close();
      else conn.hello();
    });
  }

  async api(route) {
    const request = route.request();
    const path = new URL(request.url()).pathname;
    const entry = { method: request.method(), path, body: request.postData(), headers: request.headers(), at: Date.now() };
    this.requests.push(entry);
    const queue = { "/api/session": this.sessionReplies, "/api/login": this.loginReplies, "/api/logout": this.logoutReplies }[path];
    const scripted = queue && queue.shift();
    const reply = scripted || this.defaultReply(entry);
    Object.assign(entry, { scripted: Boolean(scripted), status: reply.status });
    if (reply.hold) await reply.hold;
    if (reply.abort) return route.abort(reply.abort);
    if (path === "/api/login" && reply.status === 200) this.loggedIn = true;
    const body = typeof reply.body === "string" ? reply.body : sortedJson(reply.body);
    return route.fulfill({ status: reply.status, headers: reply.headers || {}, contentType: "application/json", body });
  }

  defaultReply(entry) {
    const key = `${entry.method} ${entry.path}`;
    if (key === "GET /api/session") {
      if (!this.loggedIn) return { status: 401, body: { error: "请先登录" } };
      return { status: 200, body: { ...this.identity(), busy: this.busy, ok: true } };
    }
    if (key === "POST /api/login") {
      let password;
      try {
        password = JSON.parse(entry.body).password;
      } catch {
        return { status: 400, body: "Failed to parse the request body as JSON" };
      }
      if (password !== this.password) return { status: 401, body: { error: "访问密码不正确" } };
      return { status: 200, body: { ok: true } };
    }
    if (key === "POST /api/logout") {
      this.loggedIn = false;
      return { status: 200, body: { ok: true } };
    }
    return { status: 404, body: { error: "未找到" } };
  }

  requestsTo(path) {
    return this.requests.filter((r) => r.path === path);
  }

  last() {
    return this.connections[this.connections.length - 1];
  }

  async nextConnection(count = this.connections.length + 1) {
    try {
      for (let load = 1; ; load += 1) {
        const outcome = await until(async () => {
          if (this.connections.length >= count) return "open";
          return count === 1 && load < 3 && (await this.probeOutranThePage()) ? "stranded" : null;
        }, `WebSocket connection #${count}`);
        if (outcome === "open") break;
        process.stderr.write("The page's first session probe outlasted its 8 s on this busy machine: loading the page again\n");
        this.probeCheckedAt = 0;
        await this.pages[0].reload();
      }
    } catch (error) {
      // What the page asked for instead says where it stopped.
      const asked = this.requests.map((r) => `${r.method || ""} ${r.path}`.trim()).join(", ") || "nothing";
      error.message += `; the page asked this host for: ${asked}`;
      throw error;
    }
    return this.connections[count - 1];
  }

  // The page's first session probe gives up after 8 s and leaves the page on the sign-in view. A
  // busy machine can take longer than that to route a probe this host answered at once; no case
  // asks that of the page, so a page stranded so is loaded again (by nextConnection).
  async probeOutranThePage() {
    const probe = this.requests.findLast((r) => r.path === "/api/session");
    if (this.pages.length !== 1 || !probe || probe.scripted || probe.status !== 200) return false;
    if (Date.now() - (this.probeCheckedAt || 0) < 500) return false;
    this.probeCheckedAt = Date.now();
    return this.pages[0].evaluate((texts) => texts.includes(document.getElementById("loginError").textContent), CANNOT_REACH)
      .catch(() => false);
  }
}

module.exports = { FakeHost, FakeConnection, until, sleep, sortedJson, withTimeComment, makeJpeg, desktopStatus };
