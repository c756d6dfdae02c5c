// The launcher page: renders the core's snapshot and turns each button into one command.
// All state that matters lives in the core; this file only keeps what the view needs.

const shell = globalThis.tolvaneShell;

const labels = {
  authorizing: "กดอนุญาตในแอป Discord เมื่อมีคำขอขึ้นมา",
  idle: "ยืนยันตัวตนแล้ว พร้อมเข้าคิว",
  ready: "ถึงคิวแล้ว กำลังเตรียมเปิดเกม",
  connecting: "กำลังเปิด ArcaneMP และเชื่อมต่อเกม",
  connected: "กำลังเล่นอยู่บนเซิร์ฟเวอร์",
  active: "มีการเชื่อมต่อหรือการจองสล็อตอยู่",
  full: "คิวเต็ม กรุณาลองใหม่",
};

const modStages = {
  checking: "กำลังตรวจไฟล์ม็อด…",
  downloading: "กำลังดาวน์โหลดม็อด",
  installing: "กำลังสำรองและติดตั้งม็อด…",
  ready: "ตรวจม็อดเสร็จแล้ว",
};

const UPDATE_IDLE = "ตรวจอัปเดต";
const UPDATE_RUNNING = "กำลังตรวจอัปเดต…";
const UPDATE_LATEST = "เป็นรุ่นล่าสุด";

// What a fresh core reports; drawn until the first snapshot arrives.
const FRESH_STATE = Object.freeze({
  discord: null, steam: null, checkingApps: true, state: "signedout", connected: false,
  canKill: false, position: 0, version: null, gameAddress: null, verifiedMods: null,
  modBackup: null, launchError: null, error: null,
});

let snapshot = null;
let actionError = null;
let working = false;
let syncingMods = false;
let gameFolderReady = null;
let modProgress = { stage: "checking", percent: null };

const $ = (id) => document.getElementById(id);
const el = {
  minimize: $("minimize"), quit: $("quit"), accessTitle: $("access-title"), task: $("task"),
  login: $("login"), authorize: $("authorize"), reload: $("reload"),
  controls: $("controls"), enter: $("enter"), leave: $("leave"),
  modline: $("modline"), modsStatus: $("mods-status"), modProgress: $("mod-progress"),
  modSettings: $("mod-settings"), modFolder: $("mod-folder"), modBackup: $("mod-backup"),
  kill: $("kill"), error: $("error"), connection: $("connection"), population: $("population"),
  version: $("version"), update: $("update"), logout: $("logout"),
  killDialog: $("kill-dialog"), modDialog: $("mod-choices-dialog"), modForm: $("mod-choices-form"),
  modList: $("mod-choices"), modError: $("mod-choices-error"),
  cancelMods: $("cancel-mod-choices"), saveMods: $("save-mod-choices"),
};

