// The console host as a process: started on a private Xvfb with --port 0, used
// over HTTP the way a browser does, stopped with SIGINT.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const BINARY = process.env.CORVALA_HOST_BINARY;
const WEB_DIR = process.env.CORVALA_WEB_DIR;
// Drain 2 s + browser grace 2 s + release, with room for a busy 2-core machine: a stop that waits on
// something unbounded still runs past it.
const STOP_LIMIT_MS = 30000;

let xvfb;
let display;
let host;
let port;
let password;
let exitCode;

function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x720x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ child, display: `:${text.trim()}` });
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

function hostEnvironment(extra = {}) {
  const env = { ...process.env, DISPLAY: display, ...extra };
  for (const name of Object.keys(env)) {
    if (name.startsWith('PEBBLETON_') && !(name in extra)) delete env[name];
  }
  return env;
}

// Runs the host until it ends; resolves with its exit code and output.
function runToEnd(args, env) {
  return new Promise((resolve) => {
    const child = spawn(BINARY, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}

function request(method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: target, headers: { host: `127.0.0.1:${port}`, ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const origin = () => `http://127.0.0.1:${port}`;

function login(pass, headers = {}) {
  return request('POST', '/api/login', {
    headers: { 'content-type': 'application/json', origin: origin(), ...headers },
    body: JSON.stringify({ password: pass }),
  });
}

function assertGuarded(response) {
  assert.equal(response.headers['cache-control'], 'no-store');
  assert.equal(response.headers['x-content-type-options'], 'nosniff');
  assert.equal(response.headers['x-frame-options'], 'DENY');
  assert.equal(response.headers['referrer-policy'], 'no-referrer');
  assert.equal(response.headers['permissions-policy'], 'camera=(), microphone=(), geolocation=()');
  assert.match(response.headers['content-security-policy'], /^default-src 'none'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; /);
}

function assertJsonError(response, status, text) {
  assert.equal(response.status, status);
  assert.equal(response.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(response.body.toString('utf8')), { error: text });
  assertGuarded(response);
}

before(async () => {
  ({ child: xvfb, display } = await startXvfb());
  host = spawn(BINARY, ['--port', '0'], { env: hostEnvironment(), stdio: ['ignore', 'pipe', 'pipe'] });
  host.exited = new Promise((resolve) => host.on('exit', (code) => resolve(code)));
  host.stderrText = '';
  host.stderr.on('data', (chunk) => (host.stderrText += chunk));
  const banner = await new Promise((resolve, reject) => {
    let text = '';
    host.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.split('\n').length > 6) resolve(text);
    });
    host.on('exit', (code) => reject(new Error(`host ended early with ${code}: ${host.stderrText}`)));
  });
  const lines = banner.split('\n');
  assert.equal(lines[0], 'Corvala Windows host started.');
  port = Number(/^Browser: http:\/\/127\.0\.0\.1:(\d+)$/.exec(lines[1])[1]);
  password = /^Access password: ([0-9a-f]{24})$/.exec(lines[2])[1];
  assert.equal(lines[3], 'LAN binding: loopback only');
  assert.equal(lines[4], 'Capture: WGC + CPU BGRA→NV12 (10 fps); JPEG fallback <=20 fps, 1920px, quality 75');
  assert.equal(lines[5], 'Press Ctrl+C to stop the process.');
  assert.ok(port > 0);
});

after(() => {
  if (host && host.exitCode === null) host.kill('SIGKILL');
  if (xvfb) xvfb.kill('SIGTERM');
});

test('serves the page and its six files byte for byte', async () => {
  const files = [
    ['/app.js', 'app.js', 'text/javascript; charset=utf-8'],
    ['/style.css', 'style.css', 'text/css; charset=utf-8'],
    ['/media-metrics.js', 'media-metrics.js', 'text/javascript; charset=utf-8'],
    ['/rtc-metrics.js', 'rtc-metrics.js', 'text/javascript; charset=utf-8'],
    ['/diagnostic-log.js', 'diagnostic-log.js', 'text/javascript; charset=utf-8'],
    ['/diagnostic-log.css', 'diagnostic-log.css', 'text/css; charset=utf-8'],
  ];
  for (const [route, file, type] of files) {
    const response = await request('GET', route);
    assert.equal(response.status, 200, route);
    assert.equal(response.headers['content-type'], type, route);
    assert.ok(response.body.equals(readFileSync(path.join(WEB_DIR, file))), `${route} differs from web/${file}`);
    assertGuarded(response);
  }
  const page = readFileSync(path.join(WEB_DIR, 'index.html'));
  const head = page.indexOf('<head>');
  const script = Buffer.from('<head>\n  <script>window.__CORVALA_NO_JPEG_FALLBACK__=true;</script>');
  const expected = head < 0 ? page : Buffer.concat([page.subarray(0, head), script, page.subarray(head + 6)]);
  const index = await request('GET', '/');
  assert.equal(index.headers['content-type'], 'text/html; charset=utf-8');
  assert.ok(index.body.equals(expected), 'index page with the flag script');
  assertGuarded(index);
});

test('logs in, probes the session and logs out', async () => {
  assertJsonError(await login('not the password'), 401, '访问密码不正确');
  const ok = await login(password);
  assert.equal(ok.status, 200);
  assert.equal(ok.body.toString(), '{"ok":true}');
  const setCookie = ok.headers['set-cookie'][0];
  assert.match(setCookie, /^pebbleton_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=\/; Max-Age=28800$/);
  const cookie = setCookie.split(';')[0];

  const first = await request('GET', '/api/session', { headers: { cookie } });
  const second = await request('GET', '/api/session', { headers: { cookie } });
  assert.equal(first.status, 200);
  const identity = JSON.parse(first.body.toString());
  assert.deepEqual(Object.keys(identity), ['build', 'busy', 'hostInstance', 'ok', 'sessionId']);
  assert.equal(identity.ok, true);
  assert.equal(identity.busy, false);
  assert.match(identity.hostInstance, /^[0-9a-f]{64}$/);
  assert.match(identity.sessionId, /^[0-9a-f]{64}$/);
  assert.equal(first.body.toString(), second.body.toString(), 'the same sessionId for one login');

  const out = await request('POST', '/api/logout', { headers: { cookie, origin: origin() } });
  assert.equal(out.status, 200);
  assert.equal(out.headers['set-cookie'][0], 'pebbleton_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0');
  assertJsonError(await request('GET', '/api/session', { headers: { cookie } }), 401, '请先登录');
});

test('refuses what a browser on another site or address would send', async () => {
  assertJsonError(await request('GET', '/', { headers: { 'sec-fetch-site': 'cross-site' } }), 403, '拒绝跨站请求');
  assertJsonError(await request('GET', '/', { headers: { host: `attacker.example:${port}` } }), 403,
    '仅允许使用 App 中显示的本机或内网地址');
  assertJsonError(await login(password, { origin: 'http://attacker.example' }), 403, '来源不匹配，请从当前地址登录');
  assertJsonError(await request('GET', '/nothing'), 404, '未找到');
  const wrongMethod = await request('POST', '/');
  assert.equal(wrongMethod.status, 405);
  assert.equal(wrongMethod.headers.allow, 'GET,HEAD');
  const notJson = await request('POST', '/api/login', { headers: { origin: origin() }, body: '{"password":"x"}' });
  assert.equal(notJson.status, 415);
  assert.equal(notJson.body.toString(), 'Expected request with `Content-Type: application/json`');
  const plainWs = await request('GET', '/ws', { headers: { origin: origin() } });
  assert.equal(plainWs.status, 400);
  assert.equal(plainWs.body.toString(), "Connection header did not include 'upgrade'");
  assertGuarded(plainWs);
});

test('stops on SIGINT with exit code 0', async () => {
  const started = Date.now();
  host.kill('SIGINT');
  const code = await host.exited;
  exitCode = code;
  assert.equal(code, 0, host.stderrText);
  assert.ok(Date.now() - started < STOP_LIMIT_MS, 'stopped within the stop limits');
  assert.equal(host.stderrText, '');
});

test('a bad option ends with its error line and code 1', async () => {
  const result = await runToEnd(['--port', '65536', '--jpeg-quality', '300'], hostEnvironment());
  assert.equal(result.code, 1);
  assert.equal(result.stdout, '');
  assert.equal(result.stderr, 'Error: "端口无效"\n');
  const help = await runToEnd(['--port', 'x', '--help'], hostEnvironment());
  assert.equal(help.code, 0);
  assert.match(help.stdout, /^Corvala Windows host\n\nUsage:\n/);
});
