#!/usr/bin/env python3
"""The player's whole road on the Windows build, under Wine, against the Linux simulator.

One fresh prefix per case (scripts/wine-run.sh). Inside it, road_host.exe lays out what a
player's machine holds (Discord on its pipe, a signed-in steam.exe, the game in a Steam
library, ArcaneMP registered for its scheme) and runs the Windows headless launcher, whose
JSON lines this script speaks. The simulator runs here on loopback with the prefix's
trusted test certificate; it checks every proof itself, and its log says what it received.
The dev build keeps its device key in its own software storage (TOLVANE_DEV_KEY_STORAGE),
since Wine's key storage cannot sign.

Cases:
  road    snapshot with both accounts, sign-in, game folder, enroll with mod sync, waiting,
          the slot, ArcaneMP in the job with the join link, connected, hide, game end,
          leave, show; the simulator's log, the mods folder's bytes and the backup checked
  faults  the Discord pipe closed mid-frame then working; ArcaneMP crashing before it
          connects (report with the crash code); the game server refusing the ticket;
          then a game that connects
  launcher  the same road through tolvane-launcher.exe, the stand-in web view playing the page:
          the mod progress events, the real window hidden and its page let go of while
          connected, both back after the game; quitting while the game runs ends the game
  crash   the launcher ended with TerminateProcess at random points of the mod install,
          then started again: nothing lost, nothing half-written, foreign files in place
          or in the backup
"""
import argparse
import hashlib
import json
import os
import queue
import random
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.dont_write_bytecode = True
from xvfb import start_xvfb  # noqa: E402

