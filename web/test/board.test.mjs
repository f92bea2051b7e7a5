// The page's copy of the board's facts is the header's: a pin moved in
// src/board.h and not here fails this test.
import { test } from "node:test";
import assert from "node:assert/strict";
import { boardFacts, json, loadPage } from "./page.mjs";

test("board.js holds every fact of src/board.h, with the same value, and nothing else", () => {
  const facts = boardFacts();
  assert.ok(Object.keys(facts).length >= 10, "the header's facts read");
  assert.deepEqual(json(loadPage().boatBoard), facts);
});

test("the page's earth and knot are src/angles.h's", () => {
  const facts = boardFacts("angles.h");
  const { boatPage } = loadPage();
  assert.equal(boatPage.EARTH_RADIUS_M, facts.kEarthRadiusM);
  assert.equal(boatPage.METRES_PER_NAUTICAL_MILE, facts.kMetresPerNauticalMile);
  assert.equal(boatPage.SECONDS_PER_HOUR, facts.kSecondsPerHour);
});

test("the page's drive arithmetic follows from the facts", () => {
  const facts = boardFacts();
  const { boatPage } = loadPage();
  assert.equal(boatPage.DEFAULT_TOPIC, facts.kDefaultTopic);
  assert.equal(boatPage.LEVEL_SCALE, facts.kLevelScale);
  assert.equal(boatPage.DRIVE_WINDOW_MS, facts.kDriveWindowTicks * facts.kTickMs);
  assert.ok(boatPage.MAX_LEVEL * facts.kLevelScale <= facts.kPwmRange);
  assert.ok((boatPage.MAX_LEVEL + 1) * facts.kLevelScale > facts.kPwmRange);
  // Commands go well inside the drive window, and the stop's repeats within it.
  assert.ok(boatPage.COMMAND_INTERVAL_MS * 3 <= boatPage.DRIVE_WINDOW_MS);
  assert.ok(boatPage.STOP_SENDS * boatPage.STOP_REPEAT_MS <= boatPage.DRIVE_WINDOW_MS);
});
