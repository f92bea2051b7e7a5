// The sticks' settings in the panel: layout, full stick level, dead zone,
// response. The page's settings live in main's variable; this form shows them
// and hands on what the pilot chose, checked (boatSticks.settingsFrom).
var boatSticksForm = (function () {
"use strict";

const { LEVEL_SCALE, MAX_LEVEL, PWM_RANGE } = boatPage;

const $ = (id) => document.getElementById(id);

// onInput(settings): the pilot changed a setting.
function attach({ onInput }) {
  const form = $("sticks");
  form.addEventListener("input", () =>
    onInput(
      boatSticks.settingsFrom({
        layout: form.elements.layout.value,
        deadZone: $("dead-zone").value,
        response: $("response").value,
        fullLevel: $("full-level").value,
      }),
    ),
  );
  form.addEventListener("submit", (event) => event.preventDefault());

  function show(sticks) {
    document.body.dataset.layout = sticks.layout;
    for (const radio of form.elements.layout) radio.checked = radio.value === sticks.layout;
    $("full-level").max = String(MAX_LEVEL);
    $("full-level").value = String(sticks.fullLevel);
    $("dead-zone").value = String(sticks.deadZone);
    $("response").value = String(sticks.response);
    $("full-level-value").textContent = String(sticks.fullLevel);
    $("full-level-text").textContent = `full stick: PWM ${sticks.fullLevel * LEVEL_SCALE} of ${PWM_RANGE}`;
    $("dead-zone-value").textContent = `${Math.round(sticks.deadZone * 100)} %`;
    $("response-value").textContent = sticks.response.toFixed(2);
    const arcade = sticks.layout === "arcade";
    $("pad-right-label").textContent = arcade ? "stick" : "right motor";
    $("pad-right").setAttribute(
      "aria-label",
      arcade ? "stick: up forward, down back, sideways steers" : "right motor stick: up forward, down back",
    );
  }

  return { show };
}

return { attach };
})();
