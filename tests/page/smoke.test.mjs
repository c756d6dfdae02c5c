// The real desktop program under Xvfb: window, page, bridge, second start, close.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

const run = promisify(execFile);
const LAUNCHER = process.env.TOLVANE_LAUNCHER;
const X_CLOSE = process.env.TOLVANE_X_CLOSE;
const X_TRAY_WATCH = process.env.TOLVANE_X_TRAY_WATCH;
const ARTEFACTS = process.env.TOLVANE_ARTEFACT_DIR || join(process.cwd(), "artefacts");
const PANEL = "#19231d";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let xvfb;
let watcher;
let display;
let home;
let env;

async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// What the tray stand-in saw, in order: icons that docked, windows that were mapped, and the
// marks the test set on the root window.
const seen = { trays: [], maps: [], syncs: [] };

// Returns once the stand-in has reported every window mapped before this call: the X server
// delivers the mark's event after theirs.
let marks = 0;
async function caughtUp() {
  const mark = ++marks;
  await run("xprop", ["-root", "-f", "_TOLVANE_SYNC", "32c", "-set", "_TOLVANE_SYNC", String(mark)], { env });
  await until("the tray stand-in to catch up", () => seen.syncs.includes(mark));
}

function startWatcher() {
  const child = spawn(X_TRAY_WATCH, [], { env, stdio: ["ignore", "pipe", "inherit"] });
  let text = "";
  child.stdout.on("data", (d) => {
    text += d;
    let nl;
    while ((nl = text.indexOf("\n")) >= 0) {
      const [kind, window, pid] = text.slice(0, nl).split(" ");
      text = text.slice(nl + 1);
      if (kind === "ready") child.emit("ready");
      else if (kind === "sync") seen.syncs.push(Number(window));
      else (kind === "tray" ? seen.trays : seen.maps).push({ window, pid: Number(pid) });
    }
  });
  return new Promise((resolve, reject) => {
    child.once("ready", () => resolve(child));
    child.once("exit", () => reject(new Error("the tray stand-in did not start")));
  });
}

const x = (cmd, args) => run(cmd, args, { env }).then((r) => r.stdout.trim(), () => "");

