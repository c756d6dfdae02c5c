// Loads the launcher page in headless Chromium with a mock bridge in place of the shell.
// The page is served from a fake origin with the same content security policy the shell
// sends, so any inline script or style would be refused here too.
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const UI_DIR = fileURLToPath(new URL("../../ui/", import.meta.url));
const ORIGIN = "http://launcher.test";
export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; " +
  "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".webp": "image/webp" };

export const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// Scroll bars are drawn as in the window, so the room they take counts in every layout check.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: CHROMIUM_ARGS, ignoreDefaultArgs: ["--hide-scrollbars"],
  });
}

// A fresh record's snapshot; cases override what they need.
export const FRESH = Object.freeze({
  discord: null, steam: null, checkingApps: true, state: "signedout", connected: false, canKill: false,
  position: 0, version: "0.1.12", gameAddress: null, verifiedMods: null, modBackup: null, launchError: null, error: null,
});
export const DISCORD = { id: "123456789012345678", name: "Fah" };
export const STEAM = { id: "76561198000000001", name: "fah_steam" };
export const snap = (over = {}) => ({ ...FRESH, checkingApps: false, ...over });

// The mock bridge: every call is recorded; answers come from `handlers` ({ok}, {error} or
// "hold" to answer later from the test).
function installMock(handlers) {
  const mock = { calls: [], handlers, held: [], listeners: {}, violations: [] };
  window.__mock = mock;
  document.addEventListener("securitypolicyviolation", (e) => mock.violations.push(e.violatedDirective));
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.tolvaneShell = Object.freeze({
    invoke(cmd, args) {
      mock.calls.push({ cmd, args: args === undefined ? "none" : clone(args) });
      const h = mock.handlers[cmd] ?? { error: `unmocked ${cmd}` };
      if (h === "hold") return new Promise((resolve, reject) => mock.held.push({ cmd, resolve, reject }));
      return "error" in h ? Promise.reject(h.error) : Promise.resolve(clone(h.ok));
    },
    listen(event, fn) {
      (mock.listeners[event] ??= []).push(fn);
      return Promise.resolve(() => {});
    },
  });
  mock.emit = (event, payload) => (mock.listeners[event] ?? []).forEach((fn) => fn(payload));
  mock.release = (cmd, outcome) => {
    const i = mock.held.findIndex((h) => h.cmd === cmd);
    const [h] = mock.held.splice(i, 1);
    if ("error" in outcome) h.reject(outcome.error);
    else h.resolve(outcome.ok);
  };
}

export const DEFAULT_HANDLERS = {
  snapshot: { ok: FRESH },
  server_population: { ok: { online: 12, capacity: 64 } },
  find_game_folder: { ok: true },
  check_update: { ok: false },
};

// Opens the page with the given answers. Timers are faked: they run only when the test
// advances the clock, so every render the test sees is one it caused. `options` may set the
// display scale (deviceScaleFactor) or another window size (viewport).
export async function openPage(browser, handlers = {}, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1060, height: 690 }, ...options });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const path = normalize(new URL(route.request().url()).pathname).replace(/^\/+/, "");
    try {
      const body = await readFile(join(UI_DIR, path || "index.html"));
      await route.fulfill({
        status: 200, body,
        headers: { "content-type": TYPES[extname(path)] ?? "application/octet-stream", "content-security-policy": CSP },
      });
    } catch {
      await route.fulfill({ status: 404, body: "" });
    }
  });
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
  const page = await context.newPage();
  // Installed, the fake clock still runs with real time; held, a slow machine cannot fire
  // the page's timers between the steps of a test: only runFor moves it. (It can only be
  // held at a time still to come; no page has set a timer yet.)
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(60000);
  await page.addInitScript(installMock, { ...DEFAULT_HANDLERS, ...handlers });
  await page.goto(`${ORIGIN}/index.html`);
  await settle(page);
  return page;
}

// Lets every already-answered promise chain run to its end.
export async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 50; i++) await Promise.resolve();
  });
}

export async function setHandler(page, cmd, handler) {
  await page.evaluate(([c, h]) => { window.__mock.handlers[c] = h; }, [cmd, handler]);
}

export async function calls(page, cmd) {
  return page.evaluate((c) => window.__mock.calls.filter((x) => !c || x.cmd === c), cmd);
}

// The parts of the view the render rules decide.
export async function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => { const n = $(id); return !n.hidden && !n.closest("[hidden]"); };
    const ids = ["access-title", "task", "discord-state", "steam-state", "discord-account", "steam-account",
      "login", "authorize", "reload", "controls", "enter", "leave", "modline", "mods-status", "mod-progress",
      "mod-settings", "mod-folder", "mod-full-check", "mod-backup", "kill", "choose-folder", "cancel-sign-in", "login-wait", "update-note", "copy-error", "error", "connection", "population", "version", "update", "logout"];
    const out = { focus: document.activeElement?.id || "" };
    for (const id of ids) {
      const n = $(id);
      out[id] = { text: n.textContent, shown: shown(id), disabled: n.disabled === true, title: n.title, ready: n.dataset.ready };
    }
    out["mod-progress"].value = $("mod-progress").hasAttribute("value") ? $("mod-progress").value : null;
    return out;
  });
}
