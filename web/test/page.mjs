// The page's scripts in node: classic browser scripts run in one global scope
// of their own, in the page's order; and the board's facts as src/board.h has them.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const PURE_SCRIPTS = ["board.js", "boat.js", "sticks.js", "drive.js", "track.js", "settings.js", "liveness.js", "ownlink.js"];

// globals: the browser globals the scripts use (setInterval for a driver's timers, ...).
export function loadPage(globals = {}) {
  const context = vm.createContext({ URL, ...globals });
  for (const name of PURE_SCRIPTS) {
    vm.runInContext(readFileSync(new URL(`../public/${name}`, import.meta.url), "utf8"), context, { filename: name });
  }
  return context;
}

// Every `constexpr <type> kName = <value>;` of src/board.h (or another
// header of src/), numbers and texts; a value reckoned from others is NaN.
export function boardFacts(file = "board.h") {
  const header = readFileSync(new URL(`../../src/${file}`, import.meta.url), "utf8");
  const facts = {};
  for (const [, name, value] of header.matchAll(/^constexpr [^=]*?\b(k\w+) = ([^;]+);/gm)) {
    facts[name] = value.startsWith('"') ? JSON.parse(value) : Number(value);
  }
  return facts;
}

// Objects from another global scope: compare their JSON.
export const json = (value) => JSON.parse(JSON.stringify(value));

// A Storage (localStorage, sessionStorage) in memory.
export function memoryStorage() {
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  };
}

// link.js in the page's scope, with what it touches of the DOM (every element
// a stand-in, made when first asked for) and its badge's states and texts in
// shown. globals: the browser globals it uses besides (mqtt, the timers).
export function loadLink(globals) {
  const elements = {};
  const element = () => ({ textContent: "", value: "", dataset: {}, classList: { add() {}, remove() {} } });
  const sessionStorage = memoryStorage();
  const context = loadPage({
    localStorage: memoryStorage(),
    sessionStorage,
    document: { getElementById: (id) => (elements[id] ??= element()) },
    ...globals,
  });
  vm.runInContext(readFileSync(new URL("../public/link.js", import.meta.url), "utf8"), context, { filename: "link.js" });
  const shown = [];
  const link = context.boatLink.createLink({
    onMessage() {},
    onUp() {},
    onDown() {},
    onState() {},
    onBoatChanged() {},
    badges: { connection: (state, text) => shown.push({ state, text }) },
  });
  return { link, shown, sessionStorage };
}
