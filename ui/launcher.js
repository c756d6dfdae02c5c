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

// What the task line says while the page itself holds the main button back.
const PREPARING_MODS = "กำลังเตรียมม็อดก่อนเข้าคิว";
const UPDATING = "กำลังตรวจอัปเดต Launcher…";
const NEEDS_FOLDER = "เลือกโฟลเดอร์เกมก่อนเข้าคิว";
const WAIT_UPDATE = "รอตรวจอัปเดตให้เสร็จก่อน แล้วจึงเชื่อมบัญชีได้";
const WAIT_DISCORD = "ยกเลิกแล้ว รอคำขอเดิมใน Discord หมดเวลาก่อน แล้วจึงเชื่อมบัญชีใหม่ได้";
// A sign-in waits for the player in Discord for up to two minutes; after this long the
// page offers a way out.
const SIGN_IN_PATIENCE_MS = 5000;
const COPY_IDLE = "คัดลอก";
const COPY_DONE = "คัดลอกแล้ว";
// × says what it would interrupt: the game, or a mod download or install.
const QUIT_TEXTS = {
  game: {
    title: "ปิด Launcher และเกม",
    text: "เกมยังเปิดอยู่ การปิด Launcher จะปิด ArcaneMP และ Hogwarts Legacy ทันที ข้อมูลที่ยังไม่ได้เซฟอาจหายได้",
    confirm: "ปิดทั้งหมด",
  },
  mods: {
    title: "หยุดเตรียมม็อดและปิด Launcher",
    text: "Launcher กำลังดาวน์โหลดหรือติดตั้งม็อดอยู่ ถ้าปิดตอนนี้ ม็อดจะยังเตรียมไม่เสร็จ ครั้งหน้ากดเข้าคิวแล้ว Launcher จะตรวจไฟล์ให้ใหม่",
    confirm: "ปิด Launcher",
  },
};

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
// The update check is the one action that runs by itself at start-up; the account buttons
// say that they wait for it.
let checkingUpdate = false;
// A queue button that the player pressed from the keyboard stays focusable while its action
// runs (the mod download can take minutes); it is marked aria-disabled instead.
let heldButton = null;
// Focus is placed only when what the player sees changes, never on a plain re-render: a click
// on empty space must not put "เข้าคิว" under a stray Space bar.
let focusKey = null;
let announcedStage = null;
// The dialog open inside the page, if any, and the control to give focus back to.
let openDialogNode = null;
let dialogOpener = null;
// The sign-in in flight: `slow` once it has waited long enough to offer a cancel. A cancelled
// attempt stays `abandoned` until the core answers it, since the core takes no new sign-in
// before then.
let signIn = { running: false, slow: false, timer: null, abandoned: false };
// Each exclusive action's number: a cancelled one is no longer the current one, and its late
// answer changes nothing.
let actionCount = 0;
let currentAction = 0;
let copyTimer = null;

