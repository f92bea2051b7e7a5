// The broker's login in the panel: the address (or a cluster's addresses), user name, password and the
// boat's topic, checked before the link is asked to connect; the password
// field emptied once handed on. Disconnect forgets the tab's password.
var boatLoginForm = (function () {
"use strict";

const { DEFAULT_TOPIC, defaultBrokerUrl, isTopicName, parseBrokerUrls } = boatPage;
const { KEYS, PASSWORD_KEY, stored, store } = boatSettings;

const $ = (id) => document.getElementById(id);

// onLogin({ url, username, password, topic }); onLogout().
function attach({ onLogin, onLogout }) {
  $("broker-url").value = stored(localStorage, KEYS.broker) ?? defaultBrokerUrl(location);
  $("username").value = stored(localStorage, KEYS.username) ?? "";
  $("topic").value = stored(localStorage, KEYS.topic) ?? DEFAULT_TOPIC;

  $("login").addEventListener("submit", (event) => {
    event.preventDefault();
    const url = $("broker-url").value.trim();
    if (parseBrokerUrls(url) === null) {
      $("login-error").textContent =
        "The broker's address begins with ws:// or wss://; several, of one cluster, are comma-separated.";
      return;
    }
    const topic = $("topic").value.trim();
    if (!isTopicName(topic)) {
      $("login-error").textContent = "The boat's topic is a topic name, without + or #.";
      return;
    }
    onLogin({ url, username: $("username").value.trim(), password: $("password").value, topic });
    $("password").value = "";
  });
  $("disconnect").addEventListener("click", () => {
    store(sessionStorage, PASSWORD_KEY, null);
    onLogout();
  });

  return {
    // What this tab signed in with before (a reload), or null.
    remembered() {
      const url = $("broker-url").value;
      const username = stored(localStorage, KEYS.username);
      const password = stored(sessionStorage, PASSWORD_KEY);
      if (!username || password === null || parseBrokerUrls(url) === null) return null;
      return { url, username, password, topic: this.topic() };
    },
    topic: () => (isTopicName($("topic").value) ? $("topic").value : DEFAULT_TOPIC),
    // The broker that served the page, without a login.
    anonymous() {
      $("broker-url").value = defaultBrokerUrl(location);
      return { url: $("broker-url").value, username: "", password: "", topic: this.topic() };
    },
    askForLogin: () => $("username").focus(),
  };
}

return { attach };
})();
