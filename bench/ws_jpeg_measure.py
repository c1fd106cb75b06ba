#!/usr/bin/env python3
"""Measures the console host's JPEG delivery over "/ws" on a private Xvfb.

Starts Xvfb (1920x1080), an xterm whose text changes all the time, and the real
pebbleton-windows; logs in, opens "/ws" as a browser would and pulls JPEG frames
for a while at each frame rate. Reports frames per second delivered to the one
client, bytes per frame, the host's CPU seconds per delivered frame, its peak
resident memory, and the time from a pointer message to the moment the host has
injected it (seen by `xev -root`). A measurement, not a test: it never fails on
a figure.

    bench/ws_jpeg_measure.py [--host build-release/apps/pebbleton-windows/pebbleton-windows]
                             [--seconds 15] [--fps 10 20] [--pointer-samples 40]
"""

import argparse
import base64
import http.client
import json
import os
import re
import select
import signal
import socket
import statistics
import struct
import subprocess
import threading
import time

PASSWORD = "measure access password"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def start_changing_content(env):
    script = 'i=0; while :; do i=$((i+1)); echo "line $i $(date +%T.%N) $(head -c 60 /dev/urandom | base64)"; sleep 0.02; done'
    return subprocess.Popen(["xterm", "-geometry", "160x50+0+0", "-e", "sh", "-c", script], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_host(binary, fps, env):
    host = subprocess.Popen([binary, "--port", "0", "--password", PASSWORD, "--fps", str(fps)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    text = ""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        match = re.search(r"Browser: http://127\.0\.0\.1:(\d+)\n", text)
        if match:
            return host, int(match.group(1))
        ready, _, _ = select.select([host.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(host.stdout.fileno(), 4096)
            if not chunk:
                break
            text += chunk.decode(errors="replace")
    raise RuntimeError("no banner: " + text)


def login(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/api/login", body=json.dumps({"password": PASSWORD}),
                       headers={"content-type": "application/json", "origin": f"http://127.0.0.1:{port}"})
    response = connection.getresponse()
    response.read()
    if response.status != 200:
        raise RuntimeError(f"login answered {response.status}")
    return response.getheader("set-cookie").split(";")[0]


class WebSocket:
    """A minimal RFC 6455 client: masked frames out, whole messages in."""

    def __init__(self, port, cookie):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
                   f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
                   f"Origin: http://127.0.0.1:{port}\r\nCookie: {cookie}\r\n\r\n")
        self.sock.sendall(request.encode())
        self.buffer = b""
        self.send_lock = threading.Lock()
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.decode(errors="replace"))

    def _recv(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("connection closed")
        return chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self.buffer += self._recv()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        else:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.send_lock:
            self.sock.sendall(head + mask + masked)

    def receive(self):
        """(opcode, payload) of the next whole message."""
        opcode, data = None, b""
        while True:
            first, second = self._take(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._take(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(length)
            if first & 0x0F:
                opcode = first & 0x0F
            data += payload
            if first & 0x80:
                if opcode in (0x9, 0xA):  # control frames are not part of the message
                    opcode, data = None, b""
                    continue
                return opcode, data

    def next_json(self, wanted):
        while True:
            opcode, data = self.receive()
            if opcode == 0x1:
                message = json.loads(data)
                if message.get("type") == wanted:
                    return message


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def peak_rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def measure_frames(ws, pid, seconds, prefetch=3):
    for _ in range(prefetch):
        ws.send({"type": "frame"})
    # Up to three requests stay outstanding, as the page keeps them (videoPrefetch).
    # Warm-up: the first image after the capture has started.
    while True:
        opcode, data = ws.receive()
        ws.send({"type": "frame"})
        if opcode == 0x2:
            break
    frames, total_bytes, waits = 0, 0, 0
    cpu_before, started = cpu_seconds(pid), time.monotonic()
    while time.monotonic() - started < seconds:
        opcode, data = ws.receive()
        if opcode == 0x2:
            frames += 1
            total_bytes += len(data)
            ws.send({"type": "frame"})
        elif opcode == 0x1 and json.loads(data).get("type") == "waiting":
            waits += 1
            ws.send({"type": "frame"})
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(pid) - cpu_before
    # Drain the requests still outstanding.
    for _ in range(prefetch):
        ws.receive()
    return {"fps": frames / elapsed, "bytes_per_frame": total_bytes / max(frames, 1),
            "cpu_s_per_frame": cpu / max(frames, 1), "cpu_share": cpu / elapsed, "waiting": waits}


class FramePuller(threading.Thread):
    """Keeps one frame request outstanding until stopped; counts the pictures."""

    def __init__(self, ws):
        super().__init__(daemon=True)
        self.ws, self.stopping, self.pictures = ws, threading.Event(), 0

    def run(self):
        self.ws.send({"type": "frame"})
        while True:
            opcode, data = self.ws.receive()
            if opcode == 0x2:
                self.pictures += 1
            if opcode == 0x2 or (opcode == 0x1 and json.loads(data).get("type") == "waiting"):
                if self.stopping.is_set():
                    return
                self.ws.send({"type": "frame"})


def measure_pointer(ws, env, samples, flowing=False):
    puller = FramePuller(ws) if flowing else None
    if puller:
        puller.start()
    xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "mouse"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    fd = xev.stdout.fileno()
    time.sleep(0.5)
    pending = b""
    latencies = []
    positions = [(0.90, 0.90), (0.95, 0.92)]
    for i in range(samples):
        x, y = positions[i % 2]
        want = (x * 1919, y * 1079)
        sent = time.monotonic()
        ws.send({"type": "pointer", "x": x, "y": y})
        deadline = sent + 5
        seen = False
        while not seen and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                break
            pending += os.read(fd, 65536)
            arrived = time.monotonic()
            for match in re.finditer(rb"root:\((\d+),(\d+)\)", pending):
                if abs(int(match.group(1)) - want[0]) <= 2 and abs(int(match.group(2)) - want[1]) <= 2:
                    latencies.append((arrived - sent) * 1000)
                    seen = True
            pending = pending[pending.rfind(b"\n") + 1:]
        time.sleep(0.05 + (i % 7) * 0.007)  # a different phase against the frame cycle each time
    xev.terminate()
    if puller:
        puller.stopping.set()
        puller.join(timeout=10)
    return latencies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="build-release/apps/pebbleton-windows/pebbleton-windows")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--fps", type=int, nargs="+", default=[10, 20])
    parser.add_argument("--pointer-samples", type=int, default=40)
    args = parser.parse_args()

    print(f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display)
    content = start_changing_content(env)
    try:
        for fps in args.fps:
            host, port = start_host(args.host, fps, env)
            try:
                ws = WebSocket(port, login(port))
                ws.next_json("hello")
                ws.send({"type": "stream", "format": "jpeg"})
                ws.next_json("stream")
                figures = measure_frames(ws, host.pid, args.seconds)
                ws.send({"type": "control", "enabled": True})
                granted = ws.next_json("control")
                latencies = measure_pointer(ws, env, args.pointer_samples) if granted.get("enabled") else []
                flowing = (measure_pointer(ws, env, args.pointer_samples, flowing=True)
                           if granted.get("enabled") else [])
                print(f"--fps {fps}: {figures['fps']:.2f} frames/s delivered, "
                      f"{figures['bytes_per_frame'] / 1024:.1f} KiB/frame, "
                      f"{figures['cpu_s_per_frame'] * 1000:.1f} ms host CPU/frame "
                      f"({figures['cpu_share'] * 100:.0f}% of one core), "
                      f"peak RSS {peak_rss_mib(host.pid):.1f} MiB, {figures['waiting']} waiting replies")
                for name, values in (("no pictures", latencies), ("pictures flowing", flowing)):
                    if values:
                        print(f"  pointer message -> injected, {name}: median {statistics.median(values):.2f} ms, "
                              f"p90 {sorted(values)[int(len(values) * 0.9) - 1]:.2f} ms, "
                              f"max {max(values):.2f} ms over {len(values)} samples")
                    else:
                        print(f"  pointer, {name}: no samples (control {granted})")
            finally:
                host.send_signal(signal.SIGINT)
                host.wait(timeout=15)
    finally:
        content.terminate()
        xvfb.terminate()


if __name__ == "__main__":
    main()
