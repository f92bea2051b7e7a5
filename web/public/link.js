// The broker link: MQTT over the broker's WebSockets listener with its own
// login (mqtt.min.js, the npm mqtt package's browser bundle), its badge, and
// the page's presence on TOPIC/remote/<its client id> (boat.js: online each
// second while linked, done as it signs out, offline its will).
// Runs after boat.js, settings.js and badges.js.
var boatLink = (function () {
"use strict";

const { PRESENCE, PRESENCE_PERIOD_MS, boatTopics, connackReason, presenceTopic, subscribedTopics, DEFAULT_TOPIC } =
  boatPage;
const { KEYS, PASSWORD_KEY, store } = boatSettings;

const $ = (id) => document.getElementById(id);

// onMessage(topic, text); onUp(); onDown(): the link about to be lost, refused
// or ended; onState(): after every change of the link's state;
// onBoatChanged(topic): another topic, another boat. badges: boatBadges.create().
function createLink({ onMessage, onUp, onDown, onState, onBoatChanged, badges }) {
  let client = null;
  let up = false;
  let state = "offline";
  let topics = boatTopics(DEFAULT_TOPIC); // the boat of the present link
  let presence = null; // this link's presence topic
  let beat = null; // the timer of its "online"

  function showConnection(next, text) {
    state = next;
    badges.connection(next, text);
    onState();
  }

  // Let go while the link may still carry the zero commands (an orderly
  // disconnect); a link already gone sends none, and the drive window stops the motors.
  function lost() {
    quiet();
    if (!up) return;
    onDown();
    up = false;
    onState();
  }

  function quiet() {
    if (beat !== null) clearInterval(beat);
    beat = null;
  }

  // "online" now and every PRESENCE_PERIOD_MS, while the link is up: more
  // often than the broker's keepalive, so that boatd finds a page that froze
  // or lost its network within seconds.
  function beatWhileUp(link) {
    quiet();
    const say = () => client === link && link.connected && link.publish(presence, PRESENCE.online, { qos: 0 });
    say();
    beat = setInterval(say, PRESENCE_PERIOD_MS);
  }

  function connect({ url, username, password, topic }) {
    disconnect();
    if (topic !== topics.command) onBoatChanged(topic);
    topics = boatTopics(topic);
    $("login-error").textContent = "";
    const clientId = `boatd-page-${Math.random().toString(16).slice(2, 10)}`;
    presence = presenceTopic(topics, clientId);
    const options = {
      clientId,
      reconnectPeriod: 1000,
      connectTimeout: 5000,
      // A command is for now or never: none is queued while the link is down.
      queueQoSZero: false,
      clean: true,
      // The page gone without a word (closed, the phone's link lost): the broker says so.
      // Not retained: the broker keeps nothing for each page that ever came.
      will: { topic: presence, payload: PRESENCE.offline, qos: 1, retain: false },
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
      link.subscribe(subscribedTopics(topics));
      beatWhileUp(link);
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
    // Signed out: done, which the pilot takes as no lost link; the DISCONNECT drops the will.
    if (link.connected) link.publish(presence, PRESENCE.done, { qos: 1 });
    link.end(!link.connected); // linked: after the zero commands and the presence, then DISCONNECT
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
    showConnection,
    isUp: () => up,
    state: () => state,
    topics: () => topics,
  };
}

return { createLink };
})();
