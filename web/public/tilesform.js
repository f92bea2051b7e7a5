// The map tiles' address and attribution in the panel, remembered; an empty
// address: the grid only.
var boatTilesForm = (function () {
"use strict";

const { DEFAULT_TILE_ATTRIBUTION, DEFAULT_TILE_URL, isTileUrl } = boatPage;
const { KEYS, stored, store } = boatSettings;

const $ = (id) => document.getElementById(id);

function tileSettings() {
  return {
    url: stored(localStorage, KEYS.tiles) ?? DEFAULT_TILE_URL,
    attribution: stored(localStorage, KEYS.attribution) ?? DEFAULT_TILE_ATTRIBUTION,
  };
}

// onTiles({ url, attribution }): the tiles to use.
function attach({ onTiles }) {
  $("tile-url").value = tileSettings().url;
  $("tile-attribution").value = tileSettings().attribution;
  $("tiles").addEventListener("submit", (event) => {
    event.preventDefault();
    const url = $("tile-url").value.trim();
    if (url !== "" && !isTileUrl(url)) {
      $("tile-url").setCustomValidity("http(s) address with {z}, {x} and {y}");
      $("tile-url").reportValidity();
      return;
    }
    $("tile-url").setCustomValidity("");
    store(localStorage, KEYS.tiles, url);
    store(localStorage, KEYS.attribution, $("tile-attribution").value.trim());
    onTiles(tileSettings());
  });
  return { tileSettings };
}

return { attach };
})();
