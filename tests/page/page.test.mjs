// The launcher page against a mock bridge: render rules, action flows, dialogs, events.
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  DISCORD, FRESH, STEAM, calls, launchBrowser, openPage, setHandler, settle, snap, view,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withPage(handlers, fn) {
  const page = await openPage(browser, handlers);
  try {
    await fn(page);
  } finally {
    await page.context().close();
  }
}

// Checks only the listed properties of the listed elements.
function expectView(v, expected, label) {
  for (const [id, props] of Object.entries(expected)) {
    if (id === "focus") {
      assert.equal(v.focus, props, `${label}: focus`);
      continue;
    }
    for (const [key, value] of Object.entries(props)) assert.deepEqual(v[id][key], value, `${label}: #${id}.${key}`);
  }
}

const signedIn = (over = {}) => snap({ discord: DISCORD, steam: STEAM, state: "idle", ...over });

describe("render rules", () => {
  const cases = [
    {
      name: "fresh core: everything is being checked, nothing takes focus",
      snapshot: FRESH, folder: { ok: true },
      expect: {
        "access-title": { text: "ตรวจความพร้อม" }, task: { text: "กำลังตรวจ Discord และ Steam บนเครื่อง" },
        "discord-state": { text: "กำลังตรวจสอบ", ready: "false" }, "steam-state": { text: "กำลังตรวจสอบ" },
        "discord-account": { shown: false }, authorize: { disabled: true, shown: true }, controls: { shown: false },
        modline: { shown: false }, logout: { shown: false }, version: { text: "v0.1.12" }, error: { shown: false },
        connection: { text: "ยังไม่ได้เชื่อมต่อ" }, focus: "",
      },
    },
    {
      name: "waiting with position 3",
      snapshot: signedIn({ state: "waiting", position: 3 }), folder: { ok: true },
      expect: {
        "access-title": { text: "เข้าเซิร์ฟเวอร์" }, task: { text: "อยู่ในคิวลำดับ 3" }, login: { shown: false },
        controls: { shown: true }, enter: { shown: false }, leave: { shown: true, disabled: false },
        update: { disabled: true }, "mod-settings": { shown: true, disabled: true }, logout: { shown: true },
      },
    },
    {
      name: "a state without a caption shows the pre-sign-in line",
      snapshot: signedIn({ state: "maintenance" }), folder: { ok: true },
      expect: { task: { text: "ใช้บัญชี Discord และ Steam ที่เปิดอยู่บนเครื่อง" }, enter: { shown: false }, leave: { shown: false } },
    },
    {
      name: "only Discord ready",
      snapshot: snap({ discord: DISCORD }), folder: { ok: true },
      expect: {
        task: { text: "เปิดและเข้าสู่ระบบในแอปที่ยังไม่พร้อมก่อนเข้าเล่น" },
        "discord-state": { text: "พร้อม", ready: "true" }, "steam-state": { text: "ยังไม่พร้อม", ready: "false" },
        "discord-account": { shown: true, text: "Fah (123456789012345678)" }, "steam-account": { shown: false },
        authorize: { disabled: true }, reload: { disabled: false }, focus: "reload",
      },
    },
    {
      name: "both ready before sign-in focuses authorize",
      snapshot: snap({ discord: DISCORD, steam: STEAM }), folder: { ok: true },
      expect: { authorize: { disabled: false }, focus: "authorize", update: { disabled: false } },
    },
    {
      name: "empty and missing account names",
      snapshot: snap({ discord: { id: "123456789012345678", name: "" }, steam: { id: "76561198000000001", name: null } }),
      folder: { ok: true },
      expect: {
        "discord-account": { text: "ไม่พบชื่อแสดงผล (123456789012345678)" },
        "steam-account": { text: "ไม่พบชื่อแสดงผล (76561198000000001)" },
      },
    },
    {
      name: "authorizing disables both sign-in buttons",
      snapshot: snap({ discord: DISCORD, steam: STEAM, state: "authorizing" }), folder: { ok: true },
      expect: {
        task: { text: "กดอนุญาตในแอป Discord เมื่อมีคำขอขึ้นมา" }, login: { shown: true },
        authorize: { disabled: true }, reload: { disabled: true }, update: { disabled: true }, "access-title": { text: "ตรวจความพร้อม" },
      },
    },
    { name: "verifiedMods null", snapshot: signedIn({ verifiedMods: null }), folder: { ok: true }, expect: { "mods-status": { text: "ตรวจม็อดก่อนเข้าเกม" } } },
    { name: "verifiedMods 0", snapshot: signedIn({ verifiedMods: 0 }), folder: { ok: true }, expect: { "mods-status": { text: "ไม่มีม็อดที่เลือก" } } },
    { name: "verifiedMods 12", snapshot: signedIn({ verifiedMods: 12 }), folder: { ok: true }, expect: { "mods-status": { text: "ตรวจแล้ว 12 ไฟล์" } } },
    {
      name: "game folder missing before sign-in: only the browse button",
      snapshot: snap({ discord: DISCORD }), folder: { ok: false },
      expect: {
        modline: { shown: true }, "mod-folder": { shown: true, disabled: false }, "mod-settings": { shown: false },
        "mods-status": { text: "ไม่พบโฟลเดอร์ Hogwarts Legacy" }, "mod-progress": { shown: false },
      },
    },
    {
      name: "game folder found after sign-in: only the optional-mods button, enter focused",
      snapshot: signedIn({ modBackup: "ย้ายไฟล์เดิมไปไว้ที่ X" }), folder: { ok: true },
      expect: {
        modline: { shown: true }, "mod-folder": { shown: false }, "mod-settings": { shown: true, disabled: false },
        enter: { shown: true, disabled: false }, "mod-backup": { shown: true, text: "ย้ายไฟล์เดิมไปไว้ที่ X" }, focus: "enter",
      },
    },
    {
      name: "signed in without a game folder: choosing one is the main button, and focused",
      snapshot: signedIn(), folder: { ok: false },
      expect: {
        enter: { shown: false }, "choose-folder": { shown: true, disabled: false }, "mod-folder": { shown: false },
        task: { text: "เลือกโฟลเดอร์เกมก่อนเข้าคิว" }, focus: "choose-folder",
      },
    },
    {
      name: "game running: ending it offered but not focused, the rest unavailable",
      snapshot: signedIn({ state: "connected", connected: true, canKill: true, gameAddress: "127.0.0.1:7777" }),
      folder: { ok: false },
      expect: {
        kill: { shown: true, disabled: false }, enter: { shown: false }, update: { disabled: true },
        "mod-settings": { disabled: true }, "mod-folder": { disabled: true }, focus: "",
        connection: { text: "เชื่อมต่ออยู่", title: "127.0.0.1:7777" }, task: { text: "กำลังเล่นอยู่บนเซิร์ฟเวอร์" },
      },
    },
    {
      name: "connecting",
      snapshot: signedIn({ state: "connecting", canKill: true }), folder: { ok: true },
      expect: { connection: { text: "กำลังเข้าเกม", title: "" }, task: { text: "กำลังเปิด ArcaneMP และเชื่อมต่อเกม" } },
    },
    {
      name: "full keeps enter and update available",
      snapshot: signedIn({ state: "full" }), folder: { ok: true },
      expect: { task: { text: "คิวเต็ม กรุณาลองใหม่" }, enter: { shown: true }, update: { disabled: false } },
    },
    {
      name: "the snapshot's error wins over the launch error",
      snapshot: signedIn({ error: "เซิร์ฟเวอร์ปฏิเสธ", launchError: "เกมปิดก่อนเชื่อมต่อ" }), folder: { ok: true },
      expect: { error: { shown: true, text: "เซิร์ฟเวอร์ปฏิเสธ" } },
    },
    {
      name: "the launch error shows alone",
      snapshot: signedIn({ launchError: "เกมปิดก่อนเชื่อมต่อ" }), folder: { ok: true },
      expect: { error: { shown: true, text: "เกมปิดก่อนเชื่อมต่อ" } },
    },
    {
      name: "a failed action wins over the snapshot's errors",
      snapshot: signedIn({ error: "เซิร์ฟเวอร์ปฏิเสธ", launchError: "เกมปิดก่อนเชื่อมต่อ" }),
      folder: { error: "หาโฟลเดอร์ตั้งค่า Launcher ไม่พบ" },
      expect: { error: { shown: true, text: "หาโฟลเดอร์ตั้งค่า Launcher ไม่พบ" }, "mods-status": { text: "ไม่พบโฟลเดอร์ Hogwarts Legacy" } },
    },
  ];

  for (const c of cases) {
    test(c.name, () => withPage({ snapshot: { ok: c.snapshot }, find_game_folder: c.folder }, async (page) => {
      expectView(await view(page), c.expect, c.name);
      assert.deepEqual(await page.evaluate(() => window.__mock.violations), [], "content security policy violations");
    }));
  }
});

describe("start-up and polling", () => {
  test("a page built again after the game starts the same, without an update check", () => withPage({}, async (page) => {
    await page.evaluate(() => { location.hash = "#shown-again"; location.reload(); });
    await page.waitForFunction(() => window.__mock?.calls.length >= 3);
    await settle(page);
    const cmds = (await calls(page)).map((c) => c.cmd);
    assert.deepEqual(cmds.slice(0, 3), ["snapshot", "server_population", "find_game_folder"]);
    assert.equal(cmds.includes("check_update"), false);
    assert.equal((await view(page)).update.disabled, false, "the update button still works");
  }));
  test("start-up calls, population and the poll timers", () => withPage({}, async (page) => {
    const first = (await calls(page)).map((c) => c.cmd);
    assert.deepEqual(first.slice(0, 4), ["snapshot", "server_population", "find_game_folder", "check_update"]);
    assert.deepEqual((await calls(page, "snapshot"))[0].args, "none");
    let v = await view(page);
    assert.equal(v.population.text, "12 / 64 ออนไลน์");
    assert.equal(v.population.title, "");

    await setHandler(page, "server_population", { error: "อ่านจำนวนผู้เล่นไม่ได้" });
    await page.clock.runFor(15000);
    await settle(page);
    v = await view(page);
    assert.equal(v.population.text, "— / — ออนไลน์");
    assert.equal(v.population.title, "อ่านจำนวนผู้เล่นจากเซิร์ฟเวอร์ไม่ได้");
    // Refresh at load plus one a second; the start-up update check refreshes once more.
    assert.equal((await calls(page, "snapshot")).length, 1 + 1 + 15);
    assert.equal((await calls(page, "server_population")).length, 2);
  }));

  test("a failed snapshot keeps the last picture", () => withPage({ snapshot: { ok: snap({ discord: DISCORD }) } }, async (page) => {
    await setHandler(page, "snapshot", { error: "busy" });
    await page.clock.runFor(3000);
    await settle(page);
    const v = await view(page);
    assert.equal(v["discord-state"].text, "พร้อม");
    assert.equal(v.error.shown, false);
  }));

  test("the task line is written only when its text changes", () => withPage({ snapshot: { ok: snap({ discord: DISCORD }) } }, async (page) => {
    await page.evaluate(() => {
      window.__taskWrites = 0;
      new MutationObserver((records) => { window.__taskWrites += records.length; })
        .observe(document.getElementById("task"), { childList: true, characterData: true, subtree: true });
    });
    await page.clock.runFor(5000);
    await settle(page);
    assert.equal(await page.evaluate(() => window.__taskWrites), 0);
    await setHandler(page, "snapshot", { ok: snap({ discord: DISCORD, steam: STEAM }) });
    await page.clock.runFor(3000);
    await settle(page);
    assert.ok(await page.evaluate(() => window.__taskWrites) > 0);
    const before = await page.evaluate(() => window.__taskWrites);
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await page.evaluate(() => window.__taskWrites), before);
    assert.equal((await view(page)).task.text, "ใช้บัญชี Discord และ Steam ที่เปิดอยู่บนเครื่อง");
  }));

  test("answers of the wrong shape are survived", () => withPage({
    snapshot: { ok: "not an object" }, server_population: { ok: { online: "many" } }, find_game_folder: { ok: "yes" },
    check_update: { ok: null },
  }, async (page) => {
    const v = await view(page);
    assert.equal(v.task.text, "กำลังตรวจ Discord และ Steam บนเครื่อง");
    assert.equal(v.population.text, "— / — ออนไลน์");
    assert.equal(v.update.text, "ตรวจอัปเดต");
  }));
});

