"use strict";
// Serves the seven client files the way the host does: fixed content types, the six security
// headers on every response, and the one-line flag script inserted after the first "<head>" of
// the index page, admitted by the policy through its sha256 hash.
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

// The files as the host serves them: app.js is a build output, gathered with the others in the
// build tree's web/served folder. CORVALA_TEST_WEB_DIR names that folder for another build tree
// (CTest sets it), or serves another copy of the files for trying the tests against a change.
const WEB_DIR = process.env.CORVALA_TEST_WEB_DIR || path.join(__dirname, "..", "..", "..", "build", "web", "served");
const FLAG_SCRIPT_BODY = "window.__CORVALA_NO_JPEG_FALLBACK__=true;";
const NO_JPEG_FALLBACK_SCRIPT = `<head>\n  <script>${FLAG_SCRIPT_BODY}</script>`;
const FLAG_SCRIPT_HASH = crypto.createHash("sha256").update(FLAG_SCRIPT_BODY).digest("base64");
const CONTENT_SECURITY_POLICY =
  `default-src 'none'; script-src 'self' 'sha256-${FLAG_SCRIPT_HASH}'; style-src 'self'; ` +
  "img-src 'self' blob:; media-src 'self' blob:; connect-src 'self'; font-src 'self'; " +
  "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
const SECURITY_HEADERS = {
  "cache-control": "no-store",
  "x-content-type-options": "nosniff",
  "x-frame-options": "DENY",
  "referrer-policy": "no-referrer",
  "permissions-policy": "camera=(), microphone=(), geolocation=()",
  "content-security-policy": CONTENT_SECURITY_POLICY,
};
const JS = "text/javascript; charset=utf-8";
const CSS = "text/css; charset=utf-8";
const ROUTES = {
  "/": ["index.html", "text/html; charset=utf-8"],
  "/app.js": ["app.js", JS],
  "/style.css": ["style.css", CSS],
  "/media-metrics.js": ["media-metrics.js", JS],
  "/rtc-metrics.js": ["rtc-metrics.js", JS],
  "/diagnostic-log.js": ["diagnostic-log.js", JS],
  "/diagnostic-log.css": ["diagnostic-log.css", CSS],
};

function indexPage(flagScript) {
  const page = fs.readFileSync(path.join(WEB_DIR, "index.html"));
  const at = page.indexOf("<head>");
  if (at < 0 || !flagScript) return page;
  return Buffer.concat([page.subarray(0, at), Buffer.from(NO_JPEG_FALLBACK_SCRIPT), page.subarray(at + 6)]);
}

function respond(res, status, contentType, body) {
  res.writeHead(status, { ...SECURITY_HEADERS, "content-type": contentType, "content-length": body.length });
  res.end(body);
}

function handle(req, res, flagScript) {
  const url = new URL(req.url, "http://host.invalid");
  const route = req.method === "GET" ? ROUTES[url.pathname] : undefined;
  if (!route) {
    respond(res, 404, "application/json", Buffer.from(JSON.stringify({ error: "未找到" })));
    return;
  }
  const [file, contentType] = route;
  const body = file === "index.html" ? indexPage(flagScript) : fs.readFileSync(path.join(WEB_DIR, file));
  respond(res, 200, contentType, body);
}

// Starts the server on a free loopback port; resolves to {origin, close()}. Without the flag
// script (flagScript false) the page runs with the HEVC-to-JPEG fallback on, as a page that no
// host altered would.
function startWebServer({ flagScript = true } = {}) {
  const server = http.createServer((req, res) => handle(req, res, flagScript));
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(() => done()); }),
      });
    });
  });
}

module.exports = { startWebServer, NO_JPEG_FALLBACK_SCRIPT, FLAG_SCRIPT_BODY, SECURITY_HEADERS, CONTENT_SECURITY_POLICY };
