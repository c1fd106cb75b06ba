"use strict";
// The client's module structure: a section's state lives inside its own factory, and another
// section changes it only by calling that section's functions. Checked twice: at run time (what
// each section module and each factory's interface holds) and in the source (no module writes
// through an imported binding or the sections' handle `page`). Also: the served app.js is the
// bundle of these modules, one strict closure, the same bytes at every build.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

const WEB = path.join(__dirname, "..", "..", "web");
const SRC = path.join(WEB, "src");
const SECTIONS = path.join(SRC, "sections");
// CORVALA_MODULES_DIR checks another copy of the modules (a planted violation shows the checks fail).
const CHECKED = process.env.CORVALA_MODULES_DIR || SRC;

function moduleFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) return moduleFiles(file);
    return entry.name.endsWith(".js") ? [file] : [];
  });
}

// The source with comments blanked and string, template and regular expression literals
// emptied, so that only code is scanned. Line breaks are kept for the line numbers.
function codeOnly(source) {
  let out = "";
  let i = 0;
  let last = "";
  const blank = (text) => text.replace(/[^\n]/g, " ");
  const regexMayStart = () => last === "" || /[(,=:[!&|?{};+\-*%<>~^]$/.test(last) || /\b(return|typeof|case|in|of|void)$/.test(last);
  while (i < source.length) {
    const c = source[i];
    const next = source[i + 1];
    let end = -1;
    if (c === "/" && next === "/") {
      end = source.indexOf("\n", i);
      if (end < 0) end = source.length;
      out += blank(source.slice(i, end));
      i = end;
      continue;
    }
    if (c === "/" && next === "*") {
      end = source.indexOf("*/", i + 2) + 2;
      out += blank(source.slice(i, end));
      i = end;
      continue;
    }
    if (c === "\"" || c === "'" || c === "`" || (c === "/" && regexMayStart())) {
      let j = i + 1;
      let inClass = false;
      while (j < source.length) {
        const d = source[j];
        if (d === "\\") { j += 2; continue; }
        if (c === "/" && d === "[") inClass = true;
        else if (c === "/" && d === "]") inClass = false;
        else if (d === c && !inClass) break;
        j += 1;
      }
      if (c === "/") while (/[a-z]/.test(source[j + 1] || "")) j += 1;
      out += c + blank(source.slice(i + 1, j)).replace(/ /g, "") + (c === "/" ? "/" : c);
      out += "\n".repeat((source.slice(i, j + 1).match(/\n/g) || []).length);
      last = "x";
      i = j + 1;
      continue;
    }
    out += c;
    if (!/\s/.test(c)) last = (last + c).slice(-8);
    i += 1;
  }
  return out;
}

const MEMBER = String.raw`(?:\s*(?:\?\.|\.)\s*[\w$]+|\s*\[[^\]\n]*\])+`;
const ASSIGN = String.raw`\s*(?:[-+*/%&|^]|\*\*|<<|>>>?|&&|\|\||\?\?)?=(?!=)`;
const MUTATORS = "push|pop|shift|unshift|splice|sort|reverse|fill|copyWithin|set|add|delete|clear";

// The writes a module makes to what it does not own: members of imported bindings, of what a
// factory receives after the environment (`createVideo(env, page)`, `createVideo(env, { hub, wire })`), of names
// taken from either, and of any call's result (a getter of another section); a mutating method
// called on any of them; delete and Object.assign on them.
function foreignWrites(source) {
  const code = codeOnly(source);
  const roots = new Set();
  for (const m of code.matchAll(/\bfunction\s+create[\w$]*\s*\(\s*[\w$]+\s*,([^)]*)\)/g)) {
    for (const name of m[1].replace(/[{}]/g, "").split(",")) {
      const local = name.split(":").pop().trim();
      if (local) roots.add(local);
    }
  }
  for (const m of code.matchAll(/\bimport\s*\{([^}]*)\}\s*from/g)) {
    for (const name of m[1].split(",")) {
      const local = name.trim().split(/\s+as\s+/).pop();
      if (local) roots.add(local);
    }
  }
  for (const m of code.matchAll(/\bimport\s+(?:\*\s+as\s+)?([\w$]+)\s+from/g)) roots.add(m[1]);
  // Names bound from a root, what it returns or an arrow to it: `const { a, b } = page`,
  // `const id = page.connection.identity()`, `const conn = () => page.connection`.
  let grew = true;
  while (grew) {
    grew = false;
    for (const m of code.matchAll(/\b(?:const|let|var)\s+(\{[^}]*\}|[\w$]+)\s*=\s*(?:\(\s*\)\s*=>\s*)?([\w$]+)\b/g)) {
      if (!roots.has(m[2])) continue;
      for (const name of m[1].replace(/[{}]/g, "").split(",")) {
        const local = name.trim().split(":").pop().trim();
        if (local && !roots.has(local)) {
          roots.add(local);
          grew = true;
        }
      }
    }
  }
  const names = [...roots].map((r) => r.replace(/\$/g, "\\$")).join("|");
  const patterns = [
    new RegExp(String.raw`(?<![\w$.])(?:${names})${MEMBER}${ASSIGN}`, "g"),
    new RegExp(String.raw`(?<![\w$.])(?:${names})${MEMBER}\s*(?:\+\+|--)`, "g"),
    new RegExp(String.raw`(?:\+\+|--)\s*(?:${names})${MEMBER}`, "g"),
    new RegExp(String.raw`(?<![\w$.])(?:${names})(?:${MEMBER})?\s*\.\s*(?:${MUTATORS})\s*\(`, "g"),
    new RegExp(String.raw`\bdelete\s+(?:${names})\b`, "g"),
    new RegExp(String.raw`\bObject\s*\.\s*(?:assign|defineProperty|defineProperties|setPrototypeOf)\s*\(\s*(?:${names})\b`, "g"),
    new RegExp(String.raw`\)${MEMBER}${ASSIGN}`, "g"),
    new RegExp(String.raw`\)(?:${MEMBER})?\s*\.\s*(?:${MUTATORS})\s*\(`, "g"),
  ];
  const found = [];
  for (const pattern of patterns) {
    for (const m of code.matchAll(pattern)) {
      const line = code.slice(0, m.index).split("\n").length;
      found.push(`${line}: ${source.split("\n")[line - 1].trim()}`);
    }
  }
  return found;
}

