// The track on the screen: on a Leaflet map once its tiles come, else on a
// grid drawn here. Beside the page's track: the boat (an arrow along its
// course while it moves), home, the boat's own track of the last hour, the
// pilot's target and route, a scale bar, and a follow switch (a pan by hand
// turns it off; following keeps the boat off the map's own controls). The
// page's track is drawn smoothed. A long press on either picks a point, and a
// pin marks it while the page asks. Redrawn at most once a frame, however
// fast fixes come. Runs after leaflet.js, boat.js and track.js.
var boatMapView = (function () {
"use strict";

const { DEFAULT_TILE_ATTRIBUTION, gridStep, isTileUrl, localMetres, pointAtMetres } = boatPage;
const { extent, smoothed } = boatTrack;

const MIN_TRACK_SPAN_M = 20;
const MAP_ZOOM = 17;
// Course over ground means something from this speed on (m/s).
const MOVING_M_S = 0.3;
// A press held this long without moving picks a point on the grid.
const LONG_PRESS_MS = 600;
const LONG_PRESS_SLOP_PX = 10;
// The boat's arrow is 30 px: its centre this far from the map's edges and controls.
const MARK_CLEARANCE_PX = 19;
const TEXT_FONT = "16px system-ui, sans-serif";
const COLOURS = { track: "#1b3a57", hour: "#7a9cc0", boat: "#b22222", home: "#2e8b57", target: "#d2691e", pick: "#6a1b9a" };

const $ = (id) => document.getElementById(id);

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The boat's mark: an arrow along its course while it moves, else a dot.
function boatIconHtml(heading) {
  if (heading === null) return `<svg width="18" height="18" viewBox="-9 -9 18 18"><circle r="7" fill="${COLOURS.boat}" stroke="white" stroke-width="2"/></svg>`;
  return `<svg width="30" height="30" viewBox="-15 -15 30 30"><path d="M0,-13 L9,11 L0,6 L-9,11 Z" fill="${COLOURS.boat}" stroke="white" stroke-width="2" transform="rotate(${Math.round(heading)})"/></svg>`;
}

// A pin, its tip on the point picked.
const PIN_HTML = `<svg width="24" height="36" viewBox="-12 -34 24 36"><path d="M0,0 C-3,-12 -11,-16 -11,-23 A11,11 0 1 1 11,-23 C11,-16 3,-12 0,0 Z" fill="${COLOURS.pick}" stroke="white" stroke-width="2"/><circle cy="-23" r="4" fill="white"/></svg>`;

// track: a boatTrack track; onLongPress(point): a point picked on the map or grid.
function createMapView(track, { onLongPress = () => {} } = {}) {
  let map = null;
  let layers = null; // the map's lines and marks
  let tilesLoaded = false;
  let view = "grid";
  let frame = null;
  let follow = true; // the map keeps the boat in view
  let boat = { course: null, speed: null }; // the latest fix's course and speed
  let home = null; // { latitude, longitude }
  let hourTrack = []; // the boat's own track of the last hour
  let pilot = { target: null, route: [] };
  let pick = null; // the point a long press picked, while the page asks
  let gridFrame = null; // how the grid was last drawn: { origin, centre, scale, width, height }
  let shownHeading; // the boat icon's heading on the map (null: a dot)

  function heading() {
    return boat.course !== null && boat.speed !== null && boat.speed >= MOVING_M_S ? boat.course : null;
  }

  function showView(next) {
    view = next;
    document.body.dataset.trackView = next;
    $("map").hidden = next !== "map";
    $("track").hidden = next !== "grid";
    if (next === "map") map.invalidateSize();
  }

  function setFollow(next) {
    follow = next;
    $("follow").setAttribute("aria-pressed", String(follow));
    document.body.dataset.follow = follow ? "on" : "off";
    if (follow) draw();
  }
  $("follow").addEventListener("click", () => setFollow(!follow));
  setFollow(true);

  // A map with one tile layer; the grid stays until a tile has come.
  function useTiles({ url, attribution }) {
    if (map) {
      map.remove();
      map = layers = null;
    }
    tilesLoaded = false;
    showView("grid");
    if (typeof L === "undefined" || !isTileUrl(url)) return draw();
    $("map").hidden = false; // laid out, so that Leaflet knows its size; the grid covers it
    map = L.map($("map"), { zoomControl: true, attributionControl: true });
    map.attributionControl.setPrefix(false);
    // Wide enough for "500 m" in the page's 16 px.
    L.control.scale({ imperial: false, position: "bottomleft", maxWidth: 150 }).addTo(map);
    const credit =
      attribution === DEFAULT_TILE_ATTRIBUTION
        ? '© <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors'
        : escapeHtml(attribution);
    const tiles = L.tileLayer(url, { maxZoom: 19, attribution: credit, crossOrigin: false });
    tiles.on("tileload", () => {
      if (tilesLoaded) return;
      tilesLoaded = true;
      showView("map");
      draw();
    });
    tiles.addTo(map);
    map.on("dragstart", () => setFollow(false)); // a pan by hand
    map.on("contextmenu", (event) => onLongPress({ latitude: event.latlng.lat, longitude: event.latlng.lng }));
    layers = {
      hour: L.polyline([], { color: COLOURS.hour, weight: 4, opacity: 0.7 }).addTo(map),
      line: L.polyline([], { color: COLOURS.track, weight: 3 }).addTo(map),
      route: L.polyline([], { color: COLOURS.target, weight: 3, dashArray: "6 6" }).addTo(map),
      home: L.circleMarker([0, 0], { radius: 8, color: COLOURS.home, fillOpacity: 0.4 }),
      target: L.circleMarker([0, 0], { radius: 8, color: COLOURS.target, fillOpacity: 0.4 }),
      boat: L.marker([0, 0], { interactive: false, keyboard: false }),
      pick: L.marker([0, 0], {
        interactive: false,
        keyboard: false,
        icon: L.divIcon({ className: "pick-mark", html: PIN_HTML, iconSize: [24, 36], iconAnchor: [12, 34] }),
      }),
    };
    shownHeading = undefined;
    draw();
  }

  const latLng = (p) => [p.latitude, p.longitude];
  // The pilot's way as drawn: from the boat along its route (a run to a point
  // has the point alone).
  const pilotWay = (points) => (pilot.route.length > 0 && points.length > 0 ? [points[points.length - 1], ...pilot.route] : pilot.route);

  function place(marker, point) {
    if (!point) return marker.remove();
    marker.setLatLng(latLng(point));
    if (!map.hasLayer(marker)) marker.addTo(map);
  }

  // Whether the boat's mark at this point stands clear of the map's edges and
  // of its controls (zoom, scale, attribution).
  function markClear(point) {
    const at = map.latLngToContainerPoint(point);
    const size = map.getSize();
    const m = MARK_CLEARANCE_PX;
    if (at.x < m || at.y < m || at.x > size.x - m || at.y > size.y - m) return false;
    const box = map.getContainer().getBoundingClientRect();
    for (const control of map.getContainer().querySelectorAll(".leaflet-control")) {
      const r = control.getBoundingClientRect();
      if (r.width === 0) continue;
      const x = at.x + box.left;
      const y = at.y + box.top;
      if (x > r.left - m && x < r.right + m && y > r.top - m && y < r.bottom + m) return false;
    }
    return true;
  }

  function drawMap(points) {
    if (!map) return;
    layers.hour.setLatLngs(hourTrack.map(latLng));
    layers.route.setLatLngs(pilotWay(points).map(latLng));
    place(layers.home, home);
    place(layers.target, pilot.target);
    place(layers.pick, pick);
    if (points.length === 0) {
      layers.line.setLatLngs([]);
      layers.boat.remove();
      return;
    }
    layers.line.setLatLngs(smoothed(points).map(latLng));
    const last = latLng(points[points.length - 1]);
    const now = heading();
    if (now !== shownHeading) {
      shownHeading = now;
      const size = now === null ? 18 : 30;
      layers.boat.setIcon(L.divIcon({ className: "boat-mark", html: boatIconHtml(now), iconSize: [size, size] }));
    }
    layers.boat.setLatLng(last);
    if (!map.hasLayer(layers.boat)) {
      layers.boat.addTo(map);
      map.setView(last, MAP_ZOOM); // the first tiles are asked for here
    } else if (follow && !pick && !markClear(last)) {
      map.panTo(last); // not while a pin waits for an answer: it stays under the finger
    }
  }

  function drawGrid(points) {
    const canvas = $("track");
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || canvas.width;
    const height = canvas.clientHeight || canvas.height;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    const shown = [...points, ...hourTrack, ...pilot.route, home, pilot.target].filter(Boolean);
    if (shown.length === 0) {
      gridFrame = null;
      context.fillStyle = "#4a5a6b";
      context.font = TEXT_FONT;
      context.fillText("no position yet", 12, 24);
      return "";
    }
    const origin = points[0] ?? shown[0];
    const metres = (list) => list.map((point) => localMetres(origin, point));
    const box = extent(metres(shown));
    const centre = { east: (box.minEast + box.maxEast) / 2, north: (box.minNorth + box.maxNorth) / 2 };
    const span = Math.max(MIN_TRACK_SPAN_M, box.maxEast - box.minEast, box.maxNorth - box.minNorth) * 1.2;
    const scale = Math.min(width, height) / span; // pixels per metre
    gridFrame = { origin, centre, scale, width, height };
    const x = (p) => width / 2 + (p.east - centre.east) * scale;
    const y = (p) => height / 2 - (p.north - centre.north) * scale;

    const step = gridStep(span);
    context.strokeStyle = "#b9d3e6";
    context.lineWidth = 1;
    context.beginPath();
    for (let e = Math.floor((centre.east - width / scale) / step) * step; e < centre.east + width / scale; e += step) {
      const px = x({ east: e, north: 0 });
      context.moveTo(px, 0);
      context.lineTo(px, height);
    }
    for (let n = Math.floor((centre.north - height / scale) / step) * step; n < centre.north + height / scale; n += step) {
      const py = y({ east: 0, north: n });
      context.moveTo(0, py);
      context.lineTo(width, py);
    }
    context.stroke();

    function line(list, colour, lineWidth, dash = []) {
      if (list.length < 2) return;
      context.strokeStyle = colour;
      context.lineWidth = lineWidth;
      context.setLineDash(dash);
      context.beginPath();
      metres(list).forEach((p, i) => (i === 0 ? context.moveTo(x(p), y(p)) : context.lineTo(x(p), y(p))));
      context.stroke();
      context.setLineDash([]);
    }
    function ring(point, colour) {
      if (!point) return;
      const [p] = metres([point]);
      context.strokeStyle = colour;
      context.lineWidth = 3;
      context.beginPath();
      context.arc(x(p), y(p), 8, 0, 2 * Math.PI);
      context.stroke();
    }
    line(hourTrack, COLOURS.hour, 4);
    line(smoothed(points), COLOURS.track, 2);
    line(pilotWay(points), COLOURS.target, 2, [6, 6]);
    ring(home, COLOURS.home);
    ring(pilot.target, COLOURS.target);
    if (pick) {
      // The pin: a stem up from the point and a head.
      const [p] = metres([pick]);
      context.fillStyle = COLOURS.pick;
      context.strokeStyle = "white";
      context.lineWidth = 2;
      context.beginPath();
      context.moveTo(x(p), y(p));
      context.lineTo(x(p) - 6, y(p) - 16);
      context.arc(x(p), y(p) - 23, 9, Math.PI * 0.8, Math.PI * 0.2);
      context.closePath();
      context.fill();
      context.stroke();
    }

    if (points.length > 0) {
      const [last] = metres([points[points.length - 1]]);
      const now = heading();
      context.fillStyle = COLOURS.boat;
      context.strokeStyle = "white";
      context.lineWidth = 2;
      context.beginPath();
      if (now === null) {
        context.arc(x(last), y(last), 6, 0, 2 * Math.PI);
      } else {
        // An arrow along the course: its tip ahead, 0° up (north).
        context.save();
        context.translate(x(last), y(last));
        context.rotate((now * Math.PI) / 180);
        context.moveTo(0, -13);
        context.lineTo(9, 11);
        context.lineTo(0, 6);
        context.lineTo(-9, 11);
        context.closePath();
        context.restore();
      }
      context.fill();
      context.stroke();
    }

    // The scale bar: one grid step.
    const bar = step * scale;
    context.fillStyle = "#1b2733";
    context.strokeStyle = "#1b2733";
    context.lineWidth = 2;
    context.beginPath();
    context.moveTo(10, height - 10);
    context.lineTo(10 + bar, height - 10);
    context.moveTo(10, height - 15);
    context.lineTo(10, height - 5);
    context.moveTo(10 + bar, height - 15);
    context.lineTo(10 + bar, height - 5);
    context.stroke();
    context.font = TEXT_FONT;
    context.fillText(`${step} m`, 14, height - 18);
    context.fillText("N ↑", 10, 20);
    document.body.dataset.gridScale = `${step} m ${bar.toFixed(1)} px`;
    return `grid ${step} m, `;
  }

  // A point on the grid's canvas, in CSS pixels, as latitude and longitude.
  function gridPoint(px, py) {
    if (!gridFrame) return null;
    const { origin, centre, scale, width, height } = gridFrame;
    const east = centre.east + (px - width / 2) / scale;
    const north = centre.north - (py - height / 2) / scale;
    return pointAtMetres(origin, east, north);
  }

  // A long press on the grid: held still for LONG_PRESS_MS.
  let press = null; // { id, x, y, timer }
  const canvas = $("track");
  const endPress = () => {
    if (press) clearTimeout(press.timer);
    press = null;
  };
  canvas.addEventListener("pointerdown", (event) => {
    endPress();
    const box = canvas.getBoundingClientRect();
    const at = { x: event.clientX - box.left, y: event.clientY - box.top };
    press = {
      id: event.pointerId,
      x: event.clientX,
      y: event.clientY,
      timer: setTimeout(() => {
        press = null;
        const point = gridPoint(at.x, at.y);
        if (point) onLongPress(point);
      }, LONG_PRESS_MS),
    };
  });
  canvas.addEventListener("pointermove", (event) => {
    if (press?.id === event.pointerId && Math.hypot(event.clientX - press.x, event.clientY - press.y) > LONG_PRESS_SLOP_PX) {
      endPress();
    }
  });
  for (const end of ["pointerup", "pointercancel", "pointerleave"]) canvas.addEventListener(end, endPress);
  canvas.addEventListener("contextmenu", (event) => event.preventDefault());

  function drawNow() {
    frame = null;
    const points = track.points();
    drawMap(points);
    const grid = view === "grid" ? drawGrid(points) : "";
    document.body.dataset.trackPoints = String(points.length);
    document.body.dataset.fixes = String(track.fixes());
    document.body.dataset.boatMark = heading() === null ? "dot" : "arrow";
    document.body.dataset.hourPoints = String(hourTrack.length);
    // What of the pilot is drawn: its target and the points of its way.
    document.body.dataset.pilotTarget = pilot.target ? `${pilot.target.latitude.toFixed(6)},${pilot.target.longitude.toFixed(6)}` : "";
    document.body.dataset.pilotWay = String(pilotWay(points).length);
    document.body.dataset.pick = pick ? `${pick.latitude.toFixed(6)},${pick.longitude.toFixed(6)}` : "";
    $("track-scale").textContent = points.length === 0 ? "" : `${grid}${points.length} points of ${track.fixes()} fixes`;
  }

  // At the next frame: a burst of fixes is drawn once.
  function draw() {
    if (frame === null) frame = requestAnimationFrame(drawNow);
  }

  // The view's size changed (a turned phone, a panel opened, a banner or a
  // question above or below the map).
  function resized() {
    if (map) {
      // What is on the map stays where it was on the screen: a pin stays under the finger.
      map.invalidateSize({ pan: false });
    }
    draw();
  }
  if (typeof ResizeObserver === "function") new ResizeObserver(() => resized()).observe($("map").parentElement);

  return {
    useTiles,
    draw,
    resized,
    // The latest fix's course (degrees or null) and speed (m/s or null).
    showBoat(next) {
      boat = { course: next.course ?? null, speed: next.speed ?? null };
      draw();
    },
    showHome(point) {
      home = point;
      draw();
    },
    showHourTrack(points) {
      hourTrack = points;
      draw();
    },
    showPilot(next) {
      pilot = { target: next.target, route: next.route };
      draw();
    },
    // The point a long press picked, pinned while the page asks; null: none.
    showPick(point) {
      pick = point;
      draw();
    },
    forget() {
      boat = { course: null, speed: null };
      home = null;
      hourTrack = [];
      pilot = { target: null, route: [] };
      pick = null;
      draw();
    },
  };
}

return { createMapView };
})();
