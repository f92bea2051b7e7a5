// How long the remote page takes to say a boat is silent: the time from the
// boat's last heartbeat leaving it to the page's badge turning "silent", on
// loopback and on the emulated mobile link (bench/link.sh, 60 ± 30 ms one
// way, 0.5 % loss, as bench/links.sh has it). The page's own bound is 2 s
// after the last heartbeat reached it, so the goal is 2 s plus the link's
// one-way delay. No boatd: the boat is a publisher of heartbeats on the
// link's far side (mosquitto_pub -l, one connection, a line a beat), the
// broker and the page (Debian's Chromium, headless) on the shore. Needs root
// for the link's namespaces, and npm ci in web/.
//   node bench/silence.mjs [--rounds N] [--out DIR]   out/silence/ by default
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../web/test/lib.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const TOPIC = "controlship/02";
const BEAT_MS = 1000; // boatd's heartbeat period
const BEATS_PER_ROUND = 3;
const LINK = { name: `s${String(process.pid % 100000).padStart(5, "0")}`, boat: "198.18.14.1", shore: "198.18.14.2" };
const MOBILE = { delay: 60, jitter: 30, loss: 0.5 };

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const rounds = Number(option("--rounds", "20"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort(host) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function until(condition, ms, what) {
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
    await sleep(20);
  }
}

// One profile's rounds, in the namespace this process runs in: the broker
// here (MQTT on mqttHost, WebSockets and the page on 127.0.0.1), the boat
// through boatExec (a command prefix: its namespace), the page here.
async function measure({ mqttHost, boatExec }) {
  const dir = mkdtempSync(join(tmpdir(), "boatd-silence-"));
  execFileSync(join(root, "scripts/remote-files.sh"), [join(dir, "www")]);
  writeFileSync(join(dir, "www/run.json"), '{"anonymous": true}\n');
  const mqttPort = await freePort(mqttHost);
  const wsPort = await freePort("127.0.0.1");
  writeFileSync(
    join(dir, "mosquitto.conf"),
    `persistence false\nallow_anonymous true\nset_tcp_nodelay true\nlistener ${mqttPort} ${mqttHost}\n` +
      `listener ${wsPort} 127.0.0.1\nprotocol websockets\nhttp_dir ${dir}/www\n` +
      (process.getuid() === 0 ? "user root\n" : ""),
  );
  const broker = spawn("mosquitto", ["-c", join(dir, "mosquitto.conf")], { stdio: "ignore" });
  const children = [broker];
  let browser;
  try {
    await sleep(300);
    const [command, ...prefix] = [...boatExec, "mosquitto_pub"];
    const boat = spawn(command, [...prefix, "-h", mqttHost, "-p", String(mqttPort), "-t", `${TOPIC}/heartbeat`, "-l"], {
      stdio: ["pipe", "ignore", "inherit"],
    });
    children.push(boat);
    let count = 0;
    const beat = () => {
      count += 1;
      boat.stdin.write(`${JSON.stringify({ count, uptime_s: count, left: 0, right: 0 })}\n`);
      return Date.now();
    };

    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true });
    await context.addInitScript(() => localStorage.setItem("boatd.tiles", ""));
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${wsPort}/`);
    // When the badge changes, by the page's own clock (the same wall clock as the boat's).
    await page.evaluate(() => {
      window.benchBoat = [];
      new MutationObserver(() => window.benchBoat.push([document.body.dataset.boat, Date.now()])).observe(document.body, {
        attributes: true,
        attributeFilter: ["data-boat"],
      });
    });
    await page.locator('body[data-connection="connected"]').waitFor({ timeout: 20_000 });
    const state = () => page.evaluate(() => document.body.dataset.boat);

    const figures = [];
    for (let round = 0; round < rounds; round++) {
      let last = 0;
      for (let i = 0; i < BEATS_PER_ROUND; i++) {
        last = beat();
        if (i === 0) await until(async () => (await state()) === "online", 10_000, "online");
        if (i < BEATS_PER_ROUND - 1) await sleep(BEAT_MS);
      }
      await until(async () => (await state()) === "silent", 10_000, "silent");
      const silentAt = await page.evaluate(() => window.benchBoat.findLast(([boat]) => boat === "silent")[1]);
      figures.push(silentAt - last);
    }
    return figures;
  } finally {
    await browser?.close();
    for (const child of children.reverse()) child.kill("SIGTERM");
  }
}

function summary(figures) {
  const sorted = [...figures].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { n: sorted.length, min: sorted[0], median: at(0.5), p90: at(0.9), max: sorted[sorted.length - 1] };
}

if (args.includes("--measure")) {
  // The mobile profile's side: this process runs in the shore's namespace.
  const figures = await measure({ mqttHost: LINK.shore, boatExec: ["ip", "netns", "exec", option("--boat-ns")] });
  process.stdout.write(JSON.stringify(figures));
} else {
  const out = option("--out", join(root, "out/silence"));
  mkdirSync(out, { recursive: true });
  const rows = [];
  rows.push(["loopback", 0, summary(await measure({ mqttHost: "127.0.0.1", boatExec: [] }))]);
  const link = join(root, "bench/link.sh");
  execFileSync(link, ["up", LINK.name], { stdio: "inherit" });
  try {
    execFileSync(link, ["shape", LINK.name, String(MOBILE.delay), String(MOBILE.jitter), String(MOBILE.loss)], { stdio: "inherit" });
    const text = execFileSync(
      "ip",
      ["netns", "exec", `${LINK.name}-shore`, process.execPath, fileURLToPath(import.meta.url), "--measure", "--boat-ns", `${LINK.name}-boat`, "--rounds", String(rounds)],
      { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"], timeout: (rounds * 6 + 60) * 1000 },
    );
    rows.push([`mobile, ${MOBILE.delay} ± ${MOBILE.jitter} ms, ${MOBILE.loss} % loss`, MOBILE.delay, summary(JSON.parse(text))]);
  } finally {
    execFileSync(link, ["down", LINK.name], { stdio: "inherit" });
  }
  const cpu = execFileSync("sh", ["-c", "lscpu | sed -n 's/^Model name: *//p' | head -n 1"], { encoding: "utf8" }).trim();
  const lines = [
    `Boat silent → page says so, ${new Date().toISOString().slice(0, 16)} UTC, ${cpu}, ${execFileSync("nproc", { encoding: "utf8" }).trim()} cores; ${rounds} rounds each: the time from the last heartbeat leaving the boat to the badge turning "silent" (goal: 2000 ms + the one-way delay)`,
    "",
    "| link | goal | min | median | 90 % | max |",
    "|---|---|---|---|---|---|",
    ...rows.map(([name, delay, s]) => `| ${name} | ${2000 + delay} ms | ${s.min} ms | ${s.median} ms | ${s.p90} ms | ${s.max} ms |`),
    "",
  ];
  writeFileSync(join(out, "results.md"), lines.join("\n"));
  process.stdout.write(lines.join("\n"));
}