describe("actions", () => {
  test("each button sends its command with its arguments", () => withPage({
    snapshot: { ok: snap({ discord: DISCORD, steam: STEAM }) }, sign_in: { ok: null }, reload_accounts: { ok: null },
  }, async (page) => {
    await page.click("#authorize");
    await settle(page);
    await page.click("#reload");
    await settle(page);
    await setHandler(page, "snapshot", { ok: signedIn({ state: "waiting", position: 2 }) });
    await setHandler(page, "queue", { ok: null });
    await setHandler(page, "sign_out", { ok: null });
    await page.clock.runFor(1000);
    await settle(page);
    await page.click("#leave");
    await settle(page);
    await page.click("#logout");
    await settle(page);
    const sent = (await calls(page)).filter((c) => !["snapshot", "server_population", "find_game_folder", "check_update"].includes(c.cmd));
    assert.deepEqual(sent, [
      { cmd: "sign_in", args: {} }, { cmd: "reload_accounts", args: {} },
      { cmd: "queue", args: { action: "leave" } }, { cmd: "sign_out", args: {} },
    ]);
  }));

  test("an action in flight blocks every other one and shows reload as checking", () => withPage({
    snapshot: { ok: snap({ discord: DISCORD, steam: STEAM }) }, reload_accounts: "hold", mod_choices: { ok: [] },
  }, async (page) => {
    await page.click("#reload");
    await settle(page);
    let v = await view(page);
    assert.equal(v["discord-state"].text, "กำลังตรวจสอบ");
    assert.equal(v["discord-account"].shown, false);
    assert.equal(v.authorize.disabled, true);
    assert.equal(v.reload.disabled, true);
    assert.equal(v.update.disabled, true);
    await page.evaluate(() => document.getElementById("update").click());
    await page.evaluate(() => document.getElementById("authorize").click());
    await settle(page);
    assert.equal((await calls(page, "check_update")).length, 1);
    assert.equal((await calls(page, "sign_in")).length, 0);
    await page.evaluate(() => window.__mock.release("reload_accounts", { error: "ตรวจไม่สำเร็จ" }));
    await settle(page);
    v = await view(page);
    assert.equal(v.error.text, "ตรวจไม่สำเร็จ");
    assert.equal(v.reload.disabled, false);
    assert.equal(v["discord-state"].text, "พร้อม");
  }));

  test("a failed enroll shows its error and looks for the game folder again", () => withPage({
    snapshot: { ok: signedIn() }, queue: { error: "ดาวน์โหลดม็อดไม่สำเร็จ" },
  }, async (page) => {
    assert.equal((await calls(page, "find_game_folder")).length, 1);
    await setHandler(page, "find_game_folder", { ok: false });
    await page.click("#enter");
    await settle(page);
    assert.deepEqual((await calls(page, "queue")).map((c) => c.args), [{ action: "enroll" }]);
    assert.equal((await calls(page, "find_game_folder")).length, 2);
    const v = await view(page);
    assert.equal(v.error.text, "ดาวน์โหลดม็อดไม่สำเร็จ");
    assert.equal(v["choose-folder"].shown, true);
    assert.equal(v.enter.shown, false);
  }));

  test("the full-check link enters the queue asking for every file to be read", () => withPage({
    snapshot: { ok: signedIn({ verifiedMods: 2 }) }, queue: "hold",
  }, async (page) => {
    let v = await view(page);
    assert.equal(v["mod-full-check"].shown, true);
    assert.equal(v["mod-full-check"].text, "ตรวจทุกไฟล์แล้วเข้าคิว");
    await page.focus("#mod-full-check");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.deepEqual((await calls(page, "queue")).map((c) => c.args), [{ action: "enroll", fullCheck: true }]);
    v = await view(page);
    assert.equal(await page.$eval("#enter", (n) => n.getAttribute("aria-disabled")), "true");
    assert.equal(v["mod-full-check"].shown, false);
    assert.equal(v.focus, "enter", "the keyboard is not left on a control that went");
    assert.equal(v["mods-status"].text, "กำลังตรวจไฟล์ม็อด…");
    await page.evaluate(() => window.__mock.release("queue", { ok: null }));
    await setHandler(page, "snapshot", { ok: signedIn({ state: "waiting", position: 1 }) });
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal((await view(page))["mod-full-check"].shown, false);
  }));

  test("a failed leave does not look for the game folder", () => withPage({
    snapshot: { ok: signedIn({ state: "waiting", position: 1 }) }, queue: { error: "ออกจากคิวไม่สำเร็จ" },
  }, async (page) => {
    await page.click("#leave");
    await settle(page);
    assert.equal((await calls(page, "find_game_folder")).length, 1);
    assert.equal((await view(page)).error.text, "ออกจากคิวไม่สำเร็จ");
  }));

  test("mod progress shows only while a queue enrolment runs", () => withPage({
    snapshot: { ok: signedIn({ verifiedMods: 4 }) }, queue: "hold",
  }, async (page) => {
    await page.evaluate(() => window.__mock.emit("tolvane-mod-progress", { stage: "downloading", percent: 40 }));
    await settle(page);
    let v = await view(page);
    assert.equal(v["mod-progress"].shown, false);
    assert.equal(v["mods-status"].text, "ตรวจแล้ว 4 ไฟล์");

    await page.click("#enter");
    await settle(page);
    v = await view(page);
    assert.equal(v["mod-progress"].shown, true);
    assert.equal(v["mod-progress"].value, null, "indeterminate before any percent");
    assert.equal(v["mods-status"].text, "กำลังตรวจไฟล์ม็อด…");

    const steps = [
      [{ stage: "downloading", percent: 40 }, "กำลังดาวน์โหลดม็อด 40%", 40],
      [{ stage: "installing", percent: null }, "กำลังสำรองและติดตั้งม็อด…", null],
      [{ stage: "unpacking", percent: 70 }, "กำลังตรวจไฟล์ม็อด…", 70],
      [{ stage: "ready", percent: 100 }, "ตรวจม็อดเสร็จแล้ว", 100],
    ];
    for (const [payload, text, value] of steps) {
      await page.evaluate((p) => window.__mock.emit("tolvane-mod-progress", p), payload);
      v = await view(page);
      assert.equal(v["mods-status"].text, text, payload.stage);
      assert.equal(v["mod-progress"].value, value, payload.stage);
    }
    await page.evaluate(() => window.__mock.release("queue", { ok: null }));
    await settle(page);
    v = await view(page);
    assert.equal(v["mod-progress"].shown, false);
    assert.equal(v["mods-status"].text, "ตรวจแล้ว 4 ไฟล์");
    await page.evaluate(() => window.__mock.emit("tolvane-mod-progress", { stage: "downloading", percent: 10 }));
    assert.equal((await view(page))["mods-status"].text, "ตรวจแล้ว 4 ไฟล์");
  }));

  test("browse sets the game folder when the player chose one", () => withPage({
    snapshot: { ok: signedIn() }, find_game_folder: { ok: false }, browse_game_folder: { ok: true },
  }, async (page) => {
    await page.click("#choose-folder");
    await settle(page);
    assert.deepEqual((await calls(page, "browse_game_folder"))[0].args, "none");
    const v = await view(page);
    assert.equal(v["choose-folder"].shown, false);
    assert.equal(v.enter.disabled, false);
  }));

  test("title-bar buttons hide and quit", () => withPage({ hide_window: { ok: null }, quit_launcher: "hold" }, async (page) => {
    await page.click("#minimize");
    await page.click("#quit");
    await settle(page);
    assert.deepEqual((await calls(page)).filter((c) => ["hide_window", "quit_launcher"].includes(c.cmd)),
      [{ cmd: "hide_window", args: "none" }, { cmd: "quit_launcher", args: "none" }]);
  }));
});

describe("update check", () => {
  const cases = [
    { name: "already up to date", answer: { ok: false }, text: "เป็นรุ่นล่าสุด", error: "" },
    { name: "core took over the update", answer: { ok: true }, text: "ตรวจอัปเดต", error: "" },
    // The start-up check's failure is only a footer note (see "the start-up update check").
    { name: "failed", answer: { error: "ตรวจอัปเดต Launcher ไม่สำเร็จ" }, text: "ตรวจอัปเดต", error: "" },
  ];
  for (const c of cases) {
    test(c.name, () => withPage({ snapshot: { ok: snap() }, check_update: "hold" }, async (page) => {
      let v = await view(page);
      assert.equal(v.update.text, "กำลังตรวจอัปเดต…");
      assert.equal(v.update.disabled, true);
      await page.evaluate((a) => window.__mock.release("check_update", a), c.answer);
      await settle(page);
      v = await view(page);
      assert.equal(v.update.text, c.text);
      assert.equal(v.update.disabled, false);
      assert.equal(v.error.text, c.error);
    }));
  }

  // The start-up check must not be taken for the player's request: only a press may hand
  // over again to a release whose install failed.
  test("only the button's check says the player asked", () => withPage({ snapshot: { ok: snap() } }, async (page) => {
    await settle(page);
    await page.click("#update");
    await settle(page);
    assert.deepEqual((await calls(page, "check_update")).map((c) => c.args), ["none", { asked: true }]);
  }));
});

