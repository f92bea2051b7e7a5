// The track on the screen: on a Leaflet map once its tiles come, else on a
// grid drawn here. Redrawn at most once a frame, however fast fixes come.
// Runs after leaflet.js, boat.js and track.js.
var boatMapView = (function () {
"use strict";

const { DEFAULT_TILE_ATTRIBUTION, gridStep, isTileUrl, localMetres } = boatPage;
const { extent } = boatTrack;

const MIN_TRACK_SPAN_M = 20;
const MAP_ZOOM = 17;

const $ = (id) => document.getElementById(id);

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// track: a boatTrack track.
function createMapView(track) {
  let map = null;
  let mapLine = null;
  let mapBoat = null;
  let tilesLoaded = false;
  let view = "grid";
  let frame = null;

  function showView(next) {
    view = next;
    document.body.dataset.trackView = next;
    $("map").hidden = next !== "map";
    $("track").hidden = next !== "grid";
    if (next === "map") map.invalidateSize();
  }

  // A map with one tile layer; the grid stays until a tile has come.
  function useTiles({ url, attribution }) {
    if (map) {
      map.remove();
      map = mapLine = mapBoat = null;
    }
    tilesLoaded = false;
    showView("grid");
    if (typeof L === "undefined" || !isTileUrl(url)) return draw();
    $("map").hidden = false; // laid out, so that Leaflet knows its size; the grid covers it
    map = L.map($("map"), { zoomControl: true, attributionControl: true });
    map.attributionControl.setPrefix(false);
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
    mapLine = L.polyline([], { color: "#1b3a57", weight: 3 }).addTo(map);
    mapBoat = L.circleMarker([0, 0], { radius: 7, color: "#b22222", fillOpacity: 0.9 });
    draw();
  }

  function drawMap(track) {
    if (!map) return;
    if (track.length === 0) {
      mapLine.setLatLngs([]);
      mapBoat.remove();
      return;
    }
    const latLngs = track.map((p) => [p.latitude, p.longitude]);
    mapLine.setLatLngs(latLngs);
    const last = latLngs[latLngs.length - 1];
    mapBoat.setLatLng(last);
    if (!map.hasLayer(mapBoat)) {
      mapBoat.addTo(map);
      map.setView(last, MAP_ZOOM); // the first tiles are asked for here
    } else if (!map.getBounds().pad(-0.1).contains(last)) {
      map.panTo(last);
    }
  }

  function drawGrid(track) {
    const canvas = $("track");
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || canvas.width;
    const height = canvas.clientHeight || canvas.height;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    if (track.length === 0) {
      context.fillStyle = "#56677a";
      context.font = "14px system-ui, sans-serif";
      context.fillText("no position yet", 12, 24);
      return "";
    }
    const origin = track[0];
    const metres = track.map((point) => localMetres(origin, point));
    const box = extent(metres);
    const centre = { east: (box.minEast + box.maxEast) / 2, north: (box.minNorth + box.maxNorth) / 2 };
    const span = Math.max(MIN_TRACK_SPAN_M, box.maxEast - box.minEast, box.maxNorth - box.minNorth) * 1.2;
    const scale = Math.min(width, height) / span; // pixels per metre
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

    context.strokeStyle = "#1b3a57";
    context.lineWidth = 2;
    context.beginPath();
    metres.forEach((p, i) => (i === 0 ? context.moveTo(x(p), y(p)) : context.lineTo(x(p), y(p))));
    context.stroke();

    context.fillStyle = "#2e8b57";
    context.beginPath();
    context.arc(x(metres[0]), y(metres[0]), 4, 0, 2 * Math.PI);
    context.fill();
    const last = metres[metres.length - 1];
    context.fillStyle = "#b22222";
    context.beginPath();
    context.arc(x(last), y(last), 6, 0, 2 * Math.PI);
    context.fill();
    context.fillStyle = "#1b2733";
    context.font = "12px system-ui, sans-serif";
    context.fillText("N ↑", width - 30, 16);
    return `grid ${step} m, `;
  }

  function drawNow() {
    frame = null;
    const points = track.points();
    drawMap(points);
    const grid = view === "grid" ? drawGrid(points) : "";
    document.body.dataset.trackPoints = String(points.length);
    document.body.dataset.fixes = String(track.fixes());
    $("track-scale").textContent = points.length === 0 ? "" : `${grid}${points.length} points of ${track.fixes()} fixes`;
  }

  // At the next frame: a burst of fixes is drawn once.
  function draw() {
    if (frame === null) frame = requestAnimationFrame(drawNow);
  }

  // The view's size changed (a turned phone, a panel opened).
  function resized() {
    if (map) map.invalidateSize();
    draw();
  }

  return { useTiles, draw, resized };
}

return { createMapView };
})();