const $ = (id) => document.getElementById(id);
const el = {
  minimize: $("minimize"), quit: $("quit"), accessTitle: $("access-title"), task: $("task"),
  actionRow: $("action-row"), login: $("login"), authorize: $("authorize"), reload: $("reload"),
  loginWait: $("login-wait"), controls: $("controls"), enter: $("enter"), leave: $("leave"),
  cancelSignIn: $("cancel-sign-in"), chooseFolder: $("choose-folder"), playing: $("playing"),
  updateNote: $("update-note"), updateReason: $("update-reason"),
  quitTitle: $("quit-dialog-title"), quitText: $("quit-dialog-text"), quitConfirm: document.querySelector("#quit-dialog button[value=quit]"),
  modline: $("modline"), modsStatus: $("mods-status"), modProgress: $("mod-progress"),
  modAnnounce: $("mod-announce"),
  modSettings: $("mod-settings"), modFolder: $("mod-folder"), modBackup: $("mod-backup"),
  modFullCheck: $("mod-full-check"),
  kill: $("kill"), error: $("error"), connection: $("connection"), population: $("population"),
  versionGroup: $("version-group"), version: $("version"), update: $("update"), logout: $("logout"),
  killDialog: $("kill-dialog"), logoutDialog: $("logout-dialog"), quitDialog: $("quit-dialog"),
  modDialog: $("mod-choices-dialog"), modForm: $("mod-choices-form"),
  modList: $("mod-choices"), modError: $("mod-choices-error"), modCount: $("mod-count"),
  selectAllMods: $("select-all-mods"), clearAllMods: $("clear-all-mods"),
  cancelMods: $("cancel-mod-choices"), saveMods: $("save-mod-choices"),
  app: $("app"), shade: $("dialog-shade"), stage: $("stage"), errorCard: $("error-card"),
  copyError: $("copy-error"), copyStatus: $("copy-status"), populationFill: $("population-fill"), seats: $("seats"),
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

// Writes text that may wrap: break opportunities go between Thai words and after path
// separators, so a long name or path never breaks inside a syllable or between two letters.
// The text itself is unchanged.
const wordSegmenter = typeof Intl.Segmenter === "function" ? new Intl.Segmenter("th", { granularity: "word" }) : null;

const THAI = /[\u0E01-\u0E5B]/u;

function breakable(value) {
  const parts = [];
  let run = "";
  const pieces = wordSegmenter ? [...wordSegmenter.segment(value)].map((s) => s.segment) : [value];
  for (const piece of pieces) {
    // Between two Thai words only: a bracket or a digit keeps to its neighbour, and a
    // negation keeps to the word it negates ("ไม่|ได้" would read as two thoughts).
    if (run && THAI.test(run.at(-1)) && THAI.test(piece[0]) && !run.endsWith("ไม่")) {
      parts.push(run, document.createElement("wbr"));
      run = "";
    }
    for (const ch of piece) {
      run += ch;
      if (ch === "\\" || ch === "/") {
        parts.push(run, document.createElement("wbr"));
        run = "";
      }
    }
  }
  if (run) parts.push(run);
  return parts;
}

function setBreakableText(node, value) {
  if (node.textContent === value && node.dataset.broken === "true") return;
  node.replaceChildren(...breakable(value));
  node.dataset.broken = "true";
}

function setDisabled(node, value) {
  if (node === heldButton) {
    node.disabled = false;
    node.setAttribute("aria-disabled", String(value));
  } else {
    node.disabled = value;
    node.removeAttribute("aria-disabled");
  }
}

const unavailable = (node) => node.disabled || node.getAttribute("aria-disabled") === "true";

function shown(node) {
  return !node.hidden && !node.closest("[hidden]");
}

function accountLine(account) {
  const name = text(account.name) || "ไม่พบชื่อแสดงผล";
  return `${name} (${text(account.id)})`;
}

// What every region reads from one snapshot.
function viewOf(given) {
  const state = isObject(given) ? given : isObject(snapshot) ? snapshot : FRESH_STATE;
  const name = text(state.state);
  const discord = isObject(state.discord) ? state.discord : null;
  const steam = isObject(state.steam) ? state.steam : null;
  const canKill = state.canKill === true;
  return {
    state, name, discord, steam, canKill,
    checking: state.checkingApps === true,
    auth: name !== "signedout" && name !== "authorizing",
    ready: Boolean(discord && steam),
    busyPlaying: canKill || ["waiting", "ready", "connecting"].includes(name),
  };
}

function renderStatus(v) {
  setText(el.accessTitle, v.auth ? "เข้าเซิร์ฟเวอร์" : "ตรวจความพร้อม");
  const preSignIn = v.checking
    ? "กำลังตรวจ Discord และ Steam บนเครื่อง"
    : v.ready
      ? "ใช้บัญชี Discord และ Steam ที่เปิดอยู่บนเครื่อง"
      : "เปิดและเข้าสู่ระบบในแอปที่ยังไม่พร้อมก่อนเข้าเล่น";
  let task;
  if (v.name === "waiting") task = `อยู่ในคิวลำดับ ${text(v.state.position)}`;
  else if (v.auth && syncingMods) task = PREPARING_MODS;
  else if (v.auth && checkingUpdate && ["idle", "full"].includes(v.name)) task = UPDATING;
  else if (v.name === "idle" && gameFolderReady === false) task = NEEDS_FOLDER;
  else if (Object.hasOwn(labels, v.name)) task = labels[v.name];
  else task = preSignIn;
  // A screen reader announces every write to the status region.
  if (el.task.textContent !== task) {
    if (v.name === "waiting") {
      const position = document.createElement("strong");
      position.className = "position";
      position.textContent = text(v.state.position);
      el.task.replaceChildren("อยู่ในคิวลำดับ ", position);
    } else {
      el.task.textContent = task;
    }
  }
  el.task.dataset.tone = v.name === "waiting" ? "queue" : v.name === "full" ? "warning" : "";
  // A small motion while the wait is real, a clear change when the slot is granted.
  const waits = syncingMods || v.checking || ["authorizing", "waiting", "connecting"].includes(v.name);
  el.stage.dataset.phase = v.name === "ready" ? "granted" : waits ? "wait" : v.name === "connected" ? "playing" : "";
}

function renderAccounts(v) {
  for (const [key, account] of [["discord", v.discord], ["steam", v.steam]]) {
    const status = $(`${key}-state`);
    status.dataset.ready = account ? "true" : "false";
    status.dataset.checking = v.checking ? "true" : "false";
    setText(status, v.checking ? "กำลังตรวจสอบ" : account ? "พร้อม" : "ยังไม่พร้อม");
    const line = $(`${key}-account`);
    line.hidden = !account;
    // One line whatever the name's length; the whole name and id on hover, and in the text
    // that assistive technology reads (the ellipsis is drawn, not written).
    const full = account ? accountLine(account) : "";
    setText(line, full);
    line.title = full;
  }
}

function renderActions(v) {
  setDisabled(el.authorize, !v.ready || working || v.name === "authorizing" || signIn.abandoned);
  setDisabled(el.reload, working || v.name === "authorizing" || signIn.abandoned);
  const offerCancel = signIn.running && signIn.slow && !v.auth;
  el.cancelSignIn.hidden = !offerCancel;
  el.reload.hidden = offerCancel;
  el.login.hidden = v.auth;
  el.loginWait.hidden = v.auth || !(checkingUpdate || signIn.abandoned);
  setText(el.loginWait, signIn.abandoned ? WAIT_DISCORD : WAIT_UPDATE);
  // A hidden note would still be read as the buttons' description, so the link comes and goes with it.
  for (const button of [el.authorize, el.reload]) {
    if (el.loginWait.hidden) button.removeAttribute("aria-describedby");
    else button.setAttribute("aria-describedby", "login-wait");
  }
  el.controls.hidden = !v.auth;

  // Without a game folder the step that moves the player on is choosing one, so that is the
  // main button in place of a เข้าคิว that could not work.
  const queueable = ["idle", "full"].includes(v.name) && !v.canKill;
  const enterShown = queueable && gameFolderReady !== false;
  const chooseShown = queueable && gameFolderReady === false;
  const leaveShown = ["ready", "waiting"].includes(v.name);
  el.enter.hidden = !enterShown;
  setDisabled(el.enter, working || gameFolderReady !== true);
  el.chooseFolder.hidden = !chooseShown;
  setDisabled(el.chooseFolder, working);
  el.leave.hidden = !leaveShown;
  setDisabled(el.leave, working);
  // While the game runs the row is calm: a note, and ending the game as a small button.
  el.playing.hidden = !v.canKill;
  setDisabled(el.kill, working);
  // The row keeps its place even without a button, so the mod line below never moves.
  el.actionRow.dataset.empty = String(v.auth && !enterShown && !chooseShown && !leaveShown && !v.canKill);
}

function modsStatusText(v) {
  if (syncingMods) {
    const stage = Object.hasOwn(modStages, modProgress.stage) ? modProgress.stage : "checking";
    let line = modStages[stage];
    if (stage === "downloading" && Number.isInteger(modProgress.percent)) line += ` ${modProgress.percent}%`;
    return line;
  }
  if (gameFolderReady === null) return "กำลังค้นหา Hogwarts Legacy…";
  if (gameFolderReady === false) return "ไม่พบโฟลเดอร์ Hogwarts Legacy";
  if (v.state.verifiedMods === null || v.state.verifiedMods === undefined) return "ตรวจม็อดก่อนเข้าเกม";
  if (v.state.verifiedMods === 0) return "ไม่มีม็อดที่เลือก";
  return `ตรวจแล้ว ${text(v.state.verifiedMods)} ไฟล์`;
}

function renderMods(v) {
  el.modline.hidden = !(v.auth || gameFolderReady === false);
  // The small browse button is for where the main button cannot offer the choice.
  el.modFolder.hidden = gameFolderReady !== false || !el.chooseFolder.hidden;
  setDisabled(el.modFolder, working || v.busyPlaying);
  el.modSettings.hidden = !v.auth;
  setDisabled(el.modSettings, working || v.busyPlaying);
  // Enters the queue like the button, but reads every mod file again; offered once a check
  // has a result to doubt, and gone while one runs.
  el.modFullCheck.hidden = !(v.auth && ["idle", "full"].includes(v.name) && !v.canKill && gameFolderReady === true &&
    Number.isInteger(v.state.verifiedMods) && !syncingMods);
  setDisabled(el.modFullCheck, working);

  el.modProgress.hidden = !syncingMods;
  if (syncingMods && Number.isInteger(modProgress.percent)) el.modProgress.value = modProgress.percent;
  else el.modProgress.removeAttribute("value");

  setText(el.modsStatus, modsStatusText(v));
  el.modsStatus.dataset.tone = !syncingMods && gameFolderReady === false ? "warning" : "";

  // The visible line counts percent by percent; a screen reader hears only each new stage.
  const stage = syncingMods ? (Object.hasOwn(modStages, modProgress.stage) ? modProgress.stage : "checking") : null;
  if (stage !== announcedStage) {
    announcedStage = stage;
    setText(el.modAnnounce, stage ? modStages[stage] : "");
  }

  const backup = text(v.state.modBackup);
  el.modBackup.hidden = !(v.auth && backup);
  setBreakableText(el.modBackup, v.auth ? backup : "");
}

// The first sentence of a core error, as its headline: the text up to ": " or ". ", or up to
// the first space after a Thai word before another or before a bracket (Thai ends a sentence
// with a space, not a stop), never inside brackets and never right after "ไม่". Returns the headline with its separator
// and the rest, so that the two together are the text unchanged.
function splitHeadline(error) {
  const separator = /:\s|\.\s|(?<=[\u0E00-\u0E7F])\s+(?=[\u0E00-\u0E7F(])/gu;
  for (const match of error.matchAll(separator)) {
    const at = match.index;
    if (at < 4 || at + match[0].length >= error.length) continue;
    const before = error.slice(0, at);
    let depth = 0;
    for (const ch of before) {
      if ("([{".includes(ch)) depth++;
      else if (")]}".includes(ch)) depth = Math.max(0, depth - 1);
    }
    if (depth > 0 || before.endsWith("ไม่")) continue;
    const head = before + (/^[:.]/.test(match[0]) ? match[0][0] : "");
    return [head, error.slice(head.length)];
  }
  return [error, ""];
}

function renderError(v) {
  const error = actionError || text(v.state.error) || text(v.state.launchError);
  el.error.hidden = !error;
  el.errorCard.hidden = !error;
  if (el.error.textContent === error && el.error.dataset.shown === "true") return;
  el.error.dataset.shown = "true";
  const [head, rest] = splitHeadline(error);
  const headNode = document.createElement("strong");
  headNode.className = "error-head";
  headNode.append(...breakable(head));
  const parts = [headNode];
  if (rest) {
    const restNode = document.createElement("span");
    restNode.className = "error-rest";
    restNode.append(...breakable(rest));
    parts.push(restNode);
  }
  el.error.replaceChildren(...(error ? parts : []));
}

// Copies the whole error text. The clipboard API needs a secure origin, which a shell may not
// give the page, so the copy command with the text put in by hand is the fallback.
async function copyError() {
  const value = el.error.textContent;
  let done = false;
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(value);
      done = true;
    }
  } catch {
    done = false;
  }
  if (!done) {
    const put = (e) => {
      e.clipboardData.setData("text/plain", value);
      e.preventDefault();
    };
    document.addEventListener("copy", put, { once: true });
    try {
      done = document.execCommand("copy");
    } finally {
      document.removeEventListener("copy", put);
    }
  }
  if (!done) return;
  // The label says it for two seconds (the button is sized for the longer word, so nothing
  // moves), and a spoken status says it too.
  el.copyError.dataset.done = "true";
  setText(el.copyError, COPY_DONE);
  setText(el.copyStatus, COPY_DONE);
  clearTimeout(copyTimer);
  copyTimer = setTimeout(() => {
    el.copyError.dataset.done = "false";
    setText(el.copyError, COPY_IDLE);
    setText(el.copyStatus, "");
  }, 2000);
}

