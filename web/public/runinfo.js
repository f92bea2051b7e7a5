// run.json: {} as packaged. The run command writes its own: its broker takes
// anonymous clients, the address boatd published at its start (before this
// page was open), the simulation's hemispheres.
var boatRunInfo = (function () {
"use strict";

const RETRY_MS = 3000;

async function read() {
  try {
    const response = await fetch("run.json", { cache: "no-store" });
    return response.ok ? await response.json() : null;
  } catch {
    return null; // served without the run command
  }
}

// What the run tells the view; the address is asked for again until the run has it.
function use(info, view) {
  const next = { ...view.hemispheres() };
  if (info.latitude_hemisphere === "N" || info.latitude_hemisphere === "S") next.latitude = info.latitude_hemisphere;
  if (info.longitude_hemisphere === "E" || info.longitude_hemisphere === "W") next.longitude = info.longitude_hemisphere;
  view.useHemispheres(next);
  if (typeof info.address === "string" && !view.addressKnown()) {
    view.showAddress(info.address, "published at boatd's start, recorded by the run command");
  }
  if (info.anonymous === true && typeof info.address !== "string") {
    setTimeout(async () => use((await read()) ?? {}, view), RETRY_MS);
  }
}

return { read, use };
})();