describe("mod choices dialog", () => {
  const base = { snapshot: { ok: signedIn() }, save_mod_choices: { ok: null } };
  const dialogOpen = (page) => page.evaluate(() => document.getElementById("mod-choices-dialog").open);

  test("no optional entries: the placeholder line and only a close button", () => withPage({
    ...base, mod_choices: { ok: [{ id: "core", title: "Core", description: null, optional: false, selected: true }] },
  }, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    assert.equal(await dialogOpen(page), true);
    assert.equal(await page.textContent("#mod-choices"), "เซิร์ฟเวอร์ยังไม่มีม็อดเสริม");
    // Nothing to choose, so nothing to save: the dialog only closes.
    assert.equal(await page.isVisible("#save-mod-choices"), false);
    assert.equal(await page.textContent("#cancel-mod-choices"), "ปิด");
    await page.evaluate(() => document.getElementById("mod-choices-form").requestSubmit());
    await page.click("#cancel-mod-choices");
    await settle(page);
    assert.deepEqual(await calls(page, "save_mod_choices"), []);
    assert.equal(await dialogOpen(page), false);
  }));

  test("the exclusion list is built from unticked boxes", () => withPage({
    ...base,
    mod_choices: { ok: [
      { id: "maps", title: "<b>Maps</b>", description: "แผนที่", optional: true, selected: true },
      { id: "sounds", title: "Sounds", description: null, optional: true, selected: false },
      { id: "hud", title: "HUD", description: "", optional: true, selected: false },
      { id: "core", title: "Core", description: null, optional: false, selected: true },
    ] },
  }, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    const boxes = await page.$$eval("#mod-choices input", (list) => list.map((b) => [b.value, b.checked]));
    assert.deepEqual(boxes, [["maps", true], ["sounds", false], ["hud", false]]);
    // Server text is shown as text, never as markup.
    assert.equal(await page.$$eval("#mod-choices strong", (s) => s[0].textContent), "<b>Maps</b>");
    assert.equal(await page.$$eval("#mod-choices b", (s) => s.length), 0);
    await page.click("#mod-choices input[value=maps]");
    await page.click("#mod-choices input[value=sounds]");
    await page.evaluate(() => { document.querySelector("#mod-choices input[value=hud]").disabled = true; });
    await page.click("#save-mod-choices");
    await settle(page);
    assert.deepEqual((await calls(page, "save_mod_choices")).map((c) => c.args), [{ excluded: ["maps"] }]);
  }));

  test("a failed save stays in the dialog", () => withPage({
    ...base, mod_choices: { ok: [{ id: "a", title: "A", description: null, optional: true, selected: true }] },
    save_mod_choices: { error: "บันทึกไม่สำเร็จ" },
  }, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    assert.equal(await page.isVisible("#mod-choices-error"), false);
    await page.click("#save-mod-choices");
    await settle(page);
    assert.equal(await dialogOpen(page), true);
    assert.equal(await page.textContent("#mod-choices-error"), "บันทึกไม่สำเร็จ");
    assert.equal(await page.isVisible("#mod-choices-error"), true);
    assert.equal((await view(page)).error.shown, false);
    assert.equal(await page.isEnabled("#save-mod-choices"), true);
    await page.click("#cancel-mod-choices");
    assert.equal(await dialogOpen(page), false);
    assert.equal((await calls(page, "save_mod_choices")).length, 1);
  }));

  test("a failed lookup goes to the error line and opens nothing", () => withPage({
    ...base, mod_choices: { error: "เข้าสู่ระบบก่อน" },
  }, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    assert.equal(await dialogOpen(page), false);
    assert.equal((await view(page)).error.text, "เข้าสู่ระบบก่อน");
  }));
});

describe("layout", () => {
  test("two columns at the window size, one below 760 px", () => withPage({}, async (page) => {
    const columns = () => page.evaluate(() => {
      const brand = document.querySelector(".brand").getBoundingClientRect();
      const panel = document.querySelector(".panel").getBoundingClientRect();
      return { sideBySide: panel.left >= brand.right - 1, panelWidth: panel.width, scroll: document.documentElement.scrollWidth };
    });
    const wide = await columns();
    assert.equal(wide.sideBySide, true);
    assert.ok(wide.panelWidth >= 380, `panel ${wide.panelWidth}px`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), "19px");
    assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /Kanit.*Segoe UI/);
    await page.setViewportSize({ width: 700, height: 690 });
    const narrow = await columns();
    assert.equal(narrow.sideBySide, false);
    assert.ok(narrow.scroll <= 700);
  }));
});

describe("what a player meets", () => {
  const LONG_ERROR = "ติดตั้งม็อดไม่สำเร็จ: ย้ายไฟล์ C:\\Program Files (x86)\\Steam\\steamapps\\common\\Hogwarts Legacy\\Phoenix\\Content\\Paks\\~mods\\TolvaneZuZu_Core_P.pak ไปยังโฟลเดอร์สำรองไม่ได้ (The process cannot access the file because it is being used by another process. (os error 32)) กรุณาปิดเกมและโปรแกรมที่เปิดไฟล์นี้อยู่ แล้วลองกดเข้าคิวอีกครั้ง ระบบได้คืนไฟล์เดิมทั้งหมดให้แล้ว";
  const BACKUP = "ย้ายไฟล์ม็อดเดิม 3 ไฟล์ไปไว้ที่ C:\\Users\\Player\\AppData\\Local\\TavoMirkelRP\\Tolvane Mod Backups\\20240611-201533-4f2a แล้ว";

  const rect = (page, selector) => page.$eval(selector, (n) => {
    const r = n.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });
  // True when the element's middle is painted by the element itself, not covered or clipped.
  const onTop = (page, selector) => page.$eval(selector, (n) => {
    const r = n.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === n || n.contains(hit));
  });

  test("a long error with the backup notice is shown whole, and only the panel scrolls", () => withPage({
    snapshot: { ok: signedIn({ error: LONG_ERROR, modBackup: BACKUP }) },
  }, async (page) => {
    // The card sits under the stage; the backup notice follows it, below the fold here.
    for (const id of ["#enter", "#mod-settings", "#error"]) assert.equal(await onTop(page, id), true, `${id} visible`);
    // Nothing inside the panel scrolls by itself: the card is as tall as its text.
    const nested = await page.$$eval("#panel-body *", (nodes) => nodes
      .filter((n) => n.scrollHeight > n.clientHeight + 1 && ["auto", "scroll"].includes(getComputedStyle(n).overflowY))
      .map((n) => n.id || n.className));
    assert.deepEqual(nested, []);
    assert.equal(await page.$eval("#error", (n) => n.textContent), LONG_ERROR);
    // Scrolled to its end, the panel shows the whole card and the server line above the footer.
    await page.$eval("#panel-body", (n) => { n.scrollTop = n.scrollHeight; });
    const body = await rect(page, "#panel-body");
    const card = await rect(page, "#error-card");
    assert.ok(card.top >= body.top - 0.5 && card.bottom <= body.bottom + 0.5, `card ${JSON.stringify(card)} in ${JSON.stringify(body)}`);
    const footer = await rect(page, ".footer");
    for (const id of ["#mod-backup", "#connection", "#population"]) {
      assert.equal(await onTop(page, id), true, `${id} visible`);
      assert.ok((await rect(page, id)).bottom <= footer.top, `${id} above the footer`);
    }
  }));

  test("controls keep their places while the mod download shows its progress", () => withPage({
    snapshot: { ok: signedIn({ verifiedMods: 4, modBackup: BACKUP }) }, queue: "hold",
  }, async (page) => {
    const ids = ["#enter", "#mods-status", "#mod-settings", "#mod-backup", "#connection"];
    const before = await Promise.all(ids.map((id) => rect(page, id)));
    await page.click("#enter");
    await settle(page);
    await page.evaluate(() => window.__mock.emit("tolvane-mod-progress", { stage: "downloading", percent: 40 }));
    assert.equal((await view(page))["mod-progress"].shown, true);
    const during = await Promise.all(ids.map((id) => rect(page, id)));
    ids.forEach((id, i) => {
      for (const side of ["left", "top"]) {
        assert.ok(Math.abs(during[i][side] - before[i][side]) < 0.5, `${id} ${side}: ${before[i][side]} -> ${during[i][side]}`);
      }
    });
    const bar = await rect(page, "#mod-progress");
    assert.ok(bar.right <= during[2].left, "the bar stays beside the optional-mods button");
  }));

  test("the mod buttons stay beside their status line", () => withPage({
    snapshot: { ok: signedIn({ state: "active" }) }, find_game_folder: { ok: false },
  }, async (page) => {
    for (const width of [1060, 420]) {
      await page.setViewportSize({ width, height: 690 });
      const status = await rect(page, "#mods-status");
      for (const id of ["#mod-settings", "#mod-folder"]) {
        const button = await rect(page, id);
        assert.ok(button.top < status.bottom && button.left >= status.right, `${width}: ${id} ${JSON.stringify({ status, button })}`);
      }
    }
  }));

  test("pressing เข้าคิว from the keyboard keeps focus on a control", () => withPage({
    snapshot: { ok: signedIn() }, queue: "hold",
  }, async (page) => {
    assert.equal((await view(page)).focus, "enter");
    await page.keyboard.press("Space");
    await settle(page);
    assert.equal((await view(page)).focus, "enter");
    assert.equal(await page.$eval("#enter", (n) => n.getAttribute("aria-disabled")), "true");
    // A second press while the first runs sends nothing.
    await page.keyboard.press("Space");
    await settle(page);
    assert.equal((await calls(page, "queue")).length, 1);
    // In the queue, the leave button takes focus.
    await setHandler(page, "snapshot", { ok: signedIn({ state: "waiting", position: 4 }) });
    await page.evaluate(() => window.__mock.release("queue", { ok: null }));
    await settle(page);
    const v = await view(page);
    assert.equal(v.focus, "leave");
    assert.equal(v.enter.shown, false);
    assert.equal(await page.$eval("#enter", (n) => n.hasAttribute("aria-disabled")), false);
  }));

  test("focus moves only when the state changes, never after a click on empty space", () => withPage({
    snapshot: { ok: signedIn() },
  }, async (page) => {
    assert.equal((await view(page)).focus, "enter");
    await page.mouse.click(300, 300);
    await page.clock.runFor(5000);
    await settle(page);
    assert.equal((await view(page)).focus, "");
    await setHandler(page, "snapshot", { ok: signedIn({ state: "ready" }) });
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal((await view(page)).focus, "leave");
  }));

  test("mod stages are announced once each, not every percent", () => withPage({
    snapshot: { ok: signedIn() }, queue: "hold",
  }, async (page) => {
    await page.evaluate(() => {
      window.__announced = [];
      const node = document.getElementById("mod-announce");
      new MutationObserver(() => window.__announced.push(node.textContent))
        .observe(node, { childList: true, characterData: true, subtree: true });
    });
    await page.click("#enter");
    await settle(page);
    for (const percent of [10, 20, 30]) {
      await page.evaluate((p) => window.__mock.emit("tolvane-mod-progress", { stage: "downloading", percent: p }), percent);
    }
    await page.evaluate(() => window.__mock.emit("tolvane-mod-progress", { stage: "installing", percent: null }));
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__announced),
      ["กำลังตรวจไฟล์ม็อด…", "กำลังดาวน์โหลดม็อด", "กำลังสำรองและติดตั้งม็อด…"]);
  }));

  test("the account buttons say they wait for the start-up update check", () => withPage({
    snapshot: { ok: snap({ discord: DISCORD, steam: STEAM }) }, check_update: "hold",
  }, async (page) => {
    const note = () => page.$eval("#login-wait", (n) => ({ shown: !n.hidden, text: n.textContent }));
    const describedBy = () => page.$eval("#authorize", (n) => n.getAttribute("aria-describedby"));
    assert.deepEqual(await note(), { shown: true, text: "รอตรวจอัปเดตให้เสร็จก่อน แล้วจึงเชื่อมบัญชีได้" });
    assert.equal(await describedBy(), "login-wait");
    assert.equal((await view(page)).authorize.disabled, true);
    await page.evaluate(() => window.__mock.release("check_update", { ok: false }));
    await settle(page);
    assert.equal((await note()).shown, false);
    assert.equal(await describedBy(), null);
    assert.equal((await view(page)).authorize.disabled, false);
  }));

  test("labels, descriptions, selection and colours a player relies on", () => withPage({
    snapshot: { ok: signedIn({ modBackup: BACKUP, state: "full" }) }, find_game_folder: { ok: false },
  }, async (page) => {
    const facts = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const style = (n) => getComputedStyle(n);
      const described = (id) => $($(id).getAttribute("aria-describedby"))?.textContent ?? null;
      return {
        version: $("version").parentElement.textContent,
        kill: described("kill-dialog"), logout: described("logout-dialog"), mods: described("mod-choices-dialog"),
        selectable: ["mod-backup", "discord-account", "error"].map((id) => style($(id)).userSelect),
        titleRing: style($("quit")).outlineOffset,
        full: style($("task")).color === style($("mods-status")).color,
        folder: style($("mods-status")).color,
        small: parseFloat(style($("mod-settings")).fontSize),
        link: parseFloat(style($("update")).fontSize),
      };
    });
    assert.equal(facts.version, "เวอร์ชัน Launcher v0.1.12");
    assert.equal(facts.kill, "เกมจะหยุดทันที ข้อมูลที่ยังไม่ได้เซฟอาจหายได้");
    assert.match(facts.logout, /ออกจากระบบจะปิด ArcaneMP และ Hogwarts Legacy/);
    assert.match(facts.mods, /^Launcher ดาวน์โหลดม็อดที่เลือก/);
    assert.deepEqual(facts.selectable, ["text", "text", "text"]);
    assert.ok(parseFloat(facts.titleRing) < 0, `title-bar ring offset ${facts.titleRing}`);
    assert.equal(facts.folder, "rgb(255, 200, 165)", "missing game folder in the warning colour");
    assert.equal(facts.full, true, "a full queue in the warning colour");
    assert.ok(facts.small >= 15 && facts.link >= 15, `small text ${facts.small}px, links ${facts.link}px`);

    const checking = await withColour(page);
    assert.notEqual(checking, "rgb(255, 200, 165)", "checking is not shown as a failure");
  }));

  // The colour of a platform status while the apps are being checked.
  async function withColour(page) {
    await setHandler(page, "snapshot", { ok: FRESH });
    await page.clock.runFor(1000);
    await settle(page);
    return page.$eval("#discord-state", (n) => getComputedStyle(n).color);
  }

  test("below 760 px the panel keeps its height and nothing runs under the footer", () => withPage({
    snapshot: { ok: signedIn({ error: LONG_ERROR, modBackup: BACKUP }) },
  }, async (page) => {
    for (const width of [700, 420]) {
      await page.setViewportSize({ width, height: 690 });
      await page.$eval(".layout", (n) => { n.scrollTop = n.scrollHeight; });
      const fit = await page.$eval("#panel-body", (n) => n.scrollHeight <= n.clientHeight + 1);
      assert.equal(fit, true, `${width}: the panel is not squeezed`);
      const footer = await rect(page, ".footer");
      for (const id of ["#connection", "#population"]) {
        assert.equal(await onTop(page, id), true, `${width}: ${id} visible once scrolled`);
        assert.ok((await rect(page, id)).bottom <= footer.top, `${width}: ${id} above the footer`);
      }
      assert.equal(await onTop(page, "#update"), true, `${width}: the footer is not covered`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width);
    }
  }));
});

