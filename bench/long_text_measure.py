#!/usr/bin/env python3
"""Measures what a long text does to the console host on a private Xvfb.

Starts Xvfb, xev as an ordinary X client filling the screen, and the real
pebbleton-windows; logs in over "/ws", takes control and sends one text of 2000
characters, as many as the page allows: ASCII with 74 distinct characters, or
Chinese with 700 distinct ones. While it types, one frame request stays
outstanding (the host paces the answers to its frame rate) and a pointer move
is sent now and then. Reports the time to the last key, the frames answered per
second meanwhile and the longest wait for one, the keymap notices the client
got (each remapping round of the injector shows as a burst of them), the time
from each pointer move to its injection, and, with a second host, the time from Ctrl+C in the middle of
the text to the host's exit (and how many keys still came after it). A
measurement, not a test: it never fails on a figure.

    bench/long_text_measure.py [--host build/apps/pebbleton-windows/pebbleton-windows]
                               [--fps 10] [--kinds ascii chinese] [--interrupt-after 2]
"""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import tempfile
import urllib.parse
import urllib.request
import select
import signal
import statistics
import struct
import subprocess
import threading
import time

from ws_jpeg_measure import WebSocket, login, start_host, start_xvfb

ASCII_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-+=()"
TEXT_LENGTH = 2000


def long_text(kind):
    if kind == "ascii":
        alphabet = ASCII_ALPHABET
    else:
        alphabet = "".join(chr(0x4E00 + i * 13) for i in range(700))
    return "".join(alphabet[(i * 3) % len(alphabet)] for i in range(TEXT_LENGTH))


class Socket(WebSocket):
    """The page's texts go out as UTF-8, not as \\u escapes (8192 bytes at most)."""

    def send(self, message):
        payload = json.dumps(message, ensure_ascii=False).encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        else:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.send_lock:
            self.sock.sendall(head + mask + masked)


class Watch(threading.Thread):
    """What the client has seen: instants of key releases (one per character),
    of keymap notices, and of pointer motions with their root positions."""

    def __init__(self):
        super().__init__(daemon=True)
        self.lock = threading.Lock()
        self.key_releases, self.mapping_notices, self.motions = [], [], []

    def keys(self):
        with self.lock:
            return list(self.key_releases)

    def notices_between(self, start, end):
        with self.lock:
            return sum(1 for at in self.mapping_notices if start <= at <= end)

    def motion_after(self, since, x, y):
        with self.lock:
            for at, mx, my in self.motions:
                if at >= since and abs(mx - x) <= 2 and abs(my - y) <= 2:
                    return at
        return None


class XevWatch(Watch):
    """xev on a window over the whole screen: the instants of key releases and pointer motions."""

    def __init__(self, env):
        super().__init__()
        self.xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-geometry", "1920x1080+0+0", "-event", "keyboard",
                                     "-event", "mouse"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def run(self):
        pending, kind = b"", None
        fd = self.xev.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            now = time.monotonic()
            pending += chunk
            lines = pending.split(b"\n")
            pending = lines.pop()
            with self.lock:
                for line in lines:
                    if line.startswith(b"KeyRelease event"):
                        self.key_releases.append(now)
                    elif line.startswith(b"MappingNotify event"):
                        self.mapping_notices.append(now)
                    elif line.startswith(b"MotionNotify event"):
                        kind = "motion"
                    elif kind == "motion":
                        match = re.search(rb"root:\((\d+),(\d+)\)", line)
                        if match:
                            self.motions.append((now, int(match.group(1)), int(match.group(2))))
                            kind = None

    def stop(self):
        self.xev.terminate()


PAGE = "data:text/html," + urllib.parse.quote(
    "<textarea id=t autofocus style='position:fixed;inset:0;width:100%;height:100%'></textarea>"
    "<script>window.moves=[];addEventListener('mousemove',e=>moves.push([e.screenX,e.screenY]))</script>")


