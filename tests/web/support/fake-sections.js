"use strict";
// Stand-ins for the page's sections and its surroundings, for testing one section alone in Node.
const path = require("node:path");

const SRC = path.join(__dirname, "..", "..", "..", "web", "src");

// Imports a module of web/src (they are ES modules).
function load(relative) {
  return import(path.join(SRC, relative));
}

// A stand-in section: every member is a function that records [name.member, ...args] in `log`
// and answers from `answers` (a value, or a function of the call's arguments).
function recorder(log, name, answers = {}) {
  return new Proxy({}, {
    get: (_, member) => (...args) => {
      log.push([`${name}.${String(member)}`, ...args]);
      const answer = answers[member];
      return typeof answer === "function" ? answer(...args) : answer;
    },
  });
}

// Page elements made on first use: enough of an element for the sections' writes and reads.
function element(extra = {}) {
  const attributes = new Map();
  return Object.assign({
    value: "", textContent: "", title: "", dataset: {}, style: {}, hidden: false, disabled: false,
    classList: { toggle() {}, contains: () => false },
    focus() {},
    setAttribute: (name, value) => attributes.set(name, String(value)),
    removeAttribute: (name) => attributes.delete(name),
    hasAttribute: (name) => attributes.has(name),
    getAttribute: (name) => (attributes.has(name) ? attributes.get(name) : null),
  }, extra);
}

function elements(known = {}) {
  const made = Object.assign({}, known);
  return new Proxy(made, {
    get: (_, id) => {
      if (!(id in made)) made[id] = element();
      return made[id];
    },
  });
}

// Lets pending promise continuations run until `done()` holds; fails after a generous bound.
async function settle(done) {
  for (let i = 0; i < 1000; i += 1) {
    if (done()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error("the awaited state never came");
}

module.exports = { load, recorder, element, elements, settle };