const box = (page, selector) => page.$eval(selector, (n) => {
  const r = n.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});
const running = (over = {}) => signedIn({ state: "connected", connected: true, canKill: true, ...over });
const openDialogId = (page) => page.evaluate(() => [...document.querySelectorAll("dialog")].filter((d) => d.open).map((d) => d.id));

describe("closing the launcher", () => {
  // What × does, by whether a game runs and which dialog is open when it is pressed.
  const cases = [
    { name: "no game: quits at once", snapshot: signedIn(), open: null, asks: false },
    { name: "game running: asks first", snapshot: running(), open: null, asks: true },
    { name: "game running, kill dialog open: asks instead", snapshot: running(), open: "#kill", asks: true },
    { name: "no game, mod dialog open: quits at once", snapshot: signedIn(), open: "#mod-settings", asks: false },
    // The window closed from outside the page: the host asks the page to do what × does.
    { name: "closed by the host, game running: asks first", snapshot: running(), open: null, asks: true, byHost: true },
    { name: "closed by the host, no game: quits at once", snapshot: signedIn(), open: null, asks: false, byHost: true },
  ];
  for (const c of cases) {
    test(c.name, () => withPage({ snapshot: { ok: c.snapshot }, mod_choices: { ok: [] }, quit_launcher: { ok: null } }, async (page) => {
      if (c.open) {
        await page.click(c.open);
        await settle(page);
        assert.equal((await openDialogId(page)).length, 1);
      }
      if (c.byHost) await page.evaluate(() => window.__mock.emit("tolvane-quit-request", null));
      else await page.click("#quit");
      await settle(page);
      if (!c.asks) {
        assert.deepEqual(await calls(page, "quit_launcher"), [{ cmd: "quit_launcher", args: "none" }]);
        return;
      }
      assert.deepEqual(await openDialogId(page), ["quit-dialog"]);
      assert.equal((await calls(page, "quit_launcher")).length, 0);
      await page.click("#quit-dialog button[value=quit]");
      await settle(page);
      assert.deepEqual(await calls(page, "quit_launcher"), [{ cmd: "quit_launcher", args: "none" }]);
      assert.equal((await calls(page, "kill_game")).length, 0);
    }));
  }
});

describe("dialogs: confirm, cancel, Escape, click outside", () => {
  const answers = {
    kill_game: { ok: null }, sign_out: { ok: null }, quit_launcher: { ok: null }, save_mod_choices: { ok: null },
    // One optional mod kept: a dialog with nothing to choose offers no save.
    mod_choices: { ok: [{ id: "a", title: "A", description: null, optional: true, selected: true }] },
  };
  const CONFIRMED = ["kill_game", "sign_out", "quit_launcher", "save_mod_choices"];
  // What a confirmation sends; `sync`: it is sent by the click itself, not after an answer.
  const dialogs = [
    { name: "kill", opener: "#kill", id: "kill-dialog", state: running(), cancel: "#kill-dialog button[value=cancel]",
      confirm: "#kill-dialog button[value=kill]", sends: { cmd: "kill_game", args: {} }, sync: true },
    { name: "sign-out", opener: "#logout", id: "logout-dialog", state: running(), cancel: "#logout-dialog button[value=cancel]",
      confirm: "#logout-dialog button[value=logout]", sends: { cmd: "sign_out", args: {} }, sync: true },
    { name: "quit", opener: "#quit", id: "quit-dialog", state: running(), cancel: "#quit-dialog button[value=cancel]",
      confirm: "#quit-dialog button[value=quit]", sends: { cmd: "quit_launcher", args: "none" }, sync: true },
    { name: "mod choices", opener: "#mod-settings", id: "mod-choices-dialog", state: signedIn(), cancel: "#cancel-mod-choices",
      confirm: "#save-mod-choices", sends: { cmd: "save_mod_choices", args: { excluded: [] } }, sync: false },
  ];
  const ways = {
    "cancel": (page, d) => page.click(d.cancel),
    "Escape": (page) => page.keyboard.press("Escape"),
    "click outside": (page) => page.mouse.click(30, 660),
  };
  // The page behind and what reached the bridge, read in one go.
  const after = (page, click) => page.evaluate(([selector, confirmed]) => {
    if (selector) document.querySelector(selector).click();
    return {
      open: [...document.querySelectorAll("dialog")].filter((d) => d.open).map((d) => d.id),
      inert: document.getElementById("app").inert,
      shade: !document.getElementById("dialog-shade").hidden,
      sent: window.__mock.calls.filter((c) => confirmed.includes(c.cmd)),
    };
  }, [click, CONFIRMED]);
  const closed = { open: [], inert: false, shade: false };

  for (const d of dialogs) {
    for (const way of ["confirm", ...Object.keys(ways)]) {
      test(`${d.name}: ${way}`, () => withPage({ snapshot: { ok: d.state }, ...answers }, async (page) => {
        await page.click(d.opener);
        await settle(page);
        assert.deepEqual(await openDialogId(page), [d.id]);
        assert.equal((await after(page)).inert, true, "the page behind is inert while the dialog is open");
        if (d.sync) assert.equal(await page.evaluate(() => document.activeElement.textContent), "ยกเลิก");
        if (way !== "confirm") {
          await ways[way](page, d);
          await settle(page);
          assert.deepEqual(await after(page), { ...closed, sent: [] });
          return;
        }
        // In the same click: the confirmation is sent and the page behind is usable again,
        // not only at the dialog's close event, which comes later.
        if (d.sync) {
          assert.deepEqual(await after(page, d.confirm), { ...closed, sent: [d.sends] });
        } else {
          await page.click(d.confirm);
          await settle(page);
          assert.deepEqual(await after(page), { ...closed, sent: [d.sends] });
        }
      }));
    }
  }
});

describe("dialogs leave the title strip usable", () => {
  const dialogs = [
    ["kill", "#kill", "kill-dialog", running()],
    ["sign-out", "#logout", "logout-dialog", running()],
    ["mod choices", "#mod-settings", "mod-choices-dialog", signedIn()],
    ["quit", "#quit", "quit-dialog", running()],
  ];
  for (const [name, opener, id, state] of dialogs) {
    test(name, () => withPage({ snapshot: { ok: state }, mod_choices: { ok: [] }, hide_window: { ok: null } }, async (page) => {
      await page.click(opener);
      await settle(page);
      assert.deepEqual(await openDialogId(page), [id]);
      // The title strip is on top: its buttons and its drag area get the pointer.
      const hits = await page.evaluate(() => {
        const at = (x, y) => document.elementFromPoint(x, y);
        const middle = (n) => { const r = n.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; };
        return {
          minimize: at(...middle(document.getElementById("minimize")))?.id,
          quit: at(...middle(document.getElementById("quit")))?.id,
          drag: at(300, 18)?.hasAttribute("data-drag-region"),
        };
      });
      assert.deepEqual(hits, { minimize: "minimize", quit: "quit", drag: true });
      await page.click("#minimize");
      await settle(page);
      assert.equal((await calls(page, "hide_window")).length, 1);
      assert.deepEqual(await openDialogId(page), [id], "hiding the window keeps the dialog");
    }));
  }

  test("the page behind an open dialog takes no focus", () => withPage({ snapshot: { ok: running() } }, async (page) => {
    await page.click("#kill");
    const reached = new Set();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      reached.add(await page.evaluate(() => document.activeElement.closest("dialog, .titlebar")?.className || document.activeElement.id || "body"));
    }
    // Past the last control focus leaves the page (the body here), never for the page behind.
    assert.deepEqual([...reached].filter((r) => !["titlebar", "body", ""].includes(r)), []);
  }));
});