function renderServer(v) {
  setText(el.connection,
    v.state.connected === true ? "เชื่อมต่ออยู่" : v.name === "connecting" ? "กำลังเข้าเกม" : "ยังไม่ได้เชื่อมต่อ");
  el.connection.title = text(v.state.gameAddress);
  el.connection.dataset.on = String(v.state.connected === true);
}

function renderFooter(v) {
  setText(el.version, v.state.version ? `v${text(v.state.version)}` : "");
  el.versionGroup.hidden = !v.state.version;
  el.update.disabled = working || v.canKill || !["signedout", "idle", "full"].includes(v.name);
  el.update.dataset.running = String(checkingUpdate);
  el.logout.hidden = !v.auth;
  el.logout.disabled = working;
}

function renderFocus(v) {
  const key = JSON.stringify([v.name, v.auth, v.ready, v.canKill, v.checking, working, gameFolderReady]);
  if (key === focusKey) return;
  focusKey = key;
  const active = document.activeElement;
  const lost = !active || active === document.body || !shown(active) || active.disabled;
  if (!lost || v.checking || working) return;
  let targets;
  // Ending the game is never where the keyboard lands by itself.
  if (v.auth) targets = v.canKill ? [] : [el.chooseFolder, el.enter, el.leave, el.modFolder];
  else targets = v.ready ? [el.authorize] : [el.reload];
  const target = targets.find((t) => shown(t) && !unavailable(t));
  if (target) target.focus({ preventScroll: true });
}

