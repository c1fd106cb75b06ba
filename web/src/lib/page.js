// Small page helpers shared by the sections.

export function nowMs() {
  return performance.now();
}

export function show(node, visible) {
  node.classList.toggle("hidden", !visible);
}
