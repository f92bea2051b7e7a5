// The screen stays on while driving, where the browser offers the Screen Wake
// Lock (https: pages, and http://127.0.0.1); refused or missing, the page
// drives all the same.
var boatWakeLock = (function () {
"use strict";

function create() {
  let lock = null;
  let wanted = false;
  let pending = false;

  async function keep(on) {
    if (on === wanted) return;
    wanted = on;
    if (!on) {
      const held = lock;
      lock = null;
      await held?.release().catch(() => {});
      return;
    }
    if (lock || pending || !navigator.wakeLock) return;
    pending = true;
    try {
      const next = await navigator.wakeLock.request("screen");
      next.addEventListener("release", () => {
        if (lock === next) lock = null;
        document.body.dataset.screenLock = "off";
      });
      lock = next;
      document.body.dataset.screenLock = "on";
      if (!wanted) {
        lock = null;
        await next.release().catch(() => {}); // let go meanwhile
      }
    } catch {
      // refused (battery saver, an http: page on the network)
    } finally {
      pending = false;
    }
  }

  return { keep };
}

return { create };
})();