function render(given) {
  const v = viewOf(given);
  renderStatus(v);
  renderAccounts(v);
  renderActions(v);
  renderMods(v);
  renderError(v);
  renderServer(v);
  renderFooter(v);
  renderFocus(v);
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
    const share = p.capacity > 0 ? Math.min(1, Math.max(0, p.online / p.capacity)) : 0;
    setText(el.seats, p.capacity > 0 ? `ว่าง ${Math.max(0, p.capacity - p.online)} ที่` : "");
    el.populationFill.style.width = `${Math.round(share * 100)}%`;
  } catch {
    setText(el.population, "— / — ออนไลน์");
    el.population.title = "อ่านจำนวนผู้เล่นจากเซิร์ฟเวอร์ไม่ได้";
    setText(el.seats, "");
    el.populationFill.style.width = "0";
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

// Runs one page action at a time: while one is in flight every other returns at once.
// `begin` runs before the first render, `fail` after a failed command, `end` before the
// closing render (told whether the action is still the current one); the command's error
// text goes to the error line.
async function exclusive({ begin = () => {}, view, run, fail = () => {}, end = () => {} }) {
  if (working) return;
  working = true;
  actionError = null;
  const id = currentAction = ++actionCount;
  begin();
  render(view?.());
  try {
    await run();
  } catch (e) {
    if (id === currentAction) {
      actionError = errorText(e);
      fail();
    }
  } finally {
    end(id === currentAction);
    if (id === currentAction) {
      working = false;
      render();
      await refresh();
    }
  }
}

function runAction(cmd, args, button) {
  const mods = cmd === "queue" && args?.action !== "leave";
  const signingIn = cmd === "sign_in";
  return exclusive({
    begin() {
      syncingMods = mods;
      if (signingIn) {
        signIn = { running: true, slow: false, abandoned: false, timer: setTimeout(() => {
          signIn.slow = true;
          render();
        }, SIGN_IN_PATIENCE_MS) };
      }
      if (mods) modProgress = { stage: "checking", percent: null };
      if (!button) return;
      if (document.activeElement === button && (button === el.enter || button === el.leave)) heldButton = button;
      // The full-check link goes while the check runs: the keyboard stays on เข้าคิว instead.
      if (document.activeElement === button && button === el.modFullCheck && !el.enter.hidden) {
        heldButton = el.enter;
        el.enter.focus();
        setDisabled(el.enter, true);
      }
      setDisabled(button, true);
    },
    view: () => cmd === "reload_accounts"
      ? { ...(isObject(snapshot) ? snapshot : FRESH_STATE), checkingApps: true, discord: null, steam: null }
      : undefined,
    run: () => invoke(cmd, args),
    fail() {
      if (mods) lookupGameFolder();
    },
    end(current) {
      if (signingIn) {
        clearTimeout(signIn.timer);
        signIn = { running: false, slow: false, timer: null, abandoned: false };
        if (!current) {
          // A cancelled attempt has its answer: the core takes a new sign-in again.
          render();
          return;
        }
      }
      syncingMods = false;
      if (button) setDisabled(button, false);
      heldButton = null;
    },
  });
}

// Ends a sign-in that waits for Discord: signing out makes the core drop the attempt, and the
// page lets go of it at once instead of waiting for its answer.
async function cancelSignIn() {
  if (!signIn.running || signIn.abandoned) return;
  el.cancelSignIn.disabled = true;
  try {
    await invoke("sign_out", {});
  } catch (e) {
    actionError = errorText(e);
    el.cancelSignIn.disabled = false;
    render();
    return;
  }
  el.cancelSignIn.disabled = false;
  if (!signIn.running) return;
  signIn.abandoned = true;
  signIn.slow = false;
  currentAction = 0;
  working = false;
  setDisabled(el.authorize, false);
  actionError = null;
  render();
  await refresh();
}

// `asked`: the player pressed the button. The check at start-up does not hand over again
// to a release whose install already failed here; the player's press does.
function checkUpdate(asked = false) {
  return exclusive({
    begin() {
      checkingUpdate = true;
      el.update.disabled = true;
      el.update.textContent = UPDATE_RUNNING;
    },
    async run() {
      showUpdateNote("");
      try {
        if ((await invoke("check_update", asked ? { asked: true } : undefined)) === false) {
          el.update.textContent = UPDATE_LATEST;
        }
      } catch (e) {
        // Nobody asked for the start-up check: what it could not do is a note in the footer,
        // with the reason for whoever looks, and the button's check says everything.
        if (asked) throw e;
        showUpdateNote(errorText(e));
      }
    },
    end() {
      checkingUpdate = false;
      if (el.update.textContent !== UPDATE_LATEST) el.update.textContent = UPDATE_IDLE;
    },
  });
}

function showUpdateNote(reason) {
  el.updateNote.hidden = !reason;
  el.updateNote.title = reason;
  setText(el.updateReason, reason);
  if (reason) el.update.setAttribute("aria-describedby", "update-reason");
  else el.update.removeAttribute("aria-describedby");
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
    box.tabIndex = -1;
    const title = document.createElement("strong");
    title.className = "mod-title";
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
  const boxes = modBoxes();
  if (boxes.length) boxes[0].tabIndex = 0;
  el.selectAllMods.hidden = el.clearAllMods.hidden = boxes.length === 0;
  // Nothing to choose: the dialog is only as tall as its line and offers only to close.
  const empty = boxes.length === 0;
  el.modDialog.dataset.empty = String(empty);
  el.saveMods.hidden = empty;
  setText(el.cancelMods, empty ? "ปิด" : "ยกเลิก");
  updateModCount();
  // Save first: the choices are already filled in, and the list is one stop away.
  if (!el.modDialog.open) openDialog(el.modDialog, empty ? el.cancelMods : el.saveMods);
}

const modBoxes = () => [...el.modList.querySelectorAll('input[type="checkbox"]')];

function updateModCount() {
  const boxes = modBoxes();
  setText(el.modCount, boxes.length ? `เลือก ${boxes.filter((b) => b.checked).length} จาก ${boxes.length}` : "");
}

function setAllMods(checked) {
  for (const box of modBoxes()) if (!box.disabled) box.checked = checked;
  updateModCount();
}

// The list is one tab stop: the arrow keys move between its boxes, so Tab reaches the buttons
// below without walking every mod.
function moveInModList(event) {
  const keys = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1, Home: -Infinity, End: Infinity };
  if (!(event.key in keys) || !(event.target instanceof HTMLInputElement)) return;
  const boxes = modBoxes();
  const at = boxes.indexOf(event.target);
  if (at < 0) return;
  event.preventDefault();
  const step = keys[event.key];
  const next = boxes[Math.max(0, Math.min(boxes.length - 1, Number.isFinite(step) ? at + step : step < 0 ? 0 : boxes.length - 1))];
  for (const box of boxes) box.tabIndex = box === next ? 0 : -1;
  next.focus();
}