describe("error card", () => {
  const cases = [
    { text: "ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้", head: "ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้" },
    { text: "ติดตั้งม็อดไม่สำเร็จ กรุณาปิดเกมแล้วลองใหม่", head: "ติดตั้งม็อดไม่สำเร็จ" },
    {
      text: "ArcaneMP ปิดก่อนเชื่อมต่อ: exit code 3 ตรวจ Event Viewer → Windows Logs → Application ในเวลาที่เกมปิด",
      head: "ArcaneMP ปิดก่อนเชื่อมต่อ:",
    },
    {
      text: "บัญชี Steam หรือกุญแจเครื่องไม่ตรงกับที่ผูกไว้ หากเปลี่ยนเครื่องหรือต้องเปลี่ยนกุญแจจาก TPM ให้ติดต่อแอดมิน",
      head: "บัญชี Steam หรือกุญแจเครื่องไม่ตรงกับที่ผูกไว้",
    },
  ];
  for (const c of cases) {
    test(`headline of "${c.head}"`, () => withPage({ snapshot: { ok: signedIn({ error: c.text }) } }, async (page) => {
      const card = await page.evaluate(() => {
        const error = document.getElementById("error");
        const head = error.querySelector(".error-head");
        const line = parseFloat(getComputedStyle(error).lineHeight);
        return { text: error.textContent, head: head?.textContent, height: error.getBoundingClientRect().height, line };
      });
      assert.equal(card.text, c.text, "the text is shown unchanged");
      assert.equal(card.head, c.head);
      if (c.head === c.text) assert.ok(card.height < 2 * card.line + 4, `a one-line error takes one line (${card.height}px)`);
    }));
  }

  test("the copy button copies the whole text", () => withPage({
    snapshot: { ok: signedIn({ error: cases[2].text }) },
  }, async (page) => {
    await page.evaluate(() => {
      window.__copied = null;
      window.addEventListener("copy", (e) => { window.__copied = e.clipboardData.getData("text/plain"); });
    });
    await page.click("#copy-error");
    await settle(page);
    assert.equal(await page.evaluate(() => window.__copied), cases[2].text);
  }));
});

describe("nothing jumps", () => {
  // One picture per state: the main button, the status block and the mod line stay put.
  const states = [
    ["idle", signedIn()],
    ["waiting", signedIn({ state: "waiting", position: 3 })],
    ["ready", signedIn({ state: "ready" })],
    ["full", signedIn({ state: "full" })],
    ["connected", running()],
    ["active, no button", signedIn({ state: "active" })],
    ["unknown state, no button", signedIn({ state: "maintenance" })],
    ["long error", signedIn({ error: "ติดตั้งม็อดไม่สำเร็จ ".repeat(30) })],
  ];
  test("between states", async () => {
    const seen = [];
    for (const [name, state] of states) {
      await withPage({ snapshot: { ok: state } }, async (page) => {
        seen.push([name, await page.evaluate(() => {
          const r = (n) => { const b = n.getBoundingClientRect(); return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)]; };
          const main = [...document.querySelectorAll(".actions .main")].find((b) => !b.hidden && !b.closest("[hidden]"));
          return {
            row: r(document.getElementById("action-row")), main: main ? r(main) : null,
            status: r(document.querySelector(".status-block")), modline: r(document.getElementById("modline")),
            platform: r(document.querySelector(".platform")), width: document.getElementById("panel-body").clientWidth,
          };
        })]);
      });
    }
    const [, first] = seen[0];
    for (const [name, at] of seen) {
      for (const key of ["row", "status", "modline", "platform", "width"]) assert.deepEqual(at[key], first[key], `${name}: ${key}`);
      if (at.main) assert.deepEqual(at.main, first.main, `${name}: main button`);
    }
  });

  test("before and after sign-in the main button keeps its place", () => withPage({
    snapshot: { ok: snap({ discord: DISCORD, steam: STEAM }) }, sign_in: { ok: null },
  }, async (page) => {
    const before = await box(page, "#authorize");
    const stage = await box(page, "#stage");
    await setHandler(page, "snapshot", { ok: signedIn() });
    await page.clock.runFor(1000);
    await settle(page);
    const after = await box(page, "#enter");
    assert.deepEqual([after.left, after.top, after.height], [before.left, before.top, before.height]);
    assert.deepEqual(await box(page, "#stage"), stage);
    // The demo drive and the footprint benchmark press this point for both buttons.
    const drive = await readFile(new URL("../../scripts/demo-drive.sh", import.meta.url), "utf8");
    const [x, y] = drive.match(/^main_button=\((\d+) (\d+)\)$/m).slice(1).map(Number);
    for (const [name, b] of [["#authorize", before], ["#enter", after]]) {
      assert.ok(x > b.left && x < b.left + b.width && y > b.top && y < b.top + b.height,
        `the demo drive's point ${x},${y} is off ${name} at ${JSON.stringify(b)}`);
    }
  }));

  test("the mod dialog does not move when a save error appears", () => withPage({
    snapshot: { ok: signedIn() }, save_mod_choices: { error: "บันทึกตัวเลือกม็อดไม่ได้" },
    mod_choices: { ok: [{ id: "a", title: "A", description: null, optional: true, selected: true }] },
  }, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    const before = await box(page, "#mod-choices-dialog");
    await page.click("#save-mod-choices");
    await settle(page);
    assert.equal(await page.isVisible("#mod-choices-error"), true);
    assert.deepEqual(await box(page, "#mod-choices-dialog"), before);
  }));
});

describe("mod choices with many mods", () => {
  const MODS = Array.from({ length: 40 }, (_, i) => ({
    id: `mod-${i}`, title: `Mod ${i}`, description: i % 2 ? "ม็อดเสริม" : null, optional: true, selected: i >= 10,
  }));
  const handlers = { snapshot: { ok: signedIn() }, mod_choices: { ok: MODS }, save_mod_choices: { ok: null } };
  const count = (page) => page.textContent("#mod-count");
  const saved = async (page) => (await calls(page, "save_mod_choices")).map((c) => c.args.excluded);

  test("count, select all and clear all", () => withPage(handlers, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    assert.equal(await count(page), "เลือก 30 จาก 40");
    await page.click("#mod-choices input[value=mod-12]");
    assert.equal(await count(page), "เลือก 29 จาก 40");
    await page.click("#select-all-mods");
    assert.equal(await count(page), "เลือก 40 จาก 40");
    await page.click("#save-mod-choices");
    await settle(page);
    await page.click("#mod-settings");
    await settle(page);
    await page.click("#clear-all-mods");
    assert.equal(await count(page), "เลือก 0 จาก 40");
    await page.click("#save-mod-choices");
    await settle(page);
    assert.deepEqual(await saved(page), [[], MODS.map((m) => m.id)]);
  }));

  test("the list is tall, themed and one stop for Tab", () => withPage(handlers, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    const look = await page.$eval("#mod-choices", (list) => ({
      height: list.clientHeight, appearance: getComputedStyle(list.querySelector("input")).appearance,
    }));
    assert.ok(look.height >= 360, `list ${look.height}px high`);
    assert.equal(look.appearance, "none", "themed checkboxes");
    assert.equal(await page.evaluate(() => document.activeElement.id), "save-mod-choices");
    // From the top of the dialog Tab crosses the list once on its way to the buttons.
    await page.focus("#select-all-mods");
    const stops = [];
    for (let i = 0; i < 6 && stops.at(-1) !== "save-mod-choices"; i++) {
      await page.keyboard.press("Tab");
      stops.push(await page.evaluate(() => document.activeElement.id || document.activeElement.value));
    }
    assert.deepEqual(stops, ["clear-all-mods", "mod-0", "cancel-mod-choices", "save-mod-choices"]);
    // Arrows move within the list, and the ring there is the gold one.
    await page.focus("#mod-choices input[value=mod-0]");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    const focused = await page.evaluate(() => ({ value: document.activeElement.value, outline: getComputedStyle(document.activeElement).outlineColor }));
    assert.deepEqual(focused, { value: "mod-2", outline: "rgb(233, 199, 129)" });
    await page.keyboard.press("Space");
    assert.equal(await count(page), "เลือก 31 จาก 40");
  }));
});

describe("readability", () => {
  // Contrast of a control's text against what is painted behind it, with nothing faded:
  // see-through backgrounds are blended over the ones below, down to the first opaque one.
  const contrastOf = (page, selector) => page.$eval(selector, (n) => {
    const rgba = (c) => { const v = c.match(/[\d.]+/g).map(Number); return v.length === 3 ? [...v, 1] : v; };
    const over = (top, below) => below.map((v, i) => top[i] * top[3] + v * (1 - top[3]));
    const lum = ([r, g, b]) => [r, g, b].map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const layers = [];
    let opacity = 1;
    for (let at = n; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      opacity *= parseFloat(style.opacity);
      if (layers.at(-1)?.[3] !== 1) layers.push(rgba(style.backgroundColor));
    }
    const bg = layers.reduceRight((below, layer) => over(layer, below), [16, 23, 20]);
    const [a, b] = [lum(over(rgba(getComputedStyle(n).color), bg)), lum(bg)];
    return { ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), opacity };
  });

  const cases = [
    ["sign-in before both apps are ready", snap({ discord: DISCORD }), "#authorize", {}],
    ["update while in the queue", signedIn({ state: "waiting", position: 2 }), "#update", {}],
    ["optional mods while in the queue", signedIn({ state: "waiting", position: 2 }), "#mod-settings", {}],
    ["enter without a game folder", signedIn(), "#enter", { find_game_folder: { ok: false } }],
  ];
  for (const [name, state, selector, extra] of cases) {
    test(`disabled: ${name}`, () => withPage({ snapshot: { ok: state }, ...extra }, async (page) => {
      assert.equal(await page.$eval(selector, (n) => n.disabled), true);
      const { ratio, opacity } = await contrastOf(page, selector);
      assert.equal(opacity, 1);
      assert.ok(ratio >= 3, `${selector} at ${ratio.toFixed(2)}:1`);
    }));
  }

  test("the running update check reads as a status", () => withPage({ snapshot: { ok: snap() }, check_update: "hold" }, async (page) => {
    assert.equal(await page.textContent("#update"), "กำลังตรวจอัปเดต…");
    const { ratio, opacity } = await contrastOf(page, "#update");
    assert.equal(opacity, 1);
    assert.ok(ratio >= 4.5, `status at ${ratio.toFixed(2)}:1`);
  }));

  test("a held เข้าคิว keeps its full ring", () => withPage({ snapshot: { ok: signedIn() }, queue: "hold" }, async (page) => {
    await page.keyboard.press("Space");
    await settle(page);
    const held = await page.$eval("#enter", (n) => ({ held: n.getAttribute("aria-disabled"), opacity: getComputedStyle(n).opacity, outline: getComputedStyle(n).outlineColor, style: getComputedStyle(n).outlineStyle }));
    assert.deepEqual(held, { held: "true", opacity: "1", outline: "rgb(233, 199, 129)", style: "solid" });
    const { ratio } = await contrastOf(page, "#enter");
    assert.ok(ratio >= 3, `held label at ${ratio.toFixed(2)}:1`);
  }));
});

