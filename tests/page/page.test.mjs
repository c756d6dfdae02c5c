// The launcher page against a mock bridge: render rules, action flows, dialogs, events.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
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
      name: "signed in without a game folder: enter disabled, browse focused",
      snapshot: signedIn(), folder: { ok: false },
      expect: { enter: { shown: true, disabled: true }, "mod-folder": { shown: true }, focus: "mod-folder" },
    },
    {
      name: "game running: kill offered and focused, the rest unavailable",
      snapshot: signedIn({ state: "connected", connected: true, canKill: true, gameAddress: "127.0.0.1:7777" }),
      folder: { ok: false },
      expect: {
        kill: { shown: true, disabled: false }, enter: { shown: false }, update: { disabled: true },
        "mod-settings": { disabled: true }, "mod-folder": { disabled: true }, focus: "kill",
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
    assert.equal(v["mod-folder"].shown, true);
    assert.equal(v.enter.disabled, true);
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
    await page.click("#mod-folder");
    await settle(page);
    assert.deepEqual((await calls(page, "browse_game_folder"))[0].args, "none");
    const v = await view(page);
    assert.equal(v["mod-folder"].shown, false);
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
    { name: "failed", answer: { error: "ตรวจอัปเดตไม่สำเร็จ" }, text: "ตรวจอัปเดต", error: "ตรวจอัปเดตไม่สำเร็จ" },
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
});

describe("kill dialog", () => {
  const running = { snapshot: { ok: signedIn({ state: "connected", connected: true, canKill: true }) }, kill_game: { ok: null } };
  const open = async (page) => {
    await page.click("#kill");
    assert.equal(await page.evaluate(() => document.getElementById("kill-dialog").open), true);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "ยกเลิก");
  };

  test("cancel and Escape run nothing", () => withPage(running, async (page) => {
    await open(page);
    await page.click("#kill-dialog button[value=cancel]");
    await open(page);
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal(await page.evaluate(() => document.getElementById("kill-dialog").open), false);
    assert.equal((await calls(page, "kill_game")).length, 0);
  }));

  test("confirming kills the game", () => withPage(running, async (page) => {
    await open(page);
    await page.click("#kill-dialog button[value=kill]");
    await settle(page);
    assert.deepEqual(await calls(page, "kill_game"), [{ cmd: "kill_game", args: {} }]);
  }));
});