function focusInModList(event) {
  if (!(event.target instanceof HTMLInputElement)) return;
  for (const box of modBoxes()) box.tabIndex = box === event.target ? 0 : -1;
}

function openModChoices() {
  return exclusive({ run: async () => fillModChoices(await invoke("mod_choices")) });
}

async function saveModChoices(event) {
  event.preventDefault();
  if (el.saveMods.disabled || el.saveMods.hidden) return;
  el.saveMods.disabled = true;
  const excluded = [...el.modList.querySelectorAll('input[type="checkbox"]')]
    .filter((box) => !box.checked && !box.disabled)
    .map((box) => box.value);
  try {
    await invoke("save_mod_choices", { excluded });
    closeDialog(el.modDialog, "save");
  } catch (e) {
    el.modError.textContent = errorText(e);
    el.modError.hidden = false;
  } finally {
    el.saveMods.disabled = false;
  }
}

function browseGameFolder() {
  return exclusive({
    async run() {
      if ((await invoke("browse_game_folder")) === true) gameFolderReady = true;
    },
  });
}

// Dialogs open inside the page and below the title strip, which stays usable: the window can be
// moved, hidden and closed with a dialog open. Escape and a click on the shade close a dialog
// as "cancel" would.
function openDialog(dialog, focusTarget) {
  if (openDialogNode && openDialogNode !== dialog) closeDialog(openDialogNode, "cancel");
  const active = document.activeElement;
  if (active && active !== document.body && !active.closest("dialog")) dialogOpener = active;
  openDialogNode = dialog;
  dialog.returnValue = "cancel";
  el.app.inert = true;
  el.shade.hidden = false;
  dialog.show();
  const target = focusTarget ?? dialog.querySelector("[autofocus]") ?? dialog.querySelector("button");
  target?.focus();
}

