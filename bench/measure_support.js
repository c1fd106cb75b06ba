"use strict";
// What the measurement scripts share: their command-line options and percentiles.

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

module.exports = { option, percentile };