test("the write scan finds each kind of foreign write and passes a module's own", () => {
  const cases = [
    ["page.video.meta = null;", 1],
    ["page.frames.requests.push(1);", 1],
    ["page.control.pending[id] += 1;", 1],
    ["delete page.video;", 1],
    ["Object.assign(page.control, {});", 1],
    ["import { TX } from \"../lib/texts.js\";\nTX.busy = [];", 1],
    ["import { ALLOWED_CODES } from \"../lib/input-rules.js\";\nALLOWED_CODES.add(\"F13\");", 1],
    ["const { video } = page;\nvideo.halted = true;", 1],
    ["const id = page.connection.identity();\nid.build = \"x\";", 1],
    ["const conn = () => page.connection;\nconst status = conn().lastStatus();\nstatus.input = true;", 1],
    ["const conn = () => page.connection;\nconn().mediaFormat = \"jpeg\";", 1],
    ["page.telemetry.diagnostics().latencySamples.push(3);", 1],
    ["++page.frames.receivedPackets;", 1],
    ["const state = { a: [] };\nstate.a.push(1);\nstate.b = 2;\nif (page.video.halted() === true) state.c = \"page.x = 1\";", 0],
    ["const re = /page.x = 1/;\n// page.y = 2\nconst x = page.video.generation() === 1;", 0],
  ];
  for (const [body, count] of cases) {
    const source = body.replace(/^(import[^\n]*\n)?/, "$1export function createSection(env, page) {\n") + "\n}\n";
    assert.equal(foreignWrites(source).length, count, body);
  }
  // Dependencies handed over destructured are not the factory's to write either.
  const handed = "export function createSection(env, { hub, video: sink }) {\n  sink.halted = true;\n  hub.on = null;\n}\n";
  assert.equal(foreignWrites(handed).length, 2);
  // The sections' handle is the factory's to use, not the module's that makes it.
  assert.equal(foreignWrites("const page = {};\npage.video = createVideo(env, page);\n").length, 0);
});

