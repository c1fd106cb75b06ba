"use strict";
// The real console host on a private Xvfb display, for the browser tests and the measurement
// script: finding the built program, starting Xvfb and small X clients, reading the banner.
const { execFile, execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const REPO = path.join(__dirname, "..", "..", "..");

// The built console host: CORVALA_HOST_BIN (set by CTest), else the newest build*/ copy.
function findHostBinary() {
  const fromEnv = process.env.CORVALA_HOST_BIN;
  if (fromEnv && fs.existsSync(fromEnv)) return fromEnv;
  const candidates = fs.readdirSync(REPO)
    .filter((d) => d.startsWith("build"))
    .map((d) => path.join(REPO, d, "apps", "pebbleton-windows", "pebbleton-windows"))
    .filter((p) => fs.existsSync(p))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  return candidates[0] || null;
}

// Children still running when this process exits are killed, so a failed run leaves nothing behind.
const live = new Set();
process.on("exit", () => {
  for (const proc of live) proc.kill("SIGKILL");
});

// Collects a child's output and resolves waits on it.
class Child {
  constructor(name, proc) {
    this.name = name;
    this.proc = proc;
    live.add(proc);
    this.stdout = "";
    this.stderr = "";
    this.exited = null;
    proc.stdout?.on("data", (d) => { this.stdout += d; });
    proc.stderr?.on("data", (d) => { this.stderr += d; });
    proc.on("exit", (code, signal) => {
      this.exited = { code, signal };
      live.delete(proc);
    });
  }

  async waitOutput(pattern, timeoutMs = 15000, stream = "stdout") {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const match = this[stream].match(pattern);
      if (match) return match;
      if (this.exited) throw new Error(`${this.name} exited (${JSON.stringify(this.exited)}): ${this.stderr.slice(-2000)}`);
      if (Date.now() > deadline) throw new Error(`${this.name}: no ${pattern} within ${timeoutMs} ms; ${this.stderr.slice(-2000)}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  async stop() {
    if (this.exited) return;
    const gone = new Promise((r) => this.proc.once("exit", r));
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
    await gone;
    clearTimeout(timer);
  }
}

// A private Xvfb; resolves to {display, child}. -displayfd picks a free display number.
async function startXvfb({ width = 1920, height = 1080 } = {}) {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-br"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  const child = new Child("Xvfb", proc);
  const display = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    proc.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}: ${child.stderr}`)));
  });
  return { display, child };
}

// Resolves once a viewable window of X class `className` is on `display` (xdotool waits for it).
function waitForWindow(display, className, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    execFile("xdotool", ["search", "--sync", "--onlyvisible", "--class", className],
      { env: { ...process.env, DISPLAY: display }, timeout: timeoutMs },
      (error) => (error ? reject(new Error(`no ${className} window on ${display}: ${error.message}`)) : resolve()));
  });
}

function startX(display, command, args) {
  const proc = spawn(command, args, { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "pipe"] });
  return new Child(command, proc);
}

// The console host on `display`; resolves to {origin, child} once the banner names the address.
// `env` adds variables to the host's environment.
async function startHost(binary, display, { password, fps, env } = {}) {
  const args = ["--port", "0", "--password", password];
  if (fps) args.push("--fps", String(fps));
  const proc = spawn(binary, args, { env: { ...process.env, ...env, DISPLAY: display }, stdio: ["ignore", "pipe", "pipe"] });
  const child = new Child("pebbleton-windows", proc);
  const match = await child.waitOutput(/Browser: (http:\/\/127\.0\.0\.1:\d+)/);
  return { origin: match[1], child };
}

// Whether the host answers "/ws" as a WebSocket endpoint: a refused upgrade without a session
// is a 401 or 403; a 404 means the endpoint is not there yet.
function webSocketEndpointExists(origin) {
  const url = new URL("/ws", origin);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, path: "/ws", method: "GET",
      headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", Origin: origin },
    });
    req.on("upgrade", (res, socket) => { socket.destroy(); resolve(true); });
    req.on("response", (res) => { res.resume(); resolve(res.statusCode !== 404); });
    req.on("error", reject);
    req.end();
  });
}

// Why the real-host suites cannot run here (a missing tool or an unbuilt host), or null.
function realHostMissing() {
  for (const tool of ["Xvfb", "xev", "xterm", "xdotool"]) {
    try {
      execFileSync("which", [tool], { stdio: "ignore" });
    } catch {
      return `${tool} is not installed (scripts/setup)`;
    }
  }
  if (!findHostBinary()) return "the console host is not built (no build*/apps/pebbleton-windows/pebbleton-windows)";
  return null;
}

module.exports = { findHostBinary, realHostMissing, startXvfb, startX, waitForWindow, startHost, webSocketEndpointExists, Child };