function startLauncher() {
  const child = spawn(LAUNCHER, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  child.stderrText = "";
  child.stderr.on("data", (d) => { child.stderrText += d; });
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

async function mainWindow() {
  const ids = (await x("xdotool", ["search", "--name", "^Tolvane ZU-ZU$"])).split(/\s+/).filter(Boolean);
  for (const id of ids) {
    const info = await x("xwininfo", ["-id", id]);
    if (/Width: 1060/.test(info)) return { id, info };
  }
  return null;
}

const namedWindows = async () =>
  (await x("xdotool", ["search", "--name", "^Tolvane ZU-ZU$"])).split(/\s+/).filter(Boolean).sort();

const mapped = async (id) => /Map State: IsViewable/.test(await x("xwininfo", ["-id", id]));

// The launcher's web processes (WebKitWebProcess, WebKitNetworkProcess, also inside the
// sandbox's own processes), as "pid name".
async function webProcesses(pid) {
  const found = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    const comm = (await readFile(`/proc/${p}/comm`, "utf8").catch(() => "")).trim();
    if (comm.startsWith("WebKit")) found.push(`${p} ${comm}`);
    const tasks = await run("sh", ["-c", `cat /proc/${p}/task/*/children 2>/dev/null`]).then((r) => r.stdout, () => "");
    queue.push(...tasks.split(/\s+/).filter(Boolean).map(Number));
  }
  return found.sort();
}

async function pixel(file, px, py) {
  const out = await x("convert", [file, "-crop", `1x1+${px}+${py}`, "-depth", "8", "txt:-"]);
  return (out.match(/#[0-9A-F]{6}/i) || [""])[0].toLowerCase();
}

before(async () => {
  assert.ok(LAUNCHER, "TOLVANE_LAUNCHER names the program under test");
  home = await mkdtemp(join(tmpdir(), "tolvane-smoke-"));
  await mkdir(ARTEFACTS, { recursive: true });
  xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.on("exit", () => reject(new Error("Xvfb did not start")));
  });
  env = {
    PATH: process.env.PATH, DISPLAY: display, HOME: home, XDG_RUNTIME_DIR: home,
    XDG_CONFIG_HOME: join(home, "config"), XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"),
    TOLVANE_SHELL_TRACE: "1", TOLVANE_DEV_INSTANCE_NAME: `tolvane-launcher-smoke-${process.pid}`,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || "detect_leaks=0",
  };
  assert.ok(X_TRAY_WATCH, "TOLVANE_X_TRAY_WATCH names the tray stand-in");
  watcher = await startWatcher();
});

after(async () => {
  watcher?.kill();
  xvfb?.kill();
  if (home) await rm(home, { recursive: true, force: true });
});

test("the launcher window: page, bridge, second start, close", async () => {
  const first = startLauncher();
  try {
    const win = await until("the main window", mainWindow, 60000);
    assert.match(win.info, /Height: 690/);
    await until("the window to be shown", () => mapped(win.id));

    const hints = await x("xprop", ["-id", win.id, "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"]);
    const motif = hints.match(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)/)[1].split(",").map((s) => Number(s.trim()));
    assert.ok(motif[0] & 2, "decorations are specified");
    assert.equal(motif[2], 0, "no decorations");
    assert.equal(motif[1] & 0x10, 0, "no maximise function");
    assert.match(hints, /minimum size: 1060 by 690/);
    assert.match(hints, /maximum size: 1060 by 690/);

    await until("the page to get a snapshot through the bridge", () => /answered snapshot \(ok\)/.test(first.stderrText));
    // The first paint lands some frames after the answer: shoot until the page shows.
    const shot = join(ARTEFACTS, "launcher-window.png");
    const painted = async () => {
      await run("import", ["-window", win.id, shot], { env });
      return (await pixel(shot, 700, 682)) === PANEL && Number(await x("identify", ["-format", "%k", shot])) > 200;
    };
    await until("the first paint", painted).catch(() => {});
    assert.equal(await pixel(shot, 700, 682), PANEL, "the panel's foot shows the page's panel colour");
    const colours = Number(await x("identify", ["-format", "%k", shot]));
    assert.ok(colours > 200, `the page painted (${colours} colours)`);

    // One tray icon, the launcher's own.
    await until("the tray icon", () => seen.trays.length > 0);
    const trayIcons = seen.trays.length;
    assert.equal(trayIcons, 1, "one tray icon");

    // The page's minimise button hides the window; a second start brings it back and
    // makes no window or tray icon of its own at any moment of its life.
    const windowsBefore = await namedWindows();
    await run("xdotool", ["mousemove", "--window", win.id, "990", "18", "click", "1"], { env });
    await until("the window to hide", async () => !(await mapped(win.id)));
    // Off the button, so its tooltip does not open when the window comes back.
    await run("xdotool", ["mousemove", "1279", "799"], { env });
    const mapsBefore = seen.maps.length;
    const second = startLauncher();
    const secondEnd = await second.exited;
    assert.deepEqual(secondEnd, { code: 0, signal: null });
    await until("the window to come back", () => mapped(win.id));
    await until("the stand-in to see it back", () => seen.maps.slice(mapsBefore).some((m) => m.window === win.id));
    await caughtUp();
    const foreign = seen.maps.slice(mapsBefore).filter((m) => m.window !== win.id && m.pid !== first.pid);
    assert.deepEqual(foreign, [], "the second copy mapped no window");
    assert.equal(seen.trays.length, trayIcons, "the second copy made no tray icon");
    const focus = await until("focus", async () => {
      const f = await x("xdotool", ["getwindowfocus"]);
      return f === win.id ? f : null;
    }, 10000);
    assert.equal(focus, win.id);
    assert.deepEqual(await namedWindows(), windowsBefore);

    // Closing the window the way a window manager does ends the program with 0.
    await run(X_CLOSE, [win.id], { env });
    const end = await Promise.race([first.exited, sleep(15000).then(() => null)]);
    assert.deepEqual(end, { code: 0, signal: null });
  } finally {
    first.kill("SIGKILL");
  }
});