function invoke(cmd, args) {
  if (!shell || typeof shell.invoke !== "function") {
    return Promise.reject("ไม่พบช่องทางสื่อสารกับ Launcher");
  }
  try {
    return Promise.resolve(args === undefined ? shell.invoke(cmd) : shell.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

const text = (v) => (v === null || v === undefined ? "" : String(v));
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

function shown(node) {
  return !node.hidden && !node.closest("[hidden]");
}

function accountLine(account) {
  const name = text(account.name) || "ไม่พบชื่อแสดงผล";
  return `${name} (${text(account.id)})`;
}

function render(given) {
  const state = isObject(given) ? given : isObject(snapshot) ? snapshot : FRESH_STATE;
  const discord = isObject(state.discord) ? state.discord : null;
  const steam = isObject(state.steam) ? state.steam : null;
  const checking = state.checkingApps === true;
  const name = text(state.state);
  const auth = name !== "signedout" && name !== "authorizing";
  const ready = Boolean(discord && steam);
  const canKill = state.canKill === true;

  setText(el.accessTitle, auth ? "เข้าเซิร์ฟเวอร์" : "ตรวจความพร้อม");

  const preSignIn = checking
    ? "กำลังตรวจ Discord และ Steam บนเครื่อง"
    : ready
      ? "ใช้บัญชี Discord และ Steam ที่เปิดอยู่บนเครื่อง"
      : "เปิดและเข้าสู่ระบบในแอปที่ยังไม่พร้อมก่อนเข้าเล่น";
  let task;
  if (name === "waiting") task = `อยู่ในคิวลำดับ ${text(state.position)}`;
  else if (Object.hasOwn(labels, name)) task = labels[name];
  else task = preSignIn;
  // A screen reader announces every write to the status region.
  setText(el.task, task);

  for (const [key, account] of [["discord", discord], ["steam", steam]]) {
    const status = $(`${key}-state`);
    status.dataset.ready = account ? "true" : "false";
    setText(status, checking ? "กำลังตรวจสอบ" : account ? "พร้อม" : "ยังไม่พร้อม");
    const line = $(`${key}-account`);
    line.hidden = !account;
    setText(line, account ? accountLine(account) : "");
  }

  el.authorize.disabled = !ready || working || name === "authorizing";
  el.reload.disabled = working || name === "authorizing";

  setText(el.connection,
    state.connected === true ? "เชื่อมต่ออยู่" : name === "connecting" ? "กำลังเข้าเกม" : "ยังไม่ได้เชื่อมต่อ");
  el.connection.title = text(state.gameAddress);

  el.login.hidden = auth;
  el.controls.hidden = !auth;
  el.logout.hidden = !auth;
  el.logout.disabled = working;

  setText(el.version, state.version ? `v${text(state.version)}` : "");

  el.update.disabled = working || canKill || !["signedout", "idle", "full"].includes(name);

  el.modline.hidden = !(auth || gameFolderReady === false);
  const busyPlaying = canKill || ["waiting", "ready", "connecting"].includes(name);
  el.modFolder.hidden = gameFolderReady !== false;
  el.modFolder.disabled = working || busyPlaying;
  el.modSettings.hidden = !auth;
  el.modSettings.disabled = working || busyPlaying;

  el.modProgress.hidden = !syncingMods;
  if (syncingMods && Number.isInteger(modProgress.percent)) el.modProgress.value = modProgress.percent;
  else el.modProgress.removeAttribute("value");

  let mods;
  if (syncingMods) {
    const stage = Object.hasOwn(modStages, modProgress.stage) ? modProgress.stage : "checking";
    mods = modStages[stage];
    if (stage === "downloading" && Number.isInteger(modProgress.percent)) mods += ` ${modProgress.percent}%`;
  } else if (gameFolderReady === null) {
    mods = "กำลังค้นหา Hogwarts Legacy…";
  } else if (gameFolderReady === false) {
    mods = "ไม่พบโฟลเดอร์ Hogwarts Legacy";
  } else if (state.verifiedMods === null || state.verifiedMods === undefined) {
    mods = "ตรวจม็อดก่อนเข้าเกม";
  } else if (state.verifiedMods === 0) {
    mods = "ไม่มีม็อดที่เลือก";
  } else {
    mods = `ตรวจแล้ว ${text(state.verifiedMods)} ไฟล์`;
  }
  setText(el.modsStatus, mods);

  const backup = text(state.modBackup);
  el.modBackup.hidden = !(auth && backup);
  setText(el.modBackup, auth ? backup : "");

  el.enter.hidden = !(["idle", "full"].includes(name) && !canKill);
  el.enter.disabled = working || gameFolderReady !== true;
  el.leave.hidden = !["ready", "waiting"].includes(name);
  el.leave.disabled = working;

  el.kill.hidden = !canKill;
  el.kill.disabled = working;

  const error = actionError || text(state.error) || text(state.launchError);
  setText(el.error, error);
  el.error.hidden = !error;

  const active = document.activeElement;
  if ((!active || active === document.body) && !checking && !working) {
    let targets;
    if (auth) targets = canKill ? [el.kill] : gameFolderReady === false ? [el.modFolder] : [el.enter];
    else targets = ready ? [el.authorize] : [el.reload];
    const target = targets.find((t) => shown(t) && !t.disabled);
    if (target) target.focus({ preventScroll: true });
  }
}

async function refresh() {
  try {
    const next = await invoke("snapshot");
    if (!isObject(next)) return;
    snapshot = next;
    render();
  } catch {
    // The core may be busy with another command: keep the last picture.
  }
}

async function population() {
  try {
    const p = await invoke("server_population");
    if (!isObject(p) || !Number.isInteger(p.online) || !Number.isInteger(p.capacity)) {
      throw new Error("unexpected population");
    }
    setText(el.population, `${p.online} / ${p.capacity} ออนไลน์`);
    el.population.title = "";
  } catch {
    setText(el.population, "— / — ออนไลน์");
    el.population.title = "อ่านจำนวนผู้เล่นจากเซิร์ฟเวอร์ไม่ได้";
  }
}

async function lookupGameFolder() {
  try {
    gameFolderReady = (await invoke("find_game_folder")) === true;
  } catch (e) {
    gameFolderReady = false;
    actionError = errorText(e);
  }
  render();
}

async function runAction(cmd, args, button) {
  if (working) return;
  working = true;
  syncingMods = cmd === "queue" && args?.action !== "leave";
  if (syncingMods) modProgress = { stage: "checking", percent: null };
  const mods = syncingMods;
  actionError = null;
  if (button) button.disabled = true;
  if (cmd === "reload_accounts") {
    render({ ...(isObject(snapshot) ? snapshot : FRESH_STATE), checkingApps: true, discord: null, steam: null });
  } else {
    render();
  }
  try {
    await invoke(cmd, args);
  } catch (e) {
    actionError = errorText(e);
    if (mods) lookupGameFolder();
  } finally {
    working = false;
    syncingMods = false;
    if (button) button.disabled = false;
    render();
    await refresh();
  }
}

async function checkUpdate() {
  if (working) return;
  working = true;
  actionError = null;
  el.update.disabled = true;
  el.update.textContent = UPDATE_RUNNING;
  render();
  try {
    if ((await invoke("check_update")) === false) el.update.textContent = UPDATE_LATEST;
  } catch (e) {
    actionError = errorText(e);
  } finally {
    if (el.update.textContent !== UPDATE_LATEST) el.update.textContent = UPDATE_IDLE;
    working = false;
    render();
    await refresh();
  }
}

function fillModChoices(list) {
  const optional = (Array.isArray(list) ? list : []).filter((m) => isObject(m) && m.optional === true);
  const items = optional.map((m) => {
    const li = document.createElement("li");
    const label = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = text(m.id);
    box.checked = m.selected === true;
    const title = document.createElement("strong");
    title.textContent = text(m.title);
    label.append(box, title);
    if (text(m.description)) {
      const description = document.createElement("span");
      description.className = "mod-description";
      description.textContent = text(m.description);
      label.append(description);
    }
    li.append(label);
    return li;
  });
  if (items.length === 0) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "เซิร์ฟเวอร์ยังไม่มีม็อดเสริม";
    items.push(li);
  }
  el.modList.replaceChildren(...items);
  el.modError.hidden = true;
  el.modError.textContent = "";
  if (!el.modDialog.open) el.modDialog.showModal();
}

async function openModChoices() {
  if (working) return;
  working = true;
  actionError = null;
  render();
  try {
    fillModChoices(await invoke("mod_choices"));
  } catch (e) {
    actionError = errorText(e);
  } finally {
    working = false;
    render();
    await refresh();
  }
}

async function saveModChoices(event) {
  event.preventDefault();
  if (el.saveMods.disabled) return;
  el.saveMods.disabled = true;
  const excluded = [...el.modList.querySelectorAll('input[type="checkbox"]')]
    .filter((box) => !box.checked && !box.disabled)
    .map((box) => box.value);
  try {
    await invoke("save_mod_choices", { excluded });
    el.modDialog.close();
  } catch (e) {
    el.modError.textContent = errorText(e);
    el.modError.hidden = false;
  } finally {
    el.saveMods.disabled = false;
  }
}

async function browseGameFolder() {
  if (working) return;
  working = true;
  actionError = null;
  render();
  try {
    if ((await invoke("browse_game_folder")) === true) gameFolderReady = true;
  } catch (e) {
    actionError = errorText(e);
  } finally {
    working = false;
    render();
    await refresh();
  }
}

function onModProgress(payload) {
  if (!syncingMods || !isObject(payload)) return;
  modProgress = { stage: payload.stage, percent: payload.percent };
  render();
}

el.minimize.addEventListener("click", () => invoke("hide_window").catch(() => {}));
el.quit.addEventListener("click", () => invoke("quit_launcher").catch(() => {}));
el.authorize.addEventListener("click", () => runAction("sign_in", {}, el.authorize));
el.reload.addEventListener("click", () => runAction("reload_accounts", {}, el.reload));
el.enter.addEventListener("click", () => runAction("queue", { action: "enroll" }, el.enter));
el.leave.addEventListener("click", () => runAction("queue", { action: "leave" }, el.leave));
el.logout.addEventListener("click", () => runAction("sign_out", {}, el.logout));
el.update.addEventListener("click", () => checkUpdate());
el.modSettings.addEventListener("click", () => openModChoices());
el.modFolder.addEventListener("click", () => browseGameFolder());
el.cancelMods.addEventListener("click", () => el.modDialog.close());
el.modForm.addEventListener("submit", saveModChoices);

el.kill.addEventListener("click", () => {
  el.killDialog.returnValue = "cancel";
  el.killDialog.showModal();
});
for (const button of el.killDialog.querySelectorAll("button[value]")) {
  button.addEventListener("click", () => el.killDialog.close(button.value));
}
el.killDialog.addEventListener("close", () => {
  if (el.killDialog.returnValue === "kill") runAction("kill_game", {}, el.kill);
});

refresh();
population();
lookupGameFolder();
checkUpdate();
try {
  Promise.resolve(shell?.listen?.("tolvane-mod-progress", onModProgress)).catch(() => {});
} catch {
  // Without the event the progress bar simply stays indeterminate.
}
setInterval(refresh, 1000);
setInterval(population, 15000);