describe("focus ring", () => {
  test("drawn for the keyboard, not for the focus placed at start", () => withPage({ snapshot: { ok: signedIn() } }, async (page) => {
    const ring = () => page.evaluate(() => ({ id: document.activeElement.id, style: getComputedStyle(document.activeElement).outlineStyle }));
    assert.deepEqual(await ring(), { id: "enter", style: "none" });
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    assert.deepEqual(await ring(), { id: "enter", style: "solid" });
    await page.mouse.click(900, 400);
    await page.focus("#enter");
    assert.deepEqual(await ring(), { id: "enter", style: "none" });
  }));
});

describe("drops and drags", () => {
  const kinds = [["a file"], ["a link"], ["text"]];
  for (const [name] of kinds) {
    test(`dropping ${name} opens nothing`, () => withPage({ snapshot: { ok: signedIn() } }, async (page) => {
      const refused = await page.evaluate((kind) => {
        const dt = new DataTransfer();
        if (kind === "a file") dt.items.add(new File(["x"], "mod.pak"));
        else if (kind === "a link") dt.setData("text/uri-list", "https://example.invalid/");
        else dt.setData("text/plain", "hello");
        const fire = (type, target) => {
          const e = new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true });
          target.dispatchEvent(e);
          return { prevented: e.defaultPrevented, effect: dt.dropEffect };
        };
        const target = document.getElementById("panel-body");
        return { over: fire("dragover", target), drop: fire("drop", target).prevented };
      }, name);
      assert.deepEqual(refused, { over: { prevented: true, effect: "none" }, drop: true });
    }));
  }

  test("the page's pictures are not dragged out", () => withPage({}, async (page) => {
    const dragged = await page.$eval(".crest", (img) => {
      const e = new DragEvent("dragstart", { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true });
      img.dispatchEvent(e);
      return { draggable: img.draggable, prevented: e.defaultPrevented };
    });
    assert.deepEqual(dragged, { draggable: false, prevented: true });
  }));
});

describe("glyphs and line breaks", () => {
  const NAME = "Łukasz Đặng Nguyễn Ơ Ư Ș";
  const ARROW_ERROR = "ArcaneMP ปิดก่อนเชื่อมต่อ: exit code 3 ตรวจ Event Viewer → Windows Logs → Application ในเวลาที่เกมปิด";

  // The faces that drew a node's own text, as the browser reports them.
  async function facesOf(page, selector) {
    await page.evaluate(() => document.fonts.ready);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return [...new Set(fonts.map((f) => `${f.familyName}${f.isCustomFont ? "" : " (system)"}`))];
  }

  test("names with extended Latin letters and the arrows stay in Kanit", () => withPage({
    snapshot: { ok: signedIn({ discord: { id: DISCORD.id, name: NAME }, error: ARROW_ERROR }) },
  }, async (page) => {
    assert.deepEqual(await facesOf(page, "#discord-account"), ["Kanit"]);
    assert.deepEqual(await facesOf(page, "#error .error-rest"), ["Kanit"]);
  }));

  // Where each line of a node starts, as offsets into its text.
  const lines = (page, selector) => page.$eval(selector, (node) => {
    const height = parseFloat(getComputedStyle(node).lineHeight);
    const text = node.textContent;
    const starts = [];
    let offset = 0;
    let lineTop = null;
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      for (let i = 0; i < t.data.length; i++) {
        const range = document.createRange();
        range.setStart(t, i);
        range.setEnd(t, i + 1);
        const rect = [...range.getClientRects()].find((r) => r.width > 0);
        if (!rect) continue;
        if (lineTop === null) lineTop = rect.top;
        else if (rect.top > lineTop + height * 0.6) {
          starts.push(offset + i);
          lineTop = rect.top;
        }
      }
      offset += t.data.length;
    }
    return { text, starts };
  });
  // A break inside a Latin word or number, before a Thai vowel or tone mark, or after a Thai
  // leading vowel splits what a reader takes as one piece.
  const badBreaks = ({ text, starts }) => starts.filter((at) => {
    const [before, after] = [text[at - 1], text[at]];
    return (/[A-Za-z0-9]/.test(before) && /[A-Za-z0-9]/.test(after)) || /[\u0E31\u0E33-\u0E3A\u0E45\u0E47-\u0E4E]/.test(after)
      || /[\u0E40-\u0E44]/.test(before);
  }).map((at) => `${text.slice(Math.max(0, at - 6), at)}|${text.slice(at, at + 6)}`);

  const cases = [
    ["the backup path", "#mod-backup",
      signedIn({ modBackup: "ย้ายไฟล์ม็อดเดิม 3 ไฟล์ไปไว้ที่ C:\\Users\\PlayerWithALongName\\AppData\\Local\\TavoMirkelRP\\Tolvane Mod Backups\\20240611201533abcdef แล้ว" })],
    ["a path in an error", "#error .error-rest",
      signedIn({ error: "ติดตั้งม็อดไม่สำเร็จ: ย้ายไฟล์ C:\\Program Files (x86)\\Steam\\steamapps\\common\\Hogwarts Legacy\\Phoenix\\Content\\Paks\\~mods\\TolvaneZuZu_Core_P.pak ไปยังโฟลเดอร์สำรองไม่ได้" })],
  ];
  for (const [name, selector, state] of cases) {
    test(`${name} breaks between words and after separators`, () => withPage({ snapshot: { ok: state } }, async (page) => {
      await page.evaluate(() => document.fonts.ready);
      const laid = await lines(page, selector);
      assert.ok(laid.starts.length >= 1, `${name} wraps (${laid.text})`);
      assert.deepEqual(badBreaks(laid), []);
    }));
  }
});

describe("window height", () => {
  // At 150 % on a 1080-line screen about 18 px of the window sit under the taskbar.
  const states = [
    ["signed out", snap({ discord: DISCORD, steam: STEAM }), {}],
    ["idle with backup and error", signedIn({ modBackup: "ย้ายไฟล์ไปไว้ที่ C:\\Backups แล้ว", error: "ติดตั้งม็อดไม่สำเร็จ กรุณาปิดเกมแล้วลองใหม่" }), {}],
    ["mod dialog", signedIn(), { mod_choices: { ok: [] } }],
  ];
  for (const [name, state, extra] of states) {
    test(`nothing a player needs in the last 20 px: ${name}`, () => withPage({ snapshot: { ok: state }, ...extra }, async (page) => {
      if (name === "mod dialog") {
        await page.click("#mod-settings");
        await settle(page);
      }
      const low = await page.evaluate(() => [...document.querySelectorAll("button, p, span, progress, input, h1, h2")]
        .filter((n) => n.getClientRects().length && n.getBoundingClientRect().height > 1)
        .filter((n) => n.getBoundingClientRect().bottom > innerHeight - 20)
        .map((n) => n.id || n.className || n.textContent.slice(0, 20)));
      assert.deepEqual(low, []);
    }));
  }
});

// Pictures of the main states for a reviewer's eye: the window at 100 % and 150 % scale, and
// one column at 100 %.
describe("screenshots", () => {
  const dir = process.env.TOLVANE_ARTEFACT_DIR || join(process.cwd(), "artefacts");
  const LONG_ERROR = "ติดตั้งม็อดไม่สำเร็จ: ย้ายไฟล์ C:\\Program Files (x86)\\Steam\\steamapps\\common\\Hogwarts Legacy\\Phoenix\\Content\\Paks\\~mods\\TolvaneZuZu_Core_P.pak ไปยังโฟลเดอร์สำรองไม่ได้ (The process cannot access the file because it is being used by another process. (os error 32)) กรุณาปิดเกมแล้วลองอีกครั้ง";
  const MODS = Array.from({ length: 24 }, (_, i) => ({
    id: `mod-${i}`, title: ["Łódź Hall", "Đặng Lantern", "ร้านไม้กวาด", "Hogsmeade Signs"][i % 4] + ` ${i + 1}`,
    description: i % 3 ? "ม็อดเสริมสำหรับฉากในเมือง" : null, optional: true, selected: i % 5 !== 0,
  }));
  const states = [
    ["checking", FRESH, {}],
    ["signed-out-ready", snap({ discord: DISCORD, steam: STEAM }), {}],
    ["no-game-folder", snap({ discord: DISCORD }), { find_game_folder: { ok: false } }],
    ["idle", signedIn({ verifiedMods: 12 }), {}],
    ["signed-in-no-folder", signedIn(), { find_game_folder: { ok: false } }],
    ["downloading", signedIn({ verifiedMods: 4 }), { queue: "hold" }],
    ["waiting", signedIn({ state: "waiting", position: 3 }), {}],
    ["slot-granted", signedIn({ state: "ready" }), {}],
    ["full", signedIn({ state: "full" }), {}],
    ["connected", running({ gameAddress: "127.0.0.1:27016" }), {}],
    ["long-error", signedIn({ error: LONG_ERROR, modBackup: "ย้ายไฟล์ม็อดเดิมไปไว้ที่ C:\\Users\\Player\\AppData\\Local\\Tolvane Mod Backups\\20240611-201533 แล้ว" }), {}],
    ["short-error", signedIn({ error: "ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้" }), {}],
    ["mod-dialog", signedIn(), { mod_choices: { ok: MODS }, save_mod_choices: { error: "บันทึกตัวเลือกม็อดไม่ได้" } }],
    ["quit-dialog", running(), {}],
  ];
  const prepare = async (name, page) => {
    if (name === "downloading") {
      await page.click("#enter");
      await settle(page);
      await page.evaluate(() => window.__mock.emit("tolvane-mod-progress", { stage: "downloading", percent: 40 }));
    }
    if (name === "mod-dialog") {
      await page.click("#mod-settings");
      await settle(page);
      await page.click("#save-mod-choices");
      await settle(page);
    }
    if (name === "quit-dialog") {
      await page.click("#quit");
      await settle(page);
    }
    await page.evaluate(() => document.fonts.ready);
  };
  test("main states", async () => {
    await mkdir(dir, { recursive: true });
    for (const [name, state, handlers] of states) {
      for (const scale of [1, 1.5]) {
        const page = await openPage(browser, { snapshot: { ok: state }, ...handlers }, { deviceScaleFactor: scale });
        try {
          await prepare(name, page);
          await page.screenshot({ path: join(dir, `page-${name}-${scale * 100}.png`) });
          if (scale === 1) {
            await page.setViewportSize({ width: 600, height: 690 });
            await page.screenshot({ path: join(dir, `page-${name}-narrow.png`) });
          }
        } finally {
          await page.context().close();
        }
      }
    }
  });
});