test("the page goes while the window is hidden for the game, comes back painted, and is asked on a close", async () => {
  const first = startLauncher();
  try {
    const win = await until("the main window", mainWindow, 60000);
    await until("the window to be shown", () => mapped(win.id));
    await until("the page to get a snapshot", () => /answered snapshot \(ok\)/.test(first.stderrText));
    const windows = await namedWindows();
    const page = await until("the web processes", async () => {
      const p = await webProcesses(first.pid);
      return p.some((l) => l.endsWith("WebKitWebProces")) ? p : null;
    });

    // The player's own minimise keeps the page: the same processes serve it when it is back.
    await run("xdotool", ["mousemove", "--window", win.id, "990", "18", "click", "1"], { env });
    await until("the window to hide", async () => !(await mapped(win.id)));
    await run("xdotool", ["mousemove", "1279", "799"], { env });
    assert.deepEqual(await startLauncher().exited, { code: 0, signal: null });
    await until("the window to come back", () => mapped(win.id));
    assert.deepEqual(await webProcesses(first.pid), page, "the player's hide kept the page");

    // Hidden for the game (SIGUSR2 in a dev build stands for the server's report): the web
    // view and every process it started end.
    first.kill("SIGUSR2");
    await until("the window to hide for the game", async () => !(await mapped(win.id)));
    await until("the page's processes to end", async () => (await webProcesses(first.pid)).length === 0);
    first.kill("SIGUSR2");  // connected again: nothing more to let go of

    // A second copy asks twice while the new page is on its way: one page, one window.
    const trace = first.stderrText.length;
    const mapsBefore = seen.maps.length;
    const asks = [startLauncher(), startLauncher()];
    for (const ask of asks) assert.deepEqual(await ask.exited, { code: 0, signal: null });
    await until("the window to come back", () => mapped(win.id));
    const shot = join(ARTEFACTS, "launcher-window-rebuilt.png");
    await run("import", ["-window", win.id, shot], { env });
    assert.equal(await pixel(shot, 700, 682), PANEL, "the rebuilt page had painted when the window showed");
    assert.deepEqual(await namedWindows(), windows);
    const again = await webProcesses(first.pid);
    assert.equal(again.filter((l) => l.endsWith("WebKitWebProces")).length, 1, `one new web process: ${again}`);
    await until("the new page to get a snapshot", () => /answered snapshot \(ok\)/.test(first.stderrText.slice(trace)));
    await sleep(500);
    assert.equal(seen.maps.slice(mapsBefore).filter((m) => m.pid === first.pid || m.window === win.id).length, 1,
                 "the window was mapped once");

    // Closed from outside while hidden for the game with the page let go of: the game may be
    // running, so the page is built again and asked; with no game to lose it ends the launcher.
    first.kill("SIGUSR2");
    await until("the window to hide again", async () => !(await mapped(win.id)));
    await until("the page's processes to end again", async () => (await webProcesses(first.pid)).length === 0);
    const asked = first.stderrText.length;
    await run(X_CLOSE, [win.id], { env });
    const end = await Promise.race([first.exited, sleep(30000).then(() => null)]);
    assert.match(first.stderrText.slice(asked), /close asked of the page/, "the page built again was asked");
    assert.deepEqual(end, { code: 0, signal: null }, first.stderrText.slice(asked));
  } finally {
    first.kill("SIGKILL");
  }
});
