// The broker link: MQTT over the broker's WebSockets listener with its own
// login (mqtt.min.js, the npm mqtt package's browser bundle), its badge, and
// the page's presence on TOPIC/remote/<its client id> (boat.js: online each
// second while linked, done as it signs out, offline its will). The page
// hears its own beat back from the broker: an echo that stops is this phone's
// link lost (ownlink.js), shown at once, and the library's connection ended
// and made again, long before its keepalive would find it. Given several
// brokers (the nodes of one cluster), each connect after a lost link or a
// failed connect goes to the next, on the library's one reconnect period.
// Runs after boat.js, settings.js, badges.js and ownlink.js.
var boatLink = (function () {
"use strict";

const {
  PRESENCE,
  PRESENCE_PERIOD_MS,
  boatTopics,
  connackReason,
  createBrokerTurn,
  parseBrokerUrls,
  presenceTopic,
  subscribedTopics,
  DEFAULT_TOPIC,
} = boatPage;
const { KEYS, PASSWORD_KEY, store } = boatSettings;
const { createEchoWatch, linkLossWords, ownLinkLostText, parseLinkLoss } = boatOwnLink;

// How often the echo's watch looks: a doubt is told within a quarter of a second.
const ECHO_CHECK_MS = 250;

const $ = (id) => document.getElementById(id);

// onMessage(topic, text); onUp(); onDown(): the link about to be lost, refused
// or ended; onState(): after every change of the link's state; onEcho(): the
// page's own beat came back;
// onBoatChanged(topic): another topic, another boat. badges: boatBadges.create().
function createLink({ onMessage, onUp, onDown, onState, onEcho = () => {}, onBoatChanged, badges }) {
  let client = null;
  let up = false;
  let state = "offline";
  let topics = boatTopics(DEFAULT_TOPIC); // the boat of the present link
  let presence = null; // this link's presence topic
  let beat = null; // the timer of its "online"
  let check = null; // the timer of the echo's watch
  const echo = createEchoWatch();
  let echoState = echo.state();
  let phoneLost = false; // the echo stopped; until the link is up again
  let linkLoss = null; // what the boat does about a lost link, from its pilot state
  let opened = null; // how the present connection was made: { url, options, login }
  let turn = null; // the brokers of the login, in turn (boatPage.createBrokerTurn)

  function showLinkLoss() {
    const row = $("link-loss");
    if (row) row.textContent = linkLossWords(linkLoss);
  }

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
    if (check !== null) clearInterval(check);
    beat = null;
    check = null;
    echo.stop();
    echoState = echo.state();
  }

  // "online" now and every PRESENCE_PERIOD_MS, while the link is up: more
  // often than the broker's keepalive, so that boatd finds a page that froze
  // or lost its network within seconds.
  function beatWhileUp(link) {
    quiet();
    const say = () => client === link && link.connected && link.publish(presence, PRESENCE.online, { qos: 0 });
    say();
    beat = setInterval(say, PRESENCE_PERIOD_MS);
    echo.start();
    echoState = echo.state();
    check = setInterval(() => watchEcho(link), ECHO_CHECK_MS);
  }

  // A doubt is told (the boat's silence is then not the boat's); a loss ends
  // the connection, without a word to the broker (its will tells the boat),
  // and makes it again.
  function watchEcho(link) {
    if (client !== link) return;
    const next = echo.state();
    if (next === echoState) return;
    echoState = next;
    if (next !== "lost") return onState();
    phoneLost = true;
    lost();
    showConnection("nolink", ownLinkLostText(linkLoss));
    link.end(true);
    open(opened.url, opened.options, opened.login);
  }

  // Not linked: the phone's own loss while it lasts, else the broker's.
  function unreachable(text) {
    if (phoneLost) showConnection("nolink", ownLinkLostText(linkLoss));
    else showConnection("unreachable", text);
  }

  function connect({ url, username, password, topic }) {
    disconnect();
    if (topic !== topics.command) {
      onBoatChanged(topic);
      linkLoss = null;
      showLinkLoss();
    }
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
    phoneLost = false;
    echo.forget();
    turn = createBrokerTurn(parseBrokerUrls(url) ?? [url]);
    showConnection("connecting", `connecting to ${url}…`);
    open(url, options, { username, password, topic });
  }

  function open(url, options, { username, password, topic }) {
    opened = { url, options, login: { username, password, topic } };
    // The library asks for the address at every connect, its reconnects
    // included: each is the next broker's. A new connection (the echo lost)
    // is the next one's too.
    const link = mqtt.connect(turn.current(), { ...options, transformWsUrl: () => turn.next() });
    client = link;
    let everConnected = false;
    link.on("connect", () => {
      everConnected = true;
      up = true;
      phoneLost = false;
      showConnection("connected", `connected to ${new URL(turn.current()).host}, boat ${topic}`);
      link.subscribe([...subscribedTopics(topics), presence]);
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
      unreachable(everConnected ? "broker unreachable, retrying…" : `broker unreachable: ${error.message}`);
    });
    link.on("close", () => {
      if (client !== link) return;
      lost();
      if (state === "refused") return;
      unreachable("broker unreachable, retrying…");
    });
    link.on("offline", () => client === link && lost());
    link.on("message", (topic, payload) => {
      if (client !== link) return;
      const text = payload.toString();
      if (topic === presence) {
        if (text === PRESENCE.online) {
          echo.echo();
          onEcho();
        }
        return;
      }
      if (topic === topics.pilot) {
        linkLoss = parseLinkLoss(text);
        showLinkLoss();
      }
      onMessage(topic, text);
    });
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
    // The echo of the page's own beat: "off", "ok", "doubt" or "lost".
    echo: () => echoState,
    // Whether the page's own beat came back at or after t (Date.now's clock).
    echoHeardSince: (t) => echo.heardSince(t),
    state: () => state,
    topics: () => topics,
  };
}

return { createLink };
})();