// Closes at once: the page behind is live again before this returns, not at the close event.
function closeDialog(dialog, value) {
  if (dialog.open) dialog.close(value);
  dialogClosed(dialog);
}

function dialogClosed(dialog) {
  if (openDialogNode !== dialog) return;
  openDialogNode = null;
  el.app.inert = false;
  el.shade.hidden = true;
  const opener = dialogOpener;
  dialogOpener = null;
  const active = document.activeElement;
  if ((!active || active === document.body || dialog.contains(active)) && opener && shown(opener) && !unavailable(opener)) {
    opener.focus({ preventScroll: true });
  }
}

// × ends ArcaneMP and the game with the launcher, so with a game running the player confirms.
function quit() {
  const kind = viewOf().canKill ? "game" : syncingMods ? "mods" : null;
  if (kind) {
    setText(el.quitTitle, QUIT_TEXTS[kind].title);
    setText(el.quitText, QUIT_TEXTS[kind].text);
    setText(el.quitConfirm, QUIT_TEXTS[kind].confirm);
    openDialog(el.quitDialog);
    return;
  }
  if (openDialogNode) closeDialog(openDialogNode, "cancel");
  invoke("quit_launcher").catch(() => {});
}

function onModProgress(payload) {
  if (!syncingMods || !isObject(payload)) return;
  modProgress = { stage: payload.stage, percent: payload.percent };
  render();
}

