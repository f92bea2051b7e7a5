// The login form (loginform.js) on a stand-in document whose fields take the
// focus and the typing as a browser's do: the page's late start (run.json
// answered while the pilot types) never moves the typing to another field.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { loadPage, memoryStorage } from "./page.mjs";

// The form's fields, the focus and the keyboard; returns what the test drives.
function loginForm() {
  const document = { body: { id: "body" }, activeElement: null };
  document.activeElement = document.body;
  const elements = {};
  const element = (id) => ({
    id,
    value: "",
    textContent: "",
    listeners: {},
    focus() {
      document.activeElement = this;
    },
    addEventListener(type, fn) {
      this.listeners[type] = fn;
    },
  });
  document.getElementById = (id) => (elements[id] ??= element(id));
  const context = loadPage({
    document,
    location: { protocol: "http:", host: "boat.local:9001", hostname: "boat.local" },
    localStorage: memoryStorage(),
    sessionStorage: memoryStorage(),
  });
  vm.runInContext(readFileSync(new URL("../public/loginform.js", import.meta.url), "utf8"), context, {
    filename: "loginform.js",
  });
  const logins = [];
  const form = context.boatLoginForm.attach({ onLogin: (login) => logins.push(login), onLogout() {} });
  return {
    form,
    logins,
    field: (id) => document.getElementById(id),
    focused: () => document.activeElement.id,
    // Typing goes to the field with the focus, as a keyboard's (and Playwright's fill) does.
    type: (text) => (document.activeElement.value += text),
    submit: () => elements.login.listeners.submit({ preventDefault() {} }),
  };
}

test("asked to log in, the form takes the focus only from nothing", async (t) => {
  for (const { name, from, focused } of [
    { name: "nothing focused: the user name field", from: null, focused: "username" },
    { name: "typing the password: stays there", from: "password", focused: "password" },
    { name: "typing the user name: stays there", from: "username", focused: "username" },
    { name: "in another of the page's fields: stays there", from: "tile-url", focused: "tile-url" },
  ]) {
    await t.test(name, () => {
      const page = loginForm();
      if (from) page.field(from).focus();
      page.form.askForLogin();
      assert.equal(page.focused(), focused);
    });
  }
});

test("the page's start coming while the password is typed leaves each word in its field", () => {
  const page = loginForm();
  page.field("username").focus();
  page.type("remote");
  page.field("password").focus();
  page.form.askForLogin(); // run.json answered late: the start asks for the login
  page.type("0123456789abcdef");
  page.submit();
  assert.equal(page.logins.length, 1);
  assert.equal(page.logins[0].username, "remote");
  assert.equal(page.logins[0].password, "0123456789abcdef");
});