test("no module of the page writes state it did not create", () => {
  const files = moduleFiles(CHECKED);
  assert.ok(files.length > 10, "the modules are found");
  const violations = files.flatMap((file) =>
    foreignWrites(fs.readFileSync(file, "utf8")).map((line) => `${path.relative(CHECKED, file)}:${line}`));
  assert.deepEqual(violations, []);
});

// Stand-ins for what a factory reads while it creates its state: the media figures' classes, and
// dependencies that take any call (a hub to subscribe to, a section to read).
const standIn = new Proxy(function () {}, { get: () => standIn, apply: () => undefined });
const dependencies = () => new Proxy({}, { get: () => standIn });

function factoryEnvironment() {
  const MM = require(path.join(WEB, "media-metrics.js"));
  return Object.freeze({ root: globalThis, doc: {}, el: {}, $: () => null, MM, query: { lang: "zh" } });
}

test("section modules export factories only, and a section's interface holds functions only", async () => {
  const dir = path.join(CHECKED, "sections");
  // A section's rooms in a folder of their own are held to the same.
  const files = moduleFiles(dir).map((file) => path.relative(dir, file));
  assert.ok(files.length >= 9, "every section has its module");
  const env = factoryEnvironment();
  for (const name of files) {
    const mod = await import(path.join(dir, name));
    const exported = Object.entries(mod);
    assert.ok(exported.length > 0, name);
    for (const [key, value] of exported) {
      assert.equal(typeof value, "function", `${name} exports ${key}, which is not a function`);
      assert.match(key, /^create[A-Z]/, `${name} exports ${key}, which is not a section factory`);
      const api = value(env, dependencies());
      for (const [member, fn] of Object.entries(api)) {
        assert.equal(typeof fn, "function", `${name}: ${key}() offers ${member}, which is not a function`);
      }
      // Two pages never share state: each factory call makes its own.
      assert.notEqual(value(env, dependencies()), api);
    }
  }
});

test("the served app.js is the bundle of web/src: one strict closure, the same bytes at every build", (t) => {
  const served = process.env.CORVALA_TEST_WEB_DIR;
  const esbuild = process.env.CORVALA_ESBUILD;
  if (!served || !esbuild) {
    t.skip("run through CTest, which names the build tree and the bundler");
    return;
  }
  assert.equal(fs.existsSync(path.join(WEB, "app.js")), false, "no app.js is kept beside the sources");
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "corvala-bundle-"));
  try {
    const bundles = ["first.js", "second.js"].map((name) => {
      const file = path.join(out, name);
      execFileSync("cmake", [`-DESBUILD=${esbuild}`, `-DSOURCE_DIR=${WEB}`, `-DOUTPUT=${file}`, "-P",
        path.join(WEB, "bundle_app.cmake")]);
      return fs.readFileSync(file);
    });
    assert.ok(bundles[0].equals(bundles[1]), "two bundles of the same sources differ");
    assert.ok(bundles[0].equals(fs.readFileSync(path.join(served, "app.js"))), "the served app.js is not the bundle of web/src");
    const text = bundles[0].toString("utf8");
    assert.match(text, /^\/\/ [^\n]*\n\(function \(\) \{\n"use strict";\n/);
    assert.ok(text.endsWith("\n})();\n"));
    assert.doesNotMatch(text, /^(?:import|export)\b/m);
    assert.equal(text.includes(WEB), false, "the bundle names an absolute path");
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});
