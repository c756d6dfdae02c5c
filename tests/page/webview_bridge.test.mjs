// The WebView2 shell's bridge script in Chromium, against a fake window.chrome.webview
// that records what the page posts and lets the test answer as the host would.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, test } from "node:test";
import { promisify } from "node:util";
import { launchBrowser } from "./harness.mjs";

const TOOL = process.env.TOLVANE_PRINT_BRIDGE_SCRIPT;
const ORIGIN = "http://launcher.test";

let browser;
let script;
before(async () => {
  assert.ok(TOOL, "TOLVANE_PRINT_BRIDGE_SCRIPT names the script printer");
  script = (await promisify(execFile)(TOOL, ["webview"])).stdout;
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

function fakeWebView() {
  const posted = [];
  const listeners = [];
  window.__posted = posted;
  // What the host's PostWebMessageAsJson does: a message event with the parsed object.
  window.__host = (json) => { for (const fn of listeners) fn({ data: JSON.parse(json) }); };
  window.chrome = { webview: {
    postMessage: (m) => { posted.push(m); },
    addEventListener: (type, fn) => { if (type === "message") listeners.push(fn); },
  } };
}

async function openPage() {
  const context = await browser.newContext();
  await context.route(`${ORIGIN}/**`, (route) => route.fulfill({
    status: 200, contentType: "text/html",
    body: '<!doctype html><div id="strip" data-drag-region style="height:40px">strip</div><div id="other">x</div>',
  }));
  const page = await context.newPage();
  await page.addInitScript(fakeWebView);
  await page.addInitScript(script);
  await page.goto(`${ORIGIN}/index.html`);
  return page;
}

const posted = (page) => page.evaluate(() => window.__posted.map((m) => JSON.parse(m)));

test("commands, answers and events cross the WebView2 channel as the shells' messages", async () => {
  const page = await openPage();
  try {
    await page.evaluate(() => {
      window.__results = {};
      const keep = (name, p) => p.then((v) => { window.__results[name] = { ok: v }; }, (e) => { window.__results[name] = { error: e }; });
      keep("snap", window.tolvaneShell.invoke("snapshot"));
      keep("save", window.tolvaneShell.invoke("save_mod_choices", { excluded: ["a"] }));
      keep("nothing", window.tolvaneShell.invoke("hide_window"));
      const cyclic = {};
      cyclic.self = cyclic;
      keep("unsendable", window.tolvaneShell.invoke("queue", cyclic));
    });
    assert.deepEqual(await posted(page), [
      { id: 1, cmd: "snapshot" },
      { id: 2, cmd: "save_mod_choices", args: { excluded: ["a"] } },
      { id: 3, cmd: "hide_window" },
    ]);

    // Answers out of order, one for nobody, then the rest.
    await page.evaluate(() => {
      window.__host('{"id":2,"error":"บันทึกไม่สำเร็จ"}');
      window.__host('{"id":99,"ok":true}');
      window.__host('{"id":1,"ok":{"state":"signedout"}}');
      window.__host('{"id":3,"ok":null}');
    });
    await page.waitForFunction(() => Object.keys(window.__results).length === 4);
    const results = await page.evaluate(() => window.__results);
    assert.deepEqual(results.snap, { ok: { state: "signedout" } });
    assert.deepEqual(results.save, { error: "บันทึกไม่สำเร็จ" });
    assert.deepEqual(results.nothing, { ok: null });
    assert.equal(typeof results.unsendable.error, "string");

    // Events reach every listener of their name, and stop after unlisten.
    const events = await page.evaluate(async () => {
      const got = [];
      const stop = await window.tolvaneShell.listen("tolvane-mod-progress", (p) => got.push(["a", p]));
      await window.tolvaneShell.listen("tolvane-mod-progress", (p) => got.push(["b", p]));
      await window.tolvaneShell.listen("other", (p) => got.push(["other", p]));
      window.__host('{"event":"tolvane-mod-progress","payload":{"stage":"checking","percent":null}}');
      stop();
      window.__host('{"event":"tolvane-mod-progress","payload":{"stage":"done","percent":100}}');
      return got;
    });
    assert.deepEqual(events, [
      ["a", { stage: "checking", percent: null }],
      ["b", { stage: "checking", percent: null }],
      ["b", { stage: "done", percent: 100 }],
    ]);
    assert.equal(await page.evaluate(() => window.tolvaneShell.listen("x", 5).catch((e) => e)), "handler must be a function");

    // An event that came while nobody listened for its name (a close request to a page whose
    // script has not run yet) waits for the first listener: the last one of that name, once.
    const late = await page.evaluate(async () => {
      const got = [];
      const pause = () => new Promise((r) => setTimeout(r, 20));
      window.__host('{"event":"tolvane-quit-request","payload":1}');
      window.__host('{"event":"tolvane-quit-request","payload":2}');
      await window.tolvaneShell.listen("tolvane-quit-request", (p) => got.push(["first", p]));
      await pause();
      await window.tolvaneShell.listen("tolvane-quit-request", (p) => got.push(["second", p]));
      await pause();
      return got;
    });
    assert.deepEqual(late, [["first", 2]]);

    // Pressing the strip asks the host to move the window; elsewhere, nothing.
    const before = (await posted(page)).length;
    await page.click("#other");
    await page.click("#strip");
    assert.deepEqual((await posted(page)).slice(before), [{ window: "drag" }]);

    // The page cannot replace the bridge.
    const replaced = await page.evaluate(() => {
      try { window.tolvaneShell = null; } catch { /* strict-mode pages throw */ }
      return typeof window.tolvaneShell.invoke;
    });
    assert.equal(replaced, "function");
  } finally {
    await page.context().close();
  }
});