LINE_WAIT_S = 120
THAI = re.compile("[\u0e00-\u0e7f]")


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Simulator:
    def __init__(self, binary, tmp, tls, mods, ready_after_ms):
        self.dir = os.path.join(tmp, "sim")
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--dir", self.dir, "--tls-dir", tls, "--mods", mods, "--game-port", "0",
             "--ready-after", str(ready_after_ms)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.values = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                break
            if "=" in line:
                k, v = line.split("=", 1)
                self.values[k] = v
        if "origin" not in self.values:
            raise Failure("the simulator did not start: " + self.proc.stderr.read())
        self.origin = self.values["origin"]
        self.game_port = self.values["game_port"]
        self.ctx = ssl.create_default_context(cafile=os.path.join(tls, "ca.pem"))

    def log(self):
        with urllib.request.urlopen(self.origin + "/simulator/log", context=self.ctx, timeout=30) as r:
            return [line for line in r.read().decode("utf-8").split("\n") if line]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Road:
    """road_host.exe under Wine: '#' lines for the host, JSON lines for the launcher."""

    def __init__(self, args, tmp, sim, control, seed, game_seconds, window=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVANE_")}
        env.update(TOLVANE_DEV_API_ORIGIN=sim.origin, TOLVANE_DEV_GAME_PORT=sim.game_port,
                   TOLVANE_DEV_KEY_STORAGE="software")
        program = args.program
        cmd = ["bash", args.wine_run, args.host, "--helpers", win(os.path.dirname(args.host)),
               "--control", win(control), "--game-seconds", str(game_seconds)]
        # The desktop window: the stand-in web view plays the page, relaying what this
        # script appends to its inbox and writing every message to the page to a transcript.
        self.window = window
        if window:
            program = args.launcher
            self.inbox = os.path.join(control, "inbox.txt")
            self.transcript = os.path.join(control, "transcript.txt")
            open(self.inbox, "w").close()
            self.read_at = 0
            self.page_buffer = []
            self.released = 0  # pages the launcher let go of
            env.update(WINE_RUN_DISPLAY=window, TOLVANE_STANDIN_SCRIPT="relay",
                       TOLVANE_STANDIN_INBOX=win(self.inbox), TOLVANE_STANDIN_TRANSCRIPT=win(self.transcript))
            cmd += ["--with", win(args.standin)]
        cmd += ["--program", win(program)]
        if seed:
            cmd += ["--seed", win(seed)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.lines = queue.Queue()
        self.seen = []  # every launcher line that was not an answer, in order
        self.err = []
        self.next_id = 1
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=lambda: self.err.append(self.proc.stderr.read().decode("utf-8", "replace")),
                         daemon=True).start()
        ready = self.host_line("#ready", wait_s=300)
        self.game = ready.split("game=", 1)[1].split(" program=")[0]

    def _pump(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8").rstrip("\r\n"))
        self.lines.put(None)

    def _next(self, wait_s):
        try:
            got = self.lines.get(timeout=wait_s)
        except queue.Empty:
            raise Failure("no answer within %d s; stderr: %s" % (wait_s, "".join(self.err)))
        if got is None:
            raise Failure("road_host ended; stderr: %s" % "".join(self.err))
        return got

    def send(self, line):
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def host_line(self, prefix, wait_s=LINE_WAIT_S):
        while True:
            got = self._next(wait_s)
            if got.startswith(prefix):
                return got
            self.seen.append(got)

    def host(self, command, answer):
        self.send(command)
        return self.host_line(answer)

    def page_line(self, wait_s):
        """The next transcript line of the stand-in web view, waiting up to wait_s."""
        end = time.monotonic() + wait_s
        while not self.page_buffer:
            if os.path.exists(self.transcript):
                with open(self.transcript, "rb") as f:
                    f.seek(self.read_at)
                    data = f.read()
                cut = data.rfind(b"\n") + 1
                if cut:
                    self.read_at += cut
                    self.page_buffer += data[:cut].decode("utf-8").splitlines()
                    break
            if time.monotonic() > end:
                raise Failure("the page heard nothing within %d s; stderr: %s" % (wait_s, "".join(self.err)))
            time.sleep(0.05)
        return self.page_buffer.pop(0)

    def to_page(self, line):
        with open(self.inbox, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def visible(self):
        self.to_page("#visible")
        while True:
            line = self.page_line(LINE_WAIT_S)
            if line.startswith("window visible: "):
                return line.endswith("yes")
            self.page_seen(line)

    def page_seen(self, line):
        if line.startswith("to page: "):
            self.seen.append(line[len("to page: "):])
        elif line == "controller closed":
            self.released += 1

    def page_until(self, wanted, wait_s=LINE_WAIT_S):
        while True:
            line = self.page_line(wait_s)
            self.page_seen(line)
            if line == wanted:
                return

    def request(self, cmd, args=None, wait_s=LINE_WAIT_S, until_released=False):
        """The answer; with until_released, None once the page is let go of instead."""
        rid = self.next_id
        self.next_id += 1
        line = json.dumps({"id": rid, "cmd": cmd, "args": args or {}}, ensure_ascii=False)
        if self.window:
            self.to_page(line)
            end = time.monotonic() + wait_s
            delivered = False
            while True:
                got = self.page_line(max(1, end - time.monotonic()))
                if got.startswith("to page: "):
                    msg = json.loads(got[len("to page: "):])
                    if msg.get("id") == rid:
                        return msg
                elif got == "from page: " + line:
                    delivered = True
                elif got == "controller closed":
                    self.page_seen(got)
                    if until_released:
                        return None
                    if delivered:
                        # The page was let go of before the answer came; the page made
                        # again asks anew, as a real one does.
                        return self.request(cmd, args, max(1, end - time.monotonic()))
                    continue
                self.page_seen(got)
        self.send(line)
        while True:
            got = self._next(wait_s)
            if got.startswith("{"):
                msg = json.loads(got)
                if msg.get("id") == rid:
                    return msg
            self.seen.append(got)

    def until(self, pred, what, wait_s=90):
        last = None
        end = time.monotonic() + wait_s
        while time.monotonic() < end:
            s = self.request("snapshot")
            if "ok" in s:  # "busy" while the tick holds the lock
                last = s["ok"]
                if pred(last):
                    return last
            time.sleep(0.2)
        raise Failure("%s: gave up; last snapshot %s" % (what, json.dumps(last, ensure_ascii=False)))

    def until_released(self, what, wait_s=90):
        """Snapshots until the launcher lets go of its page (hiding for the game); the
        last one seen."""
        last = None
        end = time.monotonic() + wait_s
        while time.monotonic() < end:
            s = self.request("snapshot", until_released=True)
            if s is None:
                return last
            last = s.get("ok", last)
            time.sleep(0.2)
        raise Failure("%s: gave up; last snapshot %s" % (what, json.dumps(last, ensure_ascii=False)))

    def dump(self):
        """Every file as {(kind, relative path): digest}; the folders go to self.folders."""
        self.send("#dump")
        files = {}
        self.folders = set()
        while True:
            got = self.host_line("#")
            if got == "#dumped":
                return files
            if got.startswith("#dir "):
                _, kind, rel = got.split(" ", 2)
                self.folders.add((kind, rel.replace("\\", "/")))
            if got.startswith("#file "):
                _, kind, rest = got.split(" ", 2)
                rel, digest = rest.rsplit(" ", 1)
                files[(kind, rel.replace("\\", "/"))] = digest

    def events(self, name):
        out = []
        for line in self.seen:
            if line.startswith('{"event"'):
                msg = json.loads(line)
                if msg["event"] == name:
                    out.append(msg["payload"])
        return out

    def windows(self):
        return [json.loads(line)["window"] for line in self.seen if line.startswith('{"window"')]

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def make_mods(tmp, big=False):
    """The server's mods and the mods folder the player starts with."""
    mods, seed = os.path.join(tmp, "server-mods"), os.path.join(tmp, "seed")
    os.makedirs(mods)
    os.makedirs(seed)
    rnd = random.Random(28)
    size = 3 << 20 if big else 1 << 20
    files = {
        "RoadCore.pak": bytes(rnd.getrandbits(8) for _ in range(256)) * (size // 256),  # downloaded
        "RoadKept.pak": b"kept mod bytes " * 1000,                                      # already there
    }
    if big:
        for i in range(3):
            files["RoadExtra%d.pak" % i] = bytes([i + 1]) * size
    for name, data in files.items():
        with open(os.path.join(mods, name), "wb") as f:
            f.write(data)
    foreign = {"Foreign.pak": b"a mod the server does not list", "Stale.pak": b"another foreign file"}
    if big:
        # Its backup copy keeps the install's rollback folder up long enough for a kill to
        # land inside it now and then.
        foreign["Foreign-big.pak"] = bytes(rnd.getrandbits(8) for _ in range(256)) * (64 << 10)  # 16 MiB
    with open(os.path.join(seed, "RoadKept.pak"), "wb") as f:
        f.write(files["RoadKept.pak"])
    for name, data in foreign.items():
        with open(os.path.join(seed, name), "wb") as f:
            f.write(data)
    return mods, seed, {n: sha(d) for n, d in files.items()}, {n: sha(d) for n, d in foreign.items()}


def sign_in(road):
    s = road.until(lambda s: isinstance(s.get("discord"), dict) and isinstance(s.get("steam"), dict),
                   "both accounts found")
    check(s["discord"] == {"id": "123456789012345678", "name": "ผู้เล่นถนน"}, "discord account %r" % s["discord"])
    check(s["steam"] == {"id": "76561197960265729", "name": "Road Steam"}, "steam account %r" % s["steam"])
    r = road.request("sign_in")
    check(r == {"id": r["id"], "ok": None}, "sign_in: %r" % r)


def case_road(args, tmp, tls, report):
    mods, seed, manifest, foreign = make_mods(tmp)
    sim = Simulator(args.simulator, tmp, tls, mods, 1500)
    control = os.path.join(tmp, "control")
    os.makedirs(control)
    road = Road(args, tmp, sim, control, seed, game_seconds=8)
    try:
        road.host("#start", "#started")
        sign_in(road)
        report("snapshot: both accounts found, names as Discord and Steam give them; sign_in answered null")
        r = road.request("find_game_folder")
        check(r.get("ok") is True, "find_game_folder: %r" % r)
        report("find_game_folder: found through Steam's registry value, libraryfolders.vdf and appmanifest")
        r = road.request("queue", {"action": "enroll"}, wait_s=300)
        check("ok" in r, "enroll: %r" % r)
        check_progress(road, report)
        s = road.until(lambda s: s["state"] == "waiting", "waiting")
        check(s["position"] >= 1, "position %r" % s)
        report("waiting at position %d" % s["position"])
        s = road.until(lambda s: s["state"] in ("connecting", "connected"), "the slot granted and played")
        check(s["gameAddress"] == "127.0.0.1:" + sim.game_port and s["error"] is None, "play: %r" % s)
        s = road.until(lambda s: s["state"] == "connected", "connected")
        check(s["canKill"] is True, "canKill while connected: %r" % s)
        check(road.windows() == ["hide"], "window requests while connected: %r" % road.windows())
        games = road.host("#games", "#games")
        check(games != "#games 0", "no game process while connected")
        report("play: ArcaneMP started through its scheme registration, ticket presented, game-named process "
               "running (%s), window asked to hide" % games[1:])
        s = road.until(lambda s: s["state"] == "idle", "the game ended and the slot given back")
        check(s["canKill"] is False and s["launchError"] is None and s["error"] is None, "after the game: %r" % s)
        check(road.windows() == ["hide", "show"], "window requests: %r" % road.windows())
        report("game ended: state idle, no launch error, window asked to show")
        files = road.dump()
        in_mods = {rel: d for (kind, rel), d in files.items() if kind == "mods"}
        check(in_mods == manifest, "mods folder %r, manifest %r" % (in_mods, manifest))
        backed = {rel.rsplit("/", 1)[-1]: d for (kind, rel), d in files.items() if kind == "backup"}
        for name, digest in foreign.items():
            check(backed.get(name) == digest, "%s not in the backup: %r" % (name, backed))
        check("RoadKept.pak" not in backed, "the unchanged file was backed up: %r" % backed)
        report("mods folder holds exactly the manifest's bytes (%d files); the backup holds the %d foreign files"
               % (len(in_mods), len(foreign)))
        check_proofs(sim, ["activatesdk", "enroll", "play", "leave"], report)
        road.host("#wait", "#exited")
    finally:
        rc = road.close()
        sim.stop()
    check(rc == 0, "road_host exit code %d: %s" % (rc, "".join(road.err)))


def case_faults(args, tmp, tls, report):
    mods, seed, _, _ = make_mods(tmp)
    sim = Simulator(args.simulator, tmp, tls, mods, 500)
    control = os.path.join(tmp, "control")
    os.makedirs(control)
    mode = lambda name, value: open(os.path.join(control, name + ".mode"), "w").write(value)
    mode("discord", "midframe")
    road = Road(args, tmp, sim, control, seed, game_seconds=5)
    try:
        road.host("#start", "#started")
        road.until(lambda s: isinstance(s.get("steam"), dict), "steam found")
        discord_log = os.path.join(control, "discord.log")
        served = lambda: open(discord_log, encoding="utf-8").read().split() if os.path.exists(discord_log) else []
        for fault, what in (("midframe", "closes the pipe mid-frame"), ("silent", "never answers"),
                            ("garbage", "answers with a frame that is not JSON")):
            mode("discord", fault)
            # The launcher's own look for Discord meets the fault; it goes on ticking and
            # answering, and finds no account.
            end = time.monotonic() + 60
            while fault not in served():
                check(time.monotonic() < end, "the launcher never asked Discord while it %s: %r" % (what, served()))
                time.sleep(0.2)
            s = road.until(lambda s: s.get("checkingApps") is False, "checked while Discord %s" % what)
            check(s["discord"] is None and isinstance(s.get("steam"), dict), "Discord %s: snapshot %r" % (what, s))
            r = road.request("sign_in")
            check("error" in r and THAI.search(r["error"]) and "Discord" in r["error"],
                  "sign_in while Discord %s: %r" % (what, r))
            report("Discord %s: no account found, sign_in refused with %r" % (what, r["error"]))
        mode("discord", "ready")
        sign_in(road)
        report("the next attempt, Discord answering again: signed in")

        mode("arcanemp", "crash")
        r = road.request("find_game_folder")
        check(r.get("ok") is True, "find_game_folder: %r" % r)
        r = road.request("queue", {"action": "enroll"}, wait_s=300)
        check("ok" in r, "enroll: %r" % r)
        s = road.until(lambda s: s.get("launchError"), "ArcaneMP's crash reported")
        check("C0000005" in s["launchError"] and THAI.search(s["launchError"]), "launchError %r" % s)
        report("ArcaneMP crashed before connecting: launchError %r" % s["launchError"])
        s = road.until(lambda s: s["state"] == "idle", "idle after the crash")
        log = sim.log()
        diag = [line for line in log if "|game-exit|" in line]
        check(len(diag) == 1 and diag[0].startswith("verified ") and "|game-exit|C0000005|" in diag[0],
              "game-exit report %r" % log)
        check(log[-1] == "verified leave" or "verified leave" in log, "no leave after the crash: %r" % log)
        report("the simulator received %r and the leave" % diag[0].split(" ", 1)[1])

        # The game server refuses the ticket ArcaneMP presents: it gives up before any game.
        mode("arcanemp", "forged")
        r = road.request("queue", {"action": "enroll"}, wait_s=300)
        check("ok" in r, "enroll again: %r" % r)
        s = road.until(lambda s: s.get("launchError"), "the refused join reported")
        check("00000001" in s["launchError"], "launchError after the refusal %r" % s)
        road.until(lambda s: s["state"] == "idle", "idle after the refusal")
        diag = [line for line in sim.log() if "|game-exit|" in line]
        check(len(diag) == 2 and "|game-exit|00000001|" in diag[1], "reports %r" % diag)
        report("the game server refused the ticket: launchError %r, report %r"
               % (s["launchError"], diag[1].split(" ", 1)[1]))

        mode("arcanemp", "play")
        r = road.request("queue", {"action": "enroll"}, wait_s=300)
        check("ok" in r, "enroll a third time: %r" % r)
        road.until(lambda s: s["state"] == "connected", "connected after the faults")
        report("after the faults the next enroll plays and connects")
        road.until(lambda s: s["state"] == "idle", "idle after the game")
        road.host("#wait", "#exited")
    finally:
        rc = road.close()
        sim.stop()
    check(rc == 0, "road_host exit code %d: %s" % (rc, "".join(road.err)))


ROLLBACK_PREFIX = ".tolvane-mod-rollback-"


def case_crash(args, tmp, tls, report):
    mods, seed, manifest, foreign = make_mods(tmp, big=True)
    sim = Simulator(args.simulator, tmp, tls, mods, 60000)
    control = os.path.join(tmp, "control")
    os.makedirs(control)
    road = Road(args, tmp, sim, control, seed, game_seconds=5)
    rnd = random.Random(int(os.environ.get("TOLVANE_ROAD_SEED", "0")) or None)
    trials = int(os.environ.get("TOLVANE_ROAD_CRASH_TRIALS", "3"))
    mods_win = None
    left = []  # rollback folders a kill left in the mods folder, not yet dealt with

    def deal_with_leftovers():
        """A kill between the making and the removing of the install's rollback folder leaves
        it behind: the next enroll must stop and name it, never touch it. The player then
        moves it out to look at it, and the enroll after that goes on."""
        while left:
            name = left.pop(0)
            r = road.request("queue", {"action": "enroll"}, wait_s=300)
            want = "พบไฟล์พักจากการติดตั้งก่อนหน้า ตรวจที่ %s\\%s ก่อนเข้าคิว" % (mods_win, name)
            check(r.get("error") == want, "enroll with %s left: %r, want %r" % (name, r, want))
            got = road.host("#aside " + name, "#")
            check(got == "#asided", "moving %s aside: %s" % (name, got))
            report("the leftover %s stopped the enroll with its path; the player moved it aside" % name)

    try:
        for trial in range(trials):
            road.host("#start", "#started")
            sign_in(road)
            if trial == 0:
                r = road.request("find_game_folder")
                check(r.get("ok") is True, "find_game_folder: %r" % r)
                mods_win = road.game + "\\Phoenix\\Content\\Paks\\~mods"
            deal_with_leftovers()
            # The enroll runs while the launcher is ended at a random moment of it.
            rid = road.next_id
            road.next_id += 1
            road.send(json.dumps({"id": rid, "cmd": "queue", "args": {"action": "enroll"}}))
            while True:
                got = road._next(LINE_WAIT_S)
                road.seen.append(got)
                if '"stage":"installing"' in got:
                    break
                if got.startswith('{"id":%d,' % rid):  # nothing left to install: the last kill came after it
                    check('"error"' not in got, "trial %d: enroll %s" % (trial, got))
                    break
            delay = rnd.uniform(0.0, 0.2)
            time.sleep(delay)
            road.host("#kill", "#killed")
            files = road.dump()
            in_mods = {rel: d for (kind, rel), d in files.items() if kind == "mods"}
            backed = {rel.rsplit("/", 1)[-1]: d for (kind, rel), d in files.items() if kind == "backup"}
            # A foreign file parked in the rollback folder is safe: the player finds it there.
            held = {d for rel, d in in_mods.items() if rel.startswith(ROLLBACK_PREFIX)}
            aside = {d for (kind, rel), d in files.items() if kind == "aside"}
            for name, digest in foreign.items():
                check(in_mods.get(name) == digest or backed.get(name) == digest or digest in held | aside,
                      "trial %d: %s lost (mods %r, backup %r)" % (trial, name, in_mods, backed))
            # A mod under its own name is whole: the manifest's bytes, never a part.
            for name, digest in in_mods.items():
                if name in manifest:
                    check(digest == manifest[name], "trial %d: %s half-written" % (trial, name))
            # Killed before anything moved into it, the folder is empty and still in the way.
            left = sorted({rel for kind, rel in road.folders if kind == "mods" and "/" not in rel
                           and rel.startswith(ROLLBACK_PREFIX)})
            report("trial %d: killed %.3f s after the install began; %d files in the mods folder, %d rollback "
                   "folder(s) left, foreign files in place, backed up or parked" % (trial, delay, len(in_mods), len(left)))
        road.host("#start", "#started")
        sign_in(road)
        deal_with_leftovers()
        r = road.request("queue", {"action": "enroll"}, wait_s=300)
        check("ok" in r, "enroll after the kills: %r" % r)
        files = road.dump()
        in_mods = {rel: d for (kind, rel), d in files.items() if kind == "mods"}
        check(in_mods == manifest, "after recovery the mods folder %r, manifest %r" % (in_mods, manifest))
        backed = {rel.rsplit("/", 1)[-1]: d for (kind, rel), d in files.items() if kind == "backup"}
        aside = {d for (kind, rel), d in files.items() if kind == "aside"}
        for name, digest in foreign.items():
            check(backed.get(name) == digest or digest in aside,
                  "%s neither backed up nor in what the player moved aside: %r" % (name, backed))
        report("recovery: the next start and enroll leave exactly the manifest's bytes, foreign files backed up "
               "or in the rollback folder the player moved aside")
        road.host("#wait", "#exited")
    finally:
        rc = road.close()
        sim.stop()
    check(rc == 0, "road_host exit code %d: %s" % (rc, "".join(road.err)))


def check_proofs(sim, expected, report):
    """Every proof the simulator received verified, and the actions (polls left out) in order."""
    log = sim.log()
    check(all(line.startswith("verified ") for line in log), "a proof the simulator refused: %r" % log)
    actions = [line.split(" ", 1)[1] for line in log if not line.endswith((" status", " heartbeat"))]
    check(actions == expected, "actions %r, expected %r" % (actions, expected))
    report("simulator log: %d proofs, all verified; actions in order %s" % (len(log), " → ".join(actions)))


def check_progress(road, report):
    progress = road.events("tolvane-mod-progress")
    stages = [p["stage"] for p in progress]
    collapsed = [st for i, st in enumerate(stages) if i == 0 or stages[i - 1] != st]
    check(collapsed == ["checking", "downloading", "installing", "ready"], "progress stages %r" % stages)
    percents = [p["percent"] for p in progress if p["stage"] == "downloading"]
    check(len(percents) == len(set(percents)) and percents == sorted(percents), "percents %r" % percents)
    report("enroll: mod progress checking → downloading (%d distinct rising percents) → installing → ready"
           % len(percents))


def check_answers(road, report):
    """Every request the page sent was answered exactly once, and nothing else was; only a
    request still unanswered when its page was let go of goes unanswered, for good."""
    asked, answered, in_flight, dropped = [], [], set(), set()
    with open(road.transcript, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("from page: "):
                rid = json.loads(line[len("from page: "):])["id"]
                asked.append(rid)
                in_flight.add(rid)
            elif line.startswith('to page: {"id"'):
                rid = json.loads(line[len("to page: "):])["id"]
                answered.append(rid)
                in_flight.discard(rid)
            elif line == "controller closed":
                dropped |= in_flight
                in_flight = set()
    asked = [i for i in asked if i != 999]  # quit_launcher never answers
    check(len(asked) == len(set(asked)), "a request id sent twice: %r" % asked)
    check(sorted(answered) == sorted(i for i in asked if i not in dropped),
          "answers %r to requests %r, %r lost with a page let go of" % (answered, asked, sorted(dropped)))
    report("every one of the page's %d requests answered exactly once, %d lost with the page let go of"
           % (len(asked) - len(dropped), len(dropped)))


def case_launcher(args, tmp, tls, report):
    xvfb, display = start_xvfb("1280x800x24", Failure)
    mods, seed, manifest, foreign = make_mods(tmp)
    sim = Simulator(args.simulator, tmp, tls, mods, 1500)
    control = os.path.join(tmp, "control")
    os.makedirs(control)
    road = Road(args, tmp, sim, control, seed, game_seconds=8, window=display)
    try:
        road.host("#start", "#started")
        sign_in(road)
        report("page: snapshot with both accounts, sign_in answered null")
        r = road.request("find_game_folder")
        check(r.get("ok") is True, "find_game_folder: %r" % r)
        r = road.request("queue", {"action": "enroll"}, wait_s=300)
        check("ok" in r, "enroll: %r" % r)
        check_progress(road, report)
        road.until(lambda s: s["state"] == "waiting", "waiting")
        # Connected, the launcher hides and lets go of its page: the page sees no more.
        s = road.until_released("the page let go of for the game")
        check(s and s["state"] in ("connecting", "connected"), "the page let go of in state %r" % s)
        check(road.host("#games", "#games") != "#games 0", "no game process while the page was let go of")
        check(not road.visible(), "the window is still visible while connected")
        report("connected: the real Win32 window hidden, its page let go of, the game running")
        s = road.until(lambda s: s["state"] == "idle", "the game ended")
        check(s["launchError"] is None and s["error"] is None, "after the game: %r" % s)
        check(road.visible(), "the window not shown again after the game")
        report("game ended: the window shown again")
        files = road.dump()
        in_mods = {rel: d for (kind, rel), d in files.items() if kind == "mods"}
        check(in_mods == manifest, "mods folder %r, manifest %r" % (in_mods, manifest))

        # This game stays up, so only the launcher's end can end it.
        with open(os.path.join(control, "arcanemp.mode"), "w") as f:
            f.write("stay")
        r = road.request("queue", {"action": "enroll"}, wait_s=300)
        check("ok" in r, "second enroll: %r" % r)
        road.until_released("the page let go of for the second game")
        check(road.host("#games", "#games") != "#games 0", "no game process while connected")
        check(not road.visible(), "the window is still visible while connected again")
        # Closed from outside (Alt+F4, the taskbar) while the game runs and the page is let
        # go of: the page is made again and asked, and nothing ends before it answers.
        released = road.released
        road.to_page("#close")
        while True:
            line = road.page_line(LINE_WAIT_S)
            road.page_seen(line)
            if line.startswith('to page: {"event":"tolvane-quit-request"'):
                break
        check(road.released == released, "the page was let go of again while it was asked")
        check(road.visible(), "the window not shown to ask about the close")
        s = road.request("snapshot")
        check(s["ok"]["state"] == "connected" and s["ok"]["canKill"] is True, "connected after the close: %r" % s)
        check(road.host("#games", "#games") != "#games 0", "the close ended the game without asking")
        report("closed from outside while playing: the page made again and asked, the game still running")
        # The player cancels and hides the window to the tray: the page stays, and a second
        # copy shows it at once.
        r = road.request("hide_window")
        check("ok" in r and not road.visible(), "hide_window: %r" % r)
        road.to_page("#show")
        s = road.request("snapshot")
        check(s["ok"]["state"] == "connected", "connected after show: %r" % s)
        check(road.visible(), "the window not shown for the second copy")
        check(road.released == released, "the player's own hide let go of the page")
        report("the player's hide keeps the page; a second copy's show brings it back, state connected")
        road.to_page(json.dumps({"id": 999, "cmd": "quit_launcher", "args": {}}))
        code = road.host("#wait", "#exited")
        check(code == "#exited 0", "quit_launcher: %s" % code)
        games = road.host("#games", "#games")
        check(games == "#games 0", "the game outlived the launcher: %s" % games)
        report("quit_launcher while the game runs: exit code 0, the job took ArcaneMP and the game with it")
        check_answers(road, report)
        # Nothing goes to the server on the way out: no leave after the second play.
        check_proofs(sim, ["activatesdk", "enroll", "play", "leave", "enroll", "play"], report)
    finally:
        rc = road.close()
        sim.stop()
        xvfb.terminate()
        xvfb.wait()
        if args.artefacts and os.path.exists(road.transcript):
            os.makedirs(args.artefacts, exist_ok=True)
            shutil.copy(road.transcript, os.path.join(args.artefacts, "road-launcher-transcript.txt"))
    check(rc == 0, "road_host exit code %d: %s" % (rc, "".join(road.err)))


CASES = {"road": case_road, "faults": case_faults, "crash": case_crash, "launcher": case_launcher}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--host", required=True, help="road_host.exe, with the stand-ins beside it")
    ap.add_argument("--program", required=True, help="tolvane-headless.exe")
    ap.add_argument("--launcher", help="tolvane-launcher.exe (case launcher)")
    ap.add_argument("--standin", help="the stand-in WebView2Loader.dll (case launcher)")
    ap.add_argument("--artefacts", help="folder for the page's transcript (case launcher)")
    ap.add_argument("--simulator", default=os.path.join(
        os.environ.get("TOLVANE_LINUX_BUILD", os.path.join(repo, "build", "dev")), "tools", "simulator",
        "tolvane-simulator"))
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    tls = subprocess.run(["bash", args.wine_run, "--tls-dir"], check=True, capture_output=True,
                         text=True).stdout.strip()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tolvane-road.") as tmp:
        report = lambda text: print("%6.1f s  %s" % (time.monotonic() - started, text), flush=True)
        try:
            CASES[args.case](args, tmp, tls, report)
        except Failure as e:
            print("FAILED: %s" % e, file=sys.stderr)
            return 1
    print("%s: passed in %.0f s" % (args.case, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
