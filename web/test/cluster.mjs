// A three-node nats-server cluster on 127.0.0.1 for the browser stage: each
// node with its routes to the three, JetStream (its MQTT keeps retained
// messages and sessions there) in the scratch folder, an MQTT listener and a
// WebSockets one, the boat's and the remote's users with passwords made for
// this run. A node can be killed (SIGKILL) and started again on its store.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, openSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connect } from "mqtt";
import { waitFor } from "./lib.mjs";

const NODES = 3;
const PORTS_PER_NODE = 5; // client, monitoring, route, MQTT, WebSockets
// Three nodes on loopback form in about 3 s, JetStream's leaders after them;
// a node started again on its store rejoins the same way. Room for 2 busy cores.
export const FORMED_WITHIN_MS = 60_000;
const PROBE_TOPIC = "cluster-probe";
// A probe's connects, publish and read back: a node answers each at once, or
// after its JetStream's 4 s request time-out.
const PROBE_MS = 15_000;

// firstPort: the first of NODES * PORTS_PER_NODE free ones in a row; topic: the boat's.
export function createCluster({ dir, firstPort, topic }) {
  rmSync(dir, { recursive: true, force: true }); // an old run's stores hold its retained messages
  mkdirSync(dir, { recursive: true });
  const users = {
    boat: { username: "boat", password: randomBytes(12).toString("hex") },
    remote: { username: "remote", password: randomBytes(12).toString("hex") },
  };
  const nodes = [...Array(NODES).keys()].map((i) => {
    const port = firstPort + i * PORTS_PER_NODE;
    return { name: `n${i + 1}`, client: port, http: port + 1, route: port + 2, mqtt: port + 3, ws: port + 4, process: null };
  });
  // MQTT topics are subjects with / as the dot: the remote user may not speak for the boat.
  const subject = topic.replaceAll("/", ".");
  const routes = nodes.map((n) => `nats://127.0.0.1:${n.route}`).join(", ");
  for (const node of nodes) {
    const conf = join(dir, `${node.name}.conf`);
    writeFileSync(
      conf,
      `server_name: ${node.name}
listen: 127.0.0.1:${node.client}
http: 127.0.0.1:${node.http}
jetstream { store_dir: "${join(dir, node.name)}" }
cluster { name: boats, listen: 127.0.0.1:${node.route}, routes: [${routes}] }
mqtt { listen: 127.0.0.1:${node.mqtt} }
websocket { listen: 127.0.0.1:${node.ws}, no_tls: true }
authorization {
  users: [
    { user: boat, password: "${users.boat.password}" }
    { user: remote, password: "${users.remote.password}",
      permissions: { publish: { deny: ["${subject}.status", "${subject}.heartbeat", "${subject}.position"] } } }
  ]
}
`,
      { mode: 0o600 },
    );
    node.conf = conf;
    node.wsUrl = `ws://127.0.0.1:${node.ws}/mqtt`;
  }

  function start(node) {
    const out = openSync(join(dir, `${node.name}.log`), "a");
    node.process = spawn("nats-server", ["-c", node.conf], { stdio: ["ignore", out, out] });
  }
  const alive = (node) => node.process && node.process.exitCode === null && node.process.signalCode === null;
  function end(node, signal) {
    if (!alive(node)) return Promise.resolve();
    return new Promise((resolve) => {
      node.process.once("exit", resolve);
      node.process.kill(signal);
    });
  }

  async function routesOf(node) {
    try {
      const response = await fetch(`http://127.0.0.1:${node.http}/routez`);
      return (await response.json()).num_routes;
    } catch {
      return -1;
    }
  }

  // A retained message published on one node, read back on another: the
  // cluster's JetStream, which holds the retained messages, answers there.
  // Each try bounded as a whole: a node whose JetStream has no leader yet
  // may leave a publish or a subscription unanswered.
  async function readsBack(from, to, text) {
    const links = [];
    let over = false;
    const client = (node, clientId) =>
      new Promise((resolve, reject) => {
        const link = connect(`mqtt://127.0.0.1:${node.mqtt}`, { ...users.boat, clientId, reconnectPeriod: 0, connectTimeout: 5000 });
        links.push(link);
        if (over) link.end(true);
        link.on("error", reject);
        link.once("close", () => reject(new Error("closed")));
        link.once("connect", () => resolve(link));
      });
    const attempt = (async () => {
      const writer = await client(from, `probe-writer-${from.name}`);
      await writer.publishAsync(PROBE_TOPIC, text, { qos: 1, retain: true });
      const reader = await client(to, `probe-reader-${to.name}`);
      const heard = new Promise((resolve) => reader.on("message", (_t, payload) => String(payload) === text && resolve(true)));
      await reader.subscribeAsync(PROBE_TOPIC, { qos: 1 });
      return heard;
    })();
    try {
      return await Promise.race([attempt, new Promise((resolve) => setTimeout(() => resolve(false), PROBE_MS))]);
    } catch {
      return false;
    } finally {
      over = true;
      attempt.catch(() => {});
      for (const link of links) link.end(true);
    }
  }

  // Every live node routed to the other live ones, and a retained message
  // written on each read back on the next.
  let probes = 0;
  async function formed() {
    const live = nodes.filter(alive);
    await waitFor(
      async () => (await Promise.all(live.map(routesOf))).every((n) => n === live.length - 1),
      FORMED_WITHIN_MS,
      `the routes of ${live.map((n) => n.name).join(", ")}`,
    );
    for (const [i, node] of live.entries()) {
      const text = `probe ${++probes}`;
      const next = live[(i + 1) % live.length];
      await waitFor(() => readsBack(node, next, text), FORMED_WITHIN_MS, `a retained message from ${node.name} on ${next.name}`);
    }
  }

  return {
    nodes,
    users,
    async start() {
      nodes.forEach(start);
      await formed();
    },
    kill: (node) => end(node, "SIGKILL"),
    async restart(node) {
      start(node);
      await formed();
    },
    stop: () => Promise.all(nodes.map((node) => end(node, "SIGTERM"))),
  };
}