class DevTools(WebSocket):
    """The page's DevTools socket: one expression evaluated at a time."""

    def __init__(self, url):
        host_port, path = url[len("ws://"):].split("/", 1)
        host, port = host_port.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {host_port}\r\nConnection: Upgrade\r\n"
                           f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n")
                          .encode())
        self.buffer, self.send_lock, self.next_id = b"", threading.Lock(), 0
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.decode(errors="replace"))

    def evaluate(self, expression):
        self.next_id += 1
        self.send({"id": self.next_id, "method": "Runtime.evaluate",
                   "params": {"expression": expression, "returnByValue": True}})
        while True:
            opcode, data = self.receive()
            message = json.loads(data)
            if message.get("id") == self.next_id:
                return message["result"]["result"].get("value")


class ChromiumWatch(Watch):
    """A headful Chromium window over the whole screen with one text area: the
    instants at which its characters and pointer moves were seen (polled)."""

    def __init__(self, env):
        super().__init__()
        self.profile = tempfile.mkdtemp(prefix="long-text-chromium-")
        self.browser = subprocess.Popen(
            ["chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", f"--user-data-dir={self.profile}",
             "--remote-debugging-port=0", "--remote-allow-origins=*", "--window-position=0,0",
             "--window-size=1920,1080", f"--app={PAGE}"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.monotonic() > deadline:
                raise RuntimeError("Chromium did not start")
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        for _ in range(100):
            pages = [t for t in json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json"))
                     if t.get("type") == "page"]
            if pages:
                break
            time.sleep(0.1)
        self.devtools = DevTools(pages[0]["webSocketDebuggerUrl"])
        self.stopping = threading.Event()

    def run(self):
        seen_moves = 0
        while not self.stopping.is_set():
            seen = self.devtools.evaluate(
                f"[document.getElementById('t').value.length, moves.slice({seen_moves})]")
            now = time.monotonic()
            if seen is None:  # the page is still loading
                time.sleep(0.1)
                continue
            length, moves = seen
            with self.lock:
                self.key_releases.extend([now] * max(0, length - len(self.key_releases)))
                self.motions.extend((now, x, y) for x, y in moves)
            seen_moves += len(moves)
            time.sleep(0.02)

    def stop(self):
        self.stopping.set()
        self.join(timeout=5)
        self.browser.terminate()
        self.browser.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class FramePuller(threading.Thread):
    """Keeps one frame request outstanding; the instant of every answer."""

    def __init__(self, ws):
        super().__init__(daemon=True)
        self.ws, self.stopping, self.answers = ws, threading.Event(), []

    def run(self):
        self.ws.send({"type": "frame"})
        while True:
            opcode, data = self.ws.receive()
            if opcode == 0x2 or (opcode == 0x1 and json.loads(data).get("type") == "waiting"):
                self.answers.append(time.monotonic())
                if self.stopping.is_set():
                    return
                self.ws.send({"type": "frame"})


def controlled_session(binary, fps, env):
    host, port = start_host(binary, fps, env)
    ws = Socket(port, login(port))
    ws.next_json("hello")
    ws.send({"type": "stream", "format": "jpeg"})
    ws.next_json("stream")
    while True:  # the first picture, as the page waits for it before control
        ws.send({"type": "frame"})
        opcode, data = ws.receive()
        if opcode == 0x2:
            break
        time.sleep(0.1)
    ws.send({"type": "control", "enabled": True})
    if not ws.next_json("control").get("enabled"):
        raise RuntimeError("control refused")
    return host, ws


def pointer_to(ws, x, y):
    sent = time.monotonic()
    ws.send({"type": "pointer", "x": x, "y": y})
    return sent, (round(x * 1919), round(y * 1079))


def measure_text(binary, fps, env, watch, text):
    host, ws = controlled_session(binary, fps, env)
    try:
        sent, target = pointer_to(ws, 0.5, 0.5)
        while watch.motion_after(sent, *target) is None:
            time.sleep(0.01)
        keys_before = len(watch.keys())
        puller = FramePuller(ws)
        puller.start()
        time.sleep(0.5)
        started = time.monotonic()
        ws.send({"type": "text", "text": text})
        pointer_waits, moves = [], 0
        positions = [(0.3, 0.3), (0.7, 0.6)]
        move = None
        deadline = started + 600
        while len(watch.keys()) - keys_before < len(text) and time.monotonic() < deadline:
            now = time.monotonic()
            if move is None and now - started >= 0.5:
                move = pointer_to(ws, *positions[moves % 2])
                moves += 1
            elif move is not None:
                seen = watch.motion_after(move[0], *move[1])
                if seen is not None:
                    pointer_waits.append((seen - move[0]) * 1000)
                    move = None
            time.sleep(0.005)
        keys = watch.keys()[keys_before:]
        last_key = keys[-1] if len(keys) >= len(text) else None
        while move is not None and time.monotonic() < deadline:
            seen = watch.motion_after(move[0], *move[1])
            if seen is not None:
                pointer_waits.append((seen - move[0]) * 1000)
                move = None
            time.sleep(0.005)
        puller.stopping.set()
        puller.join(timeout=10)
        ended = last_key or time.monotonic()
        during = [at for at in puller.answers if started <= at <= ended]
        gaps = [b - a for a, b in zip([started] + during, during + [ended])]
        return {"typed": len(keys), "seconds": (last_key - started) if last_key else None,
                "frames_per_s": len(during) / (ended - started), "longest_frame_gap_s": max(gaps),
                "mapping_notices": watch.notices_between(started, ended),
                "pointer_ms": pointer_waits}
    finally:
        host.send_signal(signal.SIGINT)
        host.wait(timeout=120)


def measure_interrupt(binary, fps, env, watch, text, after):
    host, ws = controlled_session(binary, fps, env)
    keys_before = len(watch.keys())
    ws.send({"type": "text", "text": text})
    time.sleep(after)
    typed_at_signal = len(watch.keys()) - keys_before
    signalled = time.monotonic()
    host.send_signal(signal.SIGINT)
    try:
        host.wait(timeout=300)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait()
        return {"exit_s": None, "typed_at_signal": typed_at_signal, "typed_after": None}
    exited = time.monotonic()
    time.sleep(0.3)
    return {"exit_s": exited - signalled, "typed_at_signal": typed_at_signal,
            "typed_after": len(watch.keys()) - keys_before - typed_at_signal}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="build/apps/pebbleton-windows/pebbleton-windows")
    parser.add_argument("--fps", type=int, default=10)
    parser.add_argument("--kinds", nargs="+", default=["ascii", "chinese"])
    parser.add_argument("--interrupt-after", type=float, default=2.0)
    parser.add_argument("--client", choices=["xev", "chromium"], default="xev")
    args = parser.parse_args()

    print(f"{args.host}, --fps {args.fps}; load average {os.getloadavg()[0]:.2f}")
    for kind in args.kinds:
        text = long_text(kind)
        xvfb, display = start_xvfb()
        env = dict(os.environ, DISPLAY=display, LANG="C.UTF-8")
        watch = XevWatch(env) if args.client == "xev" else ChromiumWatch(env)
        watch.start()
        time.sleep(1)
        try:
            figures = measure_text(args.host, args.fps, env, watch, text)
            stop = measure_interrupt(args.host, args.fps, env, watch, text, args.interrupt_after)
        finally:
            watch.stop()
            xvfb.terminate()
        distinct = len(set(text))
        seconds = f"{figures['seconds']:.1f} s" if figures["seconds"] else f"not done ({figures['typed']} keys)"
        print(f"{kind} ({len(text)} characters, {distinct} distinct) into {args.client}: last key after {seconds}; "
              f"{figures['frames_per_s']:.1f} frames answered/s meanwhile, longest wait "
              f"{figures['longest_frame_gap_s']:.2f} s" +
              (f"; {figures['mapping_notices']} keymap notices to the client" if args.client == "xev" else ""))
        waits = figures["pointer_ms"]
        if waits:
            print(f"  pointer move -> injected meanwhile: median {statistics.median(waits):.0f} ms, "
                  f"max {max(waits):.0f} ms over {len(waits)} moves")
        exit_s = f"{stop['exit_s']:.2f} s" if stop["exit_s"] is not None else "did not exit within 300 s"
        print(f"  Ctrl+C {args.interrupt_after:.1f} s into the text ({stop['typed_at_signal']} keys typed): "
              f"exit after {exit_s}, {stop['typed_after']} keys typed after the signal")


if __name__ == "__main__":
    main()