el.minimize.addEventListener("click", () => invoke("hide_window").catch(() => {}));
el.quit.addEventListener("click", quit);
el.authorize.addEventListener("click", () => runAction("sign_in", {}, el.authorize));
el.reload.addEventListener("click", () => runAction("reload_accounts", {}, el.reload));
el.enter.addEventListener("click", () => runAction("queue", { action: "enroll" }, el.enter));
el.leave.addEventListener("click", () => runAction("queue", { action: "leave" }, el.leave));
el.chooseFolder.addEventListener("click", () => browseGameFolder());
el.cancelSignIn.addEventListener("click", () => cancelSignIn());
el.modFullCheck.addEventListener("click", () =>
  runAction("queue", { action: "enroll", fullCheck: true }, el.modFullCheck));
// Signing out ends a running game, so with a game open the player confirms first.
el.logout.addEventListener("click", () => {
  if (working) return;
  if (!viewOf().canKill) {
    runAction("sign_out", {}, el.logout);
    return;
  }
  openDialog(el.logoutDialog);
});
el.update.addEventListener("click", () => checkUpdate(true));
el.modSettings.addEventListener("click", () => openModChoices());
el.modFolder.addEventListener("click", () => browseGameFolder());
el.cancelMods.addEventListener("click", () => closeDialog(el.modDialog, "cancel"));
el.modForm.addEventListener("submit", saveModChoices);
el.modList.addEventListener("keydown", moveInModList);
el.modList.addEventListener("focusin", focusInModList);
el.modList.addEventListener("change", updateModCount);
el.selectAllMods.addEventListener("click", () => setAllMods(true));
el.clearAllMods.addEventListener("click", () => setAllMods(false));
el.copyError.addEventListener("click", () => copyError());

