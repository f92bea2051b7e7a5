// The broker link: MQTT over the broker's WebSockets listener with its own
// login (mqtt.min.js, the npm mqtt package's browser bundle), the connection
// and boat badges. Runs after boat.js and settings.js.
var boatLink = (function () {
"use strict";

const { boatTopics, connackReason, DEFAULT_TOPIC } = boatPage;
const { KEYS, PASSWORD_KEY, store } = boatSettings;

const $ = (id) => document.getElementById(id);

// onMessage(topic, text); onUp(); onDown(): the link about to be lost, refused
// or ended; onState(): after every change of the link's state;
// onBoatChanged(topic): another topic, another boat.
function createLink({ onMessage, onUp, onDown, onState, onBoatChanged }) {
  let client = null;
  let up = false;
  let state = "offline";
  let topics = boatTopics(DEFAULT_TOPIC); // the boat of the present link

  function showConnection(next, text) {
    state = next;
    const badge = $("connection");
    badge.className = `state ${next}`;
    badge.textContent = text;
    document.body.dataset.connection = next;
    if (next !== "connected") showBoat("unknown");
    onState();
  }

  // boatd's own word on the status topic, kept by the broker; "unknown" until one is seen.
  function showBoat(boat) {
    const badge = $("boat-status");
    badge.className = `state ${boat}`;
    badge.textContent = { online: "boat online", offline: "boat offline", unknown: "boat: not known" }[boat];
    document.body.dataset.boat = boat;
  }

  // Let go while the link may still carry the zero commands (an orderly
  // disconnect); a link already gone sends none, and the drive window stops the motors.
  function lost() {
    if (!up) return;
    onDown();
    up = false;
    onState();
  }

  function connect({ url, username, password, topic }) {
    disconnect();
    if (topic !== topics.command) onBoatChanged(topic);
    topics = boatTopics(topic);
    $("login-error").textContent = "";
    const options = {
      clientId: `boatd-page-${Math.random().toString(16).slice(2, 10)}`,
      reconnectPeriod: 1000,
      connectTimeout: 5000,
      // A command is for now or never: none is queued while the link is down.
      queueQoSZero: false,
      clean: true,
    };
    if (username) {
      options.username = username;
      options.password = password;
    }
    showConnection("connecting", `connecting to ${url}…`);
    const link = mqtt.connect(url, options);
    client = link;
    let everConnected = false;
    link.on("connect", () => {
      everConnected = true;
      up = true;
      showConnection("connected", `connected to ${new URL(url).host}, boat ${topic}`);
      link.subscribe([topics.command, topics.status, topics.address, topics.position]);
      if (username) {
        store(localStorage, KEYS.username, username);
        store(sessionStorage, PASSWORD_KEY, password);
      }
      store(localStorage, KEYS.broker, url);
      store(localStorage, KEYS.topic, topic);
      $("login-section").classList.add("signed-in");
      onUp();
    });
    link.on("error", (error) => {
      if (typeof error.code === "number" && error.code > 0) {
        // The broker answered and refused: trying again would be refused again.
        const reason = connackReason(error.code);
        lost();
        showConnection("refused", `login refused: ${reason}`);
        $("login-error").textContent = `The broker refused the login: ${reason}.`;
        store(sessionStorage, PASSWORD_KEY, null);
        $("login-section").classList.remove("signed-in");
        link.end(true);
        if (client === link) client = null;
        onDown();
        return;
      }
      if (up) return;
      const text = everConnected ? "broker unreachable, retrying…" : `broker unreachable: ${error.message}`;
      showConnection("unreachable", text);
    });
    link.on("close", () => {
      if (client !== link) return;
      lost();
      if (state === "refused") return;
      showConnection("unreachable", "broker unreachable, retrying…");
    });
    link.on("offline", () => client === link && lost());
    link.on("message", (topic, payload) => client === link && onMessage(topic, payload.toString()));
  }

  function disconnect() {
    if (!client) return;
    lost(); // first, while the link can still carry the zero commands
    const link = client;
    client = null;
    link.end(true);
    $("login-section").classList.remove("signed-in");
    showConnection("offline", "not connected");
    onDown();
  }

  function publish(text) {
    if (!client || !up || !client.connected) return false;
    client.publish(topics.command, text);
    return true;
  }

  return {
    connect,
    disconnect,
    publish,
    showBoat,
    showConnection,
    isUp: () => up,
    topics: () => topics,
  };
}

return { createLink };
})();