describe("mod choices dialog", () => {
  const base = { snapshot: { ok: signedIn() }, save_mod_choices: { ok: null } };
  const dialogOpen = (page) => page.evaluate(() => document.getElementById("mod-choices-dialog").open);

  test("no optional entries: the placeholder line and an empty exclusion list", () => withPage({
    ...base, mod_choices: { ok: [{ id: "core", title: "Core", description: null, optional: false, selected: true }] },
  }, async (page) => {
    await page.click("#mod-settings");
    await settle(page);
    assert.equal(await dialogOpen(page), true);
    assert.equal(await page.textContent("#mod-choices"), "เซิร์ฟเวอร์ยังไม่มีม็อดเสริม");
    await page.click("#save-mod-choices");
    await settle(page);
    assert.deepEqual((await calls(page, "save_mod_choices")).map((c) => c.args), [{ excluded: [] }]);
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
    ...base, mod_choices: { ok: [] }, save_mod_choices: { error: "บันทึกไม่สำเร็จ" },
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

  test("a long error with the backup notice keeps the server line in view and scrolls by itself", () => withPage({
    snapshot: { ok: signedIn({ error: LONG_ERROR, modBackup: BACKUP }) },
  }, async (page) => {
    const footer = await rect(page, ".footer");
    for (const id of ["#connection", "#population", "#enter", "#mod-settings", "#mod-backup", "#error"]) {
      assert.equal(await onTop(page, id), true, `${id} visible`);
      assert.ok((await rect(page, id)).bottom <= footer.top, `${id} above the footer`);
    }
    const box = await page.$eval("#error", (n) => ({
      overflows: n.scrollHeight > n.clientHeight, tabIndex: n.getAttribute("tabindex"), more: n.dataset.more,
      panelFits: n.parentElement.scrollHeight <= n.parentElement.clientHeight + 1,
    }));
    assert.deepEqual(box, { overflows: true, tabIndex: "0", more: "true", panelFits: true });
    // Scrolled to its end, the box no longer claims more text below.
    await page.$eval("#error", (n) => { n.scrollTop = n.scrollHeight; n.dispatchEvent(new Event("scroll")); });
    assert.equal(await page.$eval("#error", (n) => n.dataset.more), "false");
    // A short error is neither a tab stop nor marked.
    await setHandler(page, "snapshot", { ok: signedIn({ error: "เซิร์ฟเวอร์ปฏิเสธ" }) });
    await page.clock.runFor(1000);
    await settle(page);
    assert.deepEqual(await page.$eval("#error", (n) => [n.getAttribute("tabindex"), n.dataset.more]), [null, "false"]);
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
    snapshot: { ok: signedIn() }, find_game_folder: { ok: false },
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

  test("signing out with the game running asks first", () => withPage({
    snapshot: { ok: signedIn({ state: "connected", connected: true, canKill: true }) }, sign_out: { ok: null },
  }, async (page) => {
    const dialogOpen = () => page.evaluate(() => document.getElementById("logout-dialog").open);
    await page.click("#logout");
    assert.equal(await dialogOpen(), true);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "ยกเลิก");
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal((await calls(page, "sign_out")).length, 0);
    await page.click("#logout");
    await page.click("#logout-dialog button[value=logout]");
    await settle(page);
    assert.equal(await dialogOpen(), false);
    assert.deepEqual(await calls(page, "sign_out"), [{ cmd: "sign_out", args: {} }]);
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

// Pictures of the main states for a reviewer's eye, at the window size and in one column.
describe("screenshots", () => {
  const dir = process.env.TOLVANE_ARTEFACT_DIR || join(process.cwd(), "artefacts");
  const LONG_ERROR = "ติดตั้งม็อดไม่สำเร็จ: ย้ายไฟล์ C:\\Program Files (x86)\\Steam\\steamapps\\common\\Hogwarts Legacy\\Phoenix\\Content\\Paks\\~mods\\TolvaneZuZu_Core_P.pak ไปยังโฟลเดอร์สำรองไม่ได้ (The process cannot access the file because it is being used by another process. (os error 32)) กรุณาปิดเกมแล้วลองอีกครั้ง";
  const states = [
    ["checking", FRESH, {}],
    ["signed-out-ready", snap({ discord: DISCORD, steam: STEAM }), {}],
    ["no-game-folder", snap({ discord: DISCORD }), { find_game_folder: { ok: false } }],
    ["idle", signedIn({ verifiedMods: 12 }), {}],
    ["downloading", signedIn({ verifiedMods: 4 }), { queue: "hold" }],
    ["waiting", signedIn({ state: "waiting", position: 3 }), {}],
    ["full", signedIn({ state: "full" }), {}],
    ["connected", signedIn({ state: "connected", connected: true, canKill: true, gameAddress: "127.0.0.1:27016" }), {}],
    ["long-error", signedIn({ error: LONG_ERROR, modBackup: "ย้ายไฟล์ม็อดเดิมไปไว้ที่ C:\\Users\\Player\\AppData\\Local\\Tolvane Mod Backups\\20240611-201533 แล้ว" }), {}],
  ];
  test("main states", async () => {
    await mkdir(dir, { recursive: true });
    for (const [name, state, handlers] of states) {
      await withPage({ snapshot: { ok: state }, ...handlers }, async (page) => {
        if (name === "downloading") {
          await page.click("#enter");
          await settle(page);
          await page.evaluate(() => window.__mock.emit("tolvane-mod-progress", { stage: "downloading", percent: 40 }));
        }
        await page.evaluate(() => document.fonts.ready);
        for (const width of [1060, 600]) {
          await page.setViewportSize({ width, height: 690 });
          await page.screenshot({ path: join(dir, `page-${name}-${width}.png`) });
        }
      });
    }
  });
});
