// Number checks shared by the page's helpers and sections.

export function finite(x) {
  return typeof x === "number" && Number.isFinite(x);
}

export function clamp(x, lo, hi) {
  return Math.min(hi, Math.max(lo, x));
}