// The main button is the step that moves the player on; the status line stays one line and the
// stage keeps its height; ending a running game is small and never takes the keyboard itself.
describe("the main action in each state", () => {
  const playing = (state) => signedIn({ state, canKill: true, connected: state === "connected" });
  const cases = [
    { name: "idle with a game folder", state: signedIn(), folder: true, main: "enter", task: "ยืนยันตัวตนแล้ว พร้อมเข้าคิว" },
    { name: "idle without a game folder", state: signedIn(), folder: false, main: "choose-folder", task: "เลือกโฟลเดอร์เกมก่อนเข้าคิว" },
    { name: "full without a game folder", state: signedIn({ state: "full" }), folder: false, main: "choose-folder", task: "คิวเต็ม กรุณาลองใหม่" },
    { name: "connecting", state: playing("connecting"), folder: true, main: null, task: "กำลังเปิด ArcaneMP และเชื่อมต่อเกม" },
    { name: "connected", state: playing("connected"), folder: true, main: null, task: "กำลังเล่นอยู่บนเซิร์ฟเวอร์" },
  ];
  let idleStage = null;
  for (const c of cases) {
    test(c.name, () => withPage({ snapshot: { ok: c.state }, find_game_folder: { ok: c.folder } }, async (page) => {
      const v = await view(page);
      assert.equal(v.task.text, c.task);
      const facts = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const shown = (n) => !n.hidden && !n.closest("[hidden]");
        const mains = [...document.querySelectorAll(".actions button.main")].filter(shown).map((n) => n.id);
        const task = $("task");
        const kill = $("kill").getBoundingClientRect();
        return {
          mains, stage: $("stage").getBoundingClientRect().height,
          taskLines: Math.round(task.getBoundingClientRect().height / parseFloat(getComputedStyle(task).lineHeight)),
          statusLines: Math.round($("mods-status").getBoundingClientRect().height / parseFloat(getComputedStyle($("mods-status")).lineHeight)),
          killShare: kill.width / $("action-row").getBoundingClientRect().width,
          killFill: getComputedStyle($("kill")).backgroundColor,
        };
      });
      assert.deepEqual(facts.mains, c.main ? [c.main] : []);
      assert.equal(facts.taskLines, 1, "the status is one line");
      assert.equal(facts.statusLines, 1, "the mod status is one line");
      if (c.main) {
        assert.equal(v.focus, c.main);
        assert.equal(v[c.main].disabled, false);
      }
      if (c.folder === false) assert.equal(v["mod-folder"].shown, false, "no second, smaller way to the same step");
      if (c.state.canKill) {
        assert.equal(v.kill.shown, true);
        assert.equal(v.focus, "", "ending the game is never focused by itself");
        assert.ok(facts.killShare < 0.5, `the end-game button takes ${Math.round(facts.killShare * 100)}% of the row`);
        assert.notEqual(facts.killFill, "rgb(90, 42, 34)", "not the danger fill");
      }
      idleStage ??= facts.stage;
      assert.ok(Math.abs(facts.stage - idleStage) < 0.5, `stage ${facts.stage}px, idle ${idleStage}px`);
    }));
  }

  test("ending the game is reachable from the keyboard", () => withPage({ snapshot: { ok: playing("connected") } }, async (page) => {
    const reached = [];
    for (let i = 0; i < 12 && reached.at(-1) !== "kill"; i++) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.equal(reached.at(-1), "kill", reached.join(" "));
    await page.keyboard.press("Enter");
    assert.deepEqual(await openDialogId(page), ["kill-dialog"]);
  }));

  test("the choose-folder button browses, and เข้าคิว takes its place once a folder is set", () => withPage({
    snapshot: { ok: signedIn() }, find_game_folder: { ok: false }, browse_game_folder: { ok: true },
  }, async (page) => {
    await page.keyboard.press("Enter");
    await settle(page);
    assert.equal((await calls(page, "browse_game_folder")).length, 1);
    const v = await view(page);
    assert.deepEqual([v["choose-folder"].shown, v.enter.shown, v.enter.disabled], [false, true, false]);
    assert.equal(v.task.text, "ยืนยันตัวตนแล้ว พร้อมเข้าคิว");
  }));
});

// While the page holds the main button back, the task line says why.
describe("the task line while the page works", () => {
  const cases = [
    {
      name: "mods are prepared before the queue", handlers: { snapshot: { ok: signedIn() }, queue: "hold" },
      act: (page) => page.click("#enter"), task: "กำลังเตรียมม็อดก่อนเข้าคิว",
    },
    {
      name: "the launcher checks for an update", handlers: { snapshot: { ok: signedIn() }, check_update: "hold" },
      act: async () => {}, task: "กำลังตรวจอัปเดต Launcher…",
    },
  ];
  for (const c of cases) {
    test(c.name, () => withPage(c.handlers, async (page) => {
      await c.act(page);
      await settle(page);
      let v = await view(page);
      assert.equal(v.task.text, c.task);
      assert.ok(v.enter.disabled || (await page.$eval("#enter", (n) => n.getAttribute("aria-disabled"))) === "true");
      const held = (await page.evaluate(() => window.__mock.held.map((h) => h.cmd))).at(-1);
      await page.evaluate((cmd) => window.__mock.release(cmd, { ok: false }), held);
      await settle(page);
      v = await view(page);
      assert.equal(v.task.text, "ยืนยันตัวตนแล้ว พร้อมเข้าคิว");
    }));
  }
});

// Nobody asked for the check at start-up: what it could not do stays out of the error card.
describe("the start-up update check", () => {
  const answers = [
    ["a game is running", "ปิดเกมก่อนติดตั้งอัปเดต Launcher"],
    ["the server is down", "ตรวจอัปเดต Launcher ไม่สำเร็จ"],
  ];
  for (const [name, reason] of answers) {
    test(`${name}: a footer note at start-up, the whole text when pressed`, () => withPage({
      snapshot: { ok: signedIn() }, check_update: { error: reason },
    }, async (page) => {
      let v = await view(page);
      assert.equal(v.error.shown, false);
      assert.deepEqual([v["update-note"].shown, v["update-note"].text, v["update-note"].title], [true, "ตรวจอัปเดตไม่สำเร็จ", reason]);
      assert.equal(await page.$eval("#update", (n) => document.getElementById(n.getAttribute("aria-describedby"))?.textContent), reason);
      await page.click("#update");
      await settle(page);
      v = await view(page);
      assert.deepEqual([v.error.shown, v.error.text], [true, reason]);
      assert.equal(v["update-note"].shown, false);
    }));
  }
});

describe("a sign-in left waiting", () => {
  const CANCELLED = "ยกเลิกการเชื่อมบัญชีแล้ว เพราะออกจากระบบระหว่างรอ";
  const ready = snap({ discord: DISCORD, steam: STEAM });

  test("after a few seconds a cancel ends it, and its late answer changes nothing", () => withPage({
    snapshot: { ok: ready }, sign_in: "hold", sign_out: { ok: null },
  }, async (page) => {
    await page.click("#authorize");
    await setHandler(page, "snapshot", { ok: { ...ready, state: "authorizing" } });
    await page.clock.runFor(4000);
    await settle(page);
    let v = await view(page);
    assert.equal(v["cancel-sign-in"].shown, false, "a quick approval never sees a cancel");
    await page.clock.runFor(1500);
    await settle(page);
    v = await view(page);
    assert.deepEqual([v["cancel-sign-in"].shown, v["cancel-sign-in"].text, v.reload.shown], [true, "ยกเลิก", false]);

    await setHandler(page, "snapshot", { ok: ready });
    await page.click("#cancel-sign-in");
    await settle(page);
    assert.deepEqual(await calls(page, "sign_out"), [{ cmd: "sign_out", args: {} }]);
    v = await view(page);
    assert.equal(v.task.text, "ใช้บัญชี Discord และ Steam ที่เปิดอยู่บนเครื่อง");
    assert.equal(v["cancel-sign-in"].shown, false);
    // The core takes no new sign-in until the old one has its answer; the page says so.
    assert.deepEqual([v.authorize.disabled, v["login-wait"].shown], [true, true]);
    assert.match(v["login-wait"].text, /^ยกเลิกแล้ว/);
    assert.equal(v.update.disabled, false, "the rest of the page is free again");

    // An action started meanwhile stays in charge when the old attempt's answer arrives.
    await setHandler(page, "check_update", "hold");
    await page.click("#update");
    await settle(page);
    await page.evaluate((e) => window.__mock.release("sign_in", { error: e }), CANCELLED);
    await settle(page);
    v = await view(page);
    assert.deepEqual([v.error.shown, v.update.disabled, v.update.text, v["login-wait"].text],
      [false, true, "กำลังตรวจอัปเดต…", "รอตรวจอัปเดตให้เสร็จก่อน แล้วจึงเชื่อมบัญชีได้"]);
    await page.evaluate(() => window.__mock.release("check_update", { ok: false }));
    await settle(page);
    v = await view(page);
    assert.deepEqual([v.error.shown, v.authorize.disabled, v["login-wait"].shown], [false, false, false]);
    await setHandler(page, "sign_in", { ok: null });
    await page.click("#authorize");
    await settle(page);
    assert.equal((await calls(page, "sign_in")).length, 2);
  }));

  test("a failed cancel keeps the attempt and says why", () => withPage({
    snapshot: { ok: ready }, sign_in: "hold", sign_out: { error: "ออกจากระบบไม่สำเร็จ" },
  }, async (page) => {
    await page.click("#authorize");
    await setHandler(page, "snapshot", { ok: { ...ready, state: "authorizing" } });
    await page.clock.runFor(5000);
    await settle(page);
    await page.click("#cancel-sign-in");
    await settle(page);
    const v = await view(page);
    assert.deepEqual([v.error.text, v["cancel-sign-in"].shown, v["cancel-sign-in"].disabled], ["ออกจากระบบไม่สำเร็จ", true, false]);
  }));
});

// × interrupts a mod download or install too, so the player confirms; the dialog names what
// would stop.
describe("closing while mods are prepared", () => {
  const cases = [
    { name: "a game runs", state: running(), sync: false, title: "ปิด Launcher และเกม", confirm: "ปิดทั้งหมด" },
    { name: "mods are prepared", state: signedIn(), sync: true, title: "หยุดเตรียมม็อดและปิด Launcher", confirm: "ปิด Launcher" },
    { name: "nothing runs", state: signedIn(), sync: false, title: null },
  ];
  for (const c of cases) {
    test(c.name, () => withPage({ snapshot: { ok: c.state }, queue: "hold", quit_launcher: { ok: null } }, async (page) => {
      if (c.sync) {
        await page.click("#enter");
        await settle(page);
      }
      await page.click("#quit");
      await settle(page);
      if (!c.title) {
        assert.equal((await calls(page, "quit_launcher")).length, 1);
        return;
      }
      assert.deepEqual(await openDialogId(page), ["quit-dialog"]);
      const texts = await page.evaluate(() => [document.getElementById("quit-dialog-title").textContent,
        document.querySelector("#quit-dialog button[value=quit]").textContent]);
      assert.deepEqual(texts, [c.title, c.confirm]);
      await page.keyboard.press("Escape");
      await settle(page);
      assert.equal((await calls(page, "quit_launcher")).length, 0);
      await page.click("#quit");
      await page.click("#quit-dialog button[value=quit]");
      await settle(page);
      assert.equal((await calls(page, "quit_launcher")).length, 1);
    }));
  }
});

