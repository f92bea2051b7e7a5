// The remote-control page as the boat's own broker serves it, in Debian's
// Chromium driven by Playwright (playwright-core from web/node_modules):
// logs in and holds the Left forward button, then lets go. It prints one line
// of JSON: what the page showed (its full-stick level, what it said it sent
// while held and after) and when the hold began and ended. The shell stage
// reads the motor's PWM pin inside the VM.
//   node page.mjs PAGE_URL USER PASSWORD HOLD_MS TIMEOUT_MS SCREENSHOT
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");
const [url, username, password, holdText, timeoutText, screenshot] = process.argv.slice(2);
const holdMs = Number(holdText);
const timeout = Number(timeoutText);

// The one place that knows the page's controls: log in, then hold the left
// motor forward for holdMs. The sticks' level depends on where the thumb
// lands; the buttons (Menu, Buttons: beside the drive at a desktop's size)
// drive their motor at the full-stick level, a known PWM. Returns the page's
// link and boat badges and what it said it sent.
async function driveLeftForward(page) {
  await page.locator("#username").fill(username);
  await page.locator("#password").fill(password);
  await page.locator("#connect").click();
  await page.locator('body[data-connection="connected"]').waitFor({ timeout });
  // Enabled once the page has the link.
  const control = page.getByRole("button", { name: "Left forward", disabled: false });
  await control.waitFor({ timeout });
  await control.scrollIntoViewIfNeeded({ timeout });
  const fullStick = await page.locator("#full-level-text").textContent();
  const box = await control.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const pressed = Date.now();
  await page.mouse.down();
  const sending = page.locator("#sending");
  await page.locator('body[data-driving="yes"]').waitFor({ timeout });
  const held = await sending.textContent();
  await page.waitForTimeout(Math.max(0, holdMs - (Date.now() - pressed)));
  await page.mouse.up();
  const released = Date.now();
  await page.locator('body[data-driving="no"]').waitFor({ timeout });
  return {
    pressed,
    released,
    fullStick,
    held,
    let_go: await sending.textContent(),
    connection: await page.locator("#connection").textContent(),
    boat: await page.locator("#boat-status").textContent(),
  };
}

const browser = await chromium.launch({
  executablePath: execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
  headless: true,
  args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
});
const outside = [];
const errors = [];
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  // Nothing but this machine: the forwards to the VM are on 127.0.0.1.
  await context.route("**/*", (route) => {
    if (new URL(route.request().url()).hostname === "127.0.0.1") return route.continue();
    outside.push(route.request().url());
    return route.abort();
  });
  await context.addInitScript(() => localStorage.setItem("boatd.tiles", ""));
  const page = await context.newPage();
  page.on("pageerror", (error) => errors.push(error.message));
  // What the page said, for a run that fails: its console and its sockets.
  const said = [];
  page.on("console", (message) => said.push(`console ${message.type()}: ${message.text()}`));
  page.on("websocket", (socket) => {
    said.push(`websocket ${socket.url()} opened`);
    socket.on("socketerror", (error) => said.push(`websocket error: ${error}`));
    socket.on("close", () => said.push("websocket closed"));
  });
  await page.goto(url, { timeout });
  let result;
  try {
    result = await driveLeftForward(page);
  } catch (error) {
    const badges = await page
      .locator("#connection, #boat-status")
      .allTextContents()
      .catch(() => []);
    console.error(`the page showed: ${JSON.stringify(badges)}; errors: ${JSON.stringify(errors)}\n${said.join("\n")}`);
    throw error;
  }
  // The boat badge follows the retained status; it is online by now.
  await page.locator("#boat-status", { hasText: "online" }).waitFor({ timeout }).catch(() => {});
  result.boat = await page.locator("#boat-status").textContent();
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(JSON.stringify({ ...result, outside, errors }));
} finally {
  await browser.close();
}