el.kill.addEventListener("click", () => openDialog(el.killDialog));
// What each confirmation runs; closing any other way (cancel, Escape, a click outside) runs nothing.
const confirmed = {
  kill: () => runAction("kill_game", {}, el.kill),
  logout: () => runAction("sign_out", {}, el.logout),
  quit: () => invoke("quit_launcher").catch(() => {}),
};
for (const dialog of [el.killDialog, el.logoutDialog, el.quitDialog]) {
  for (const button of dialog.querySelectorAll("button[value]")) {
    button.addEventListener("click", () => {
      closeDialog(dialog, button.value);
      confirmed[button.value]?.();
    });
  }
}
for (const dialog of [el.killDialog, el.logoutDialog, el.quitDialog, el.modDialog]) {
  dialog.addEventListener("close", () => dialogClosed(dialog));
}
el.shade.addEventListener("click", () => openDialogNode && closeDialog(openDialogNode, "cancel"));
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && openDialogNode) {
    event.preventDefault();
    closeDialog(openDialogNode, "cancel");
  }
});

// The ring shows for keyboard focus only: until a key is pressed, the focus the page places by
// itself (on the main button at start) is not drawn.
document.documentElement.dataset.modality = "pointer";
document.addEventListener("keydown", (event) => {
  if (!event.altKey && !event.ctrlKey && !event.metaKey) document.documentElement.dataset.modality = "keyboard";
}, true);
document.addEventListener("pointerdown", () => { document.documentElement.dataset.modality = "pointer"; }, true);

// Nothing dropped on the page is opened, and its own pictures are not dragged out.
for (const type of ["dragenter", "dragover"]) {
  window.addEventListener(type, (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  });
}
window.addEventListener("drop", (event) => event.preventDefault());
window.addEventListener("dragstart", (event) => {
  const node = event.target instanceof Element ? event.target : event.target?.parentElement;
  if (!node || node.closest("img") || !node.closest(".selectable, .account")) event.preventDefault();
});

refresh();
population();
lookupGameFolder();
// A page the shell built again after the game leaves updates to the launcher's next start:
// an update now would restart the launcher and sign the player out, and one during a game
// is refused anyway.
if (location.hash !== "#shown-again") checkUpdate();
try {
  Promise.resolve(shell?.listen?.("tolvane-mod-progress", onModProgress)).catch(() => {});
} catch {
  // Without the event the progress bar simply stays indeterminate.
}
try {
  // The window was closed from outside the page (the system's close, the tray's exit item)
  // while a game may run: ask as the × does.
  Promise.resolve(shell?.listen?.("tolvane-quit-request", quit)).catch(() => {});
} catch {
  // Without the event the host closes at once.
}
setInterval(refresh, 1000);
setInterval(population, 15000);