describe("where errors sit", () => {
  const TWO_LINES = "ลบไฟล์ม็อดเก่าในโฟลเดอร์ม็อดไม่ได้ (Access is denied. (os error 5))";
  const LONG = "ติดตั้งม็อดไม่สำเร็จ: ย้ายไฟล์ C:\\Program Files (x86)\\Steam\\steamapps\\common\\Hogwarts Legacy\\Phoenix\\Content\\Paks\\~mods\\TolvaneZuZu_Core_P.pak ไปยังโฟลเดอร์สำรองไม่ได้ (The process cannot access the file because it is being used by another process. (os error 32)) กรุณาปิดเกมแล้วลองอีกครั้ง";
  const BACKUP = "ย้ายไฟล์ม็อดเดิม 3 ไฟล์ไปไว้ที่ C:\\Users\\Player\\AppData\\Local\\Tolvane Mod Backups\\20240611-201533 แล้ว";
  const cases = [
    ["a two-line error", signedIn({ error: TWO_LINES }), 1, false],
    ["a long error at 150 %", signedIn({ error: LONG, modBackup: BACKUP }), 1.5, true],
  ];
  for (const [name, state, scale, scrolls] of cases) {
    test(name, async () => {
      const page = await openPage(browser, { snapshot: { ok: state } }, { deviceScaleFactor: scale });
      try {
        const at = await page.evaluate(() => {
          const r = (id) => document.getElementById(id).getBoundingClientRect();
          const body = document.getElementById("panel-body");
          return {
            gap: r("error-card").top - r("stage").bottom, headBottom: document.querySelector(".error-head").getBoundingClientRect().bottom,
            fold: body.getBoundingClientRect().bottom, overflow: body.scrollHeight - body.clientHeight,
            backupBelow: r("mod-backup").top >= r("error-card").bottom,
          };
        });
        assert.ok(at.gap >= 0 && at.gap <= 12.5, `card ${at.gap}px under the stage`);
        assert.ok(at.headBottom <= at.fold, "the headline is above the fold");
        if (state.modBackup) assert.equal(at.backupBelow, true, "the backup notice comes after the card");
        if (!scrolls) assert.ok(at.overflow <= 0, `no scroll bar (${at.overflow}px over)`);
      } finally {
        await page.context().close();
      }
    });
  }
});

describe("error headlines", () => {
  const cases = [
    ["brackets stay whole", "ลบไฟล์ม็อดเก่าไม่ได้ (Access is denied. (os error 5))", "ลบไฟล์ม็อดเก่าไม่ได้"],
    ["a stop inside brackets is not the end", "ย้ายไฟล์ C:\\a.pak (Access is denied. (os error 5)) ไม่สำเร็จ กรุณาลองใหม่",
      "ย้ายไฟล์ C:\\a.pak (Access is denied. (os error 5)) ไม่สำเร็จ"],
    ["ไม่ keeps its word", "ติดต่อเซิร์ฟเวอร์ไม่ ได้ตอบกลับ กรุณาลองใหม่", "ติดต่อเซิร์ฟเวอร์ไม่ ได้ตอบกลับ"],
    ["a colon still ends it", "ArcaneMP ปิดก่อนเชื่อมต่อ: exit code 3", "ArcaneMP ปิดก่อนเชื่อมต่อ:"],
  ];
  for (const [name, error, head] of cases) {
    test(name, () => withPage({ snapshot: { ok: signedIn({ error }) } }, async (page) => {
      const shown = await page.evaluate(() => {
        const n = document.getElementById("error");
        // A break opportunity right after "ไม่" would let a line end between it and its word.
        const afterNot = [...n.querySelectorAll("wbr")].filter((w) => w.previousSibling?.textContent.endsWith("ไม่")).length;
        return { text: n.textContent, head: n.querySelector(".error-head").textContent, afterNot };
      });
      assert.deepEqual(shown, { text: error, head, afterNot: 0 });
    }));
  }
});

describe("copy feedback", () => {
  test("the button says คัดลอกแล้ว for two seconds without moving", () => withPage({
    snapshot: { ok: signedIn({ error: "ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้" }) },
  }, async (page) => {
    const before = await box(page, "#copy-error");
    // Each label with the page's clock when it appeared.
    await page.evaluate(() => {
      const button = document.getElementById("copy-error");
      window.__labels = [];
      new MutationObserver(() => window.__labels.push([button.textContent, Date.now(), button.getBoundingClientRect().width]))
        .observe(button, { childList: true, characterData: true, subtree: true });
    });
    await page.click("#copy-error");
    await settle(page);
    await page.clock.runFor(2500);
    const labels = await page.evaluate(() => window.__labels);
    assert.deepEqual(labels.map(([t]) => t), ["คัดลอกแล้ว", "คัดลอก"]);
    const shownFor = labels[1][1] - labels[0][1];
    assert.ok(shownFor >= 1500 && shownFor <= 2000, `shown for ${shownFor} ms`);
    assert.deepEqual(labels.map(([, , w]) => w), [before.width, before.width], "the button keeps its width");
  }));
});

// Long names end in an ellipsis on one line: the stage never moves for them, and the whole
// name and id are the line's tooltip and its text.
describe("account names of any length", () => {
  const names = [
    ["short", "Fah"],
    ["long Thai", "สมศักดิ์ศรีสวัสดิ์วงศ์ตระกูลมหาเจริญรุ่งเรืองยิ่งยงคงกระพัน"],
    ["Vietnamese", "Nguyễn Thị Phương Thảo Đặng Hoàng Minh Khuê"],
    ["Latin, 40 letters", "Maximilian-Alexander von Hohenzollern-Ba"],
    ["no name", ""],
  ];
  let first = null;
  for (const [name, display] of names) {
    test(name, () => withPage({ snapshot: { ok: signedIn({ discord: { id: DISCORD.id, name: display }, steam: { ...STEAM, name: display } }) } }, async (page) => {
      const at = await page.evaluate(() => {
        const n = document.getElementById("discord-account");
        return {
          stage: document.getElementById("stage").getBoundingClientRect().top, text: n.textContent, title: n.title,
          lines: Math.round(n.getBoundingClientRect().height / parseFloat(getComputedStyle(n).lineHeight)),
        };
      });
      const full = `${display || "ไม่พบชื่อแสดงผล"} (${DISCORD.id})`;
      assert.deepEqual([at.text, at.title, at.lines], [full, full, 1]);
      first ??= at.stage;
      assert.equal(at.stage, first, "the stage does not move");
    }));
  }
});

describe("mod line and mod dialog details", () => {
  test("the mod line's Tab order follows reading order", () => withPage({ snapshot: { ok: signedIn({ verifiedMods: 3 }) } }, async (page) => {
    await page.focus("#enter");
    const stops = [];
    for (let i = 0; i < 2; i++) {
      await page.keyboard.press("Tab");
      stops.push(await page.evaluate(() => {
        const r = document.activeElement.getBoundingClientRect();
        return { id: document.activeElement.id, top: Math.round(r.top), left: Math.round(r.left) };
      }));
    }
    assert.deepEqual(stops.map((s) => s.id), ["mod-settings", "mod-full-check"]);
    const [a, b] = stops;
    assert.ok(a.top < b.top || (a.top === b.top && a.left < b.left), JSON.stringify(stops));
  }));

  test("the mod status and its button share a baseline", () => withPage({ snapshot: { ok: signedIn({ verifiedMods: 3 }) } }, async (page) => {
    const middles = await page.evaluate(() => ["mods-status", "mod-settings"].map((id) => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById(id));
      const r = range.getBoundingClientRect();
      return r.bottom;
    }));
    assert.ok(Math.abs(middles[0] - middles[1]) <= 2, `text bottoms ${middles.join(" / ")}`);
  }));

  test("a disabled link has no underline", () => withPage({ snapshot: { ok: signedIn({ state: "waiting", position: 2 }) } }, async (page) => {
    const line = (id) => page.$eval(id, (n) => [n.disabled, getComputedStyle(n).textDecorationLine]);
    assert.deepEqual(await line("#update"), [true, "none"]);
    assert.deepEqual(await line("#logout"), [false, "underline"]);
  }));

  test("a focused mod checkbox shows its whole ring", () => withPage({
    snapshot: { ok: signedIn() }, mod_choices: { ok: [{ id: "a", title: "A", description: null, optional: true, selected: true }] },
  }, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    await page.focus("#select-all-mods");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    const fit = await page.evaluate(() => {
      const box = document.activeElement;
      const style = getComputedStyle(box);
      const reach = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
      const r = box.getBoundingClientRect();
      const list = document.getElementById("mod-choices");
      const l = list.getBoundingClientRect();
      return { value: box.value, ring: style.outlineStyle, room: r.left - reach - (l.left + list.clientLeft), top: r.top - reach - (l.top + list.clientTop) };
    });
    assert.deepEqual([fit.value, fit.ring], ["a", "solid"]);
    assert.ok(fit.room >= 0 && fit.top >= 0, `ring clipped: ${JSON.stringify(fit)}`);
  }));

  test("with nothing to choose the dialog fits its line", () => withPage({ snapshot: { ok: signedIn() }, mod_choices: { ok: [] } }, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    const d = await box(page, "#mod-choices-dialog");
    assert.ok(d.height < 320, `dialog ${d.height}px high`);
    const buttons = await page.$$eval("#mod-choices-dialog button", (list) => list.filter((b) => b.offsetParent).map((b) => b.textContent));
    assert.deepEqual(buttons, ["ปิด"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "cancel-mod-choices");
  }));
});

// The server card takes the room the stage leaves: no empty band between them, nothing to
// scroll.
describe("the room under the stage", () => {
  const states = [
    ["idle", signedIn({ verifiedMods: 12 }), true],
    ["no game folder", signedIn(), false],
    ["waiting", signedIn({ state: "waiting", position: 3 }), true],
    ["playing", running(), true],
  ];
  for (const [name, state, folder] of states) {
    test(name, () => withPage({ snapshot: { ok: state }, find_game_folder: { ok: folder } }, async (page) => {
      const at = await page.evaluate(() => {
        const body = document.getElementById("panel-body");
        const b = body.getBoundingClientRect();
        const server = document.querySelector(".server").getBoundingClientRect();
        return {
          gap: server.top - document.getElementById("stage").getBoundingClientRect().bottom,
          foot: b.bottom - parseFloat(getComputedStyle(body).paddingBottom) - server.bottom,
          overflow: body.scrollHeight - body.clientHeight, seats: document.getElementById("seats").textContent,
        };
      });
      assert.ok(at.gap <= 12.5, `${at.gap}px between the stage and the server card`);
      assert.ok(Math.abs(at.foot) < 1, `${at.foot}px under the server card`);
      assert.equal(at.overflow, 0);
      assert.equal(at.seats, "ว่าง 52 ที่");
    }));
  }
});
