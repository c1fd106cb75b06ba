"use strict";
// What the measurement scripts share: their command-line options, percentiles, the key-flip X
// client and a process's CPU time.
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const CLK_TCK = 100;

// The value that follows --name on the command line, or the fallback.
function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

// The p-th percentile of an ascending array (nearest rank), or null when empty.
function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Builds bench/key_flip_client.c into a temporary folder; returns the binary's path.
function buildClient() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "key-flip-"));
  const binary = path.join(dir, "key_flip_client");
  execFileSync("cc", ["-O2", "-o", binary, path.join(__dirname, "key_flip_client.c"), "-lX11", "-lturbojpeg"]);
  return binary;
}

// User plus system CPU seconds of process `pid` so far.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(")").pop().trim().split(/\s+/);
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

module.exports = { option, percentile, buildClient, cpuSeconds, CLK_TCK };
