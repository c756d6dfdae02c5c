#!/usr/bin/env python3
"""tolvane-launcher.exe under Wine (on an Xvfb display) with the stand-in web view loader.

1. The page's play (webview_standin/standin.cpp): what the host set up, every asset through
   the resource handler, outside navigations and a new window, and the bridge script. Its
   answers must be those the Linux shells give for the same requests (tolvane-headless
   speaks the same messages; the GTK bridge refuses a malformed message with the same text).
2. window_probe.exe in one prefix at 144 DPI on a screen shorter than the window: the version
   resource and manifest, the window's size, frame and place (title strip on screen), a
   screenshot, a second copy showing the first, the guard's permissions, the tray icon (again
   after TaskbarCreated) worked through its notifications and menu, Alt+F4, and a guard this
   user may not open.
3. Web processes of every kind failing: only the page's own exit reloads, the runtime's exit
   makes it anew, a good load starts the count afresh, and the page failing again before it
   has loaded gives the Thai message. A page that cannot load is tried once more, then its
   Thai message.
4. A loader that finds no runtime: the Thai message, exit code 1.
5. Hidden for the game: the controller is closed; a second copy asking twice to show makes
   one new page, and the window shows only once it has loaded, or at once when its web
   process fails.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
from xvfb import start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
ORIGIN = "https://launcher.tolvane.invalid"
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
       "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2",
         ".webp": "image/webp", ".png": "image/png", ".txt": "text/plain"}
BAD_REQUEST = "คำขอจากหน้า Launcher ไม่ถูกต้อง"
# The commands of the stand-in's script the headless shell answers the same way.
SAME_AS_LINUX = [
    '{"id":1,"cmd":"snapshot","args":{}}',
    '{"id":2,"cmd":"no_such_command","args":{}}',
    '{"id":3,"cmd":"queue","args":{"mods":"ไม่ใช่รายการ"}}',
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def linux_answers(headless, env):
    """The Linux headless shell's answer line to each of SAME_AS_LINUX."""
    with tempfile.TemporaryDirectory(prefix="tolvane-window-linux.") as home:
        e = dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "c"), XDG_DATA_HOME=os.path.join(home, "d"),
                 XDG_RUNTIME_DIR=os.path.join(home, "r"), TMPDIR=home,
                 TOLVANE_DEV_CA_FILE=os.environ["TOLVANE_TEST_HTTPS_CA_FILE"])
        os.mkdir(e["XDG_RUNTIME_DIR"], 0o700)
        proc = subprocess.Popen([headless], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=e)
        answers = {}
        for line in SAME_AS_LINUX:
            want = json.loads(line)["id"]
            proc.stdin.write(line.encode() + b"\n")
            proc.stdin.flush()
            while True:
                got = proc.stdout.readline().decode()
                if not got:
                    raise RuntimeError("tolvane-headless ended early")
                if json.loads(got).get("id") == want:
                    answers[want] = got.rstrip("\n")
                    break
        proc.stdin.close()
        proc.wait(timeout=60)
    return answers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--standin", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--artefacts", required=True)
    ap.add_argument("--headless", default=os.path.join(
        os.environ.get("TOLVANE_LINUX_BUILD", os.path.join(REPO, "build", "dev")), "tolvane-headless"))
    args = ap.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)

    ui = os.path.join(REPO, "ui")
    assets = sorted("/" + os.path.relpath(os.path.join(d, f), ui).replace(os.sep, "/")
                    for d, _, files in os.walk(ui) for f in files)
    # Beside the page's files: the page itself, names outside the page, a query.
    asked = assets + ["/", "/missing.txt", "/icon:tolvane.png", "/index.html?x=1"]

    base = {k: v for k, v in os.environ.items() if not k.startswith("TOLVANE_")}
    base["TOLVANE_DEV_API_ORIGIN"] = os.environ["TOLVANE_TEST_HTTPS_ORIGIN"]
    # Shorter than the window at 144 DPI (1035 px), as a 1080-line laptop's work area at 150 %
    # is once the taskbar is taken off.
    xvfb, display = start_xvfb("1920x1000x24")
    try:
        with tempfile.TemporaryDirectory(prefix="tolvane-window.") as tmp:
            app = os.path.join(tmp, "app")
            os.mkdir(app)
            shutil.copy(args.launcher, app)
            shutil.copy(args.standin, os.path.join(app, "WebView2Loader.dll"))
            launcher = os.path.join(app, os.path.basename(args.launcher))
            env = dict(base, WINE_RUN_DISPLAY=display, TOLVANE_SHELL_TRACE="1")

            # 1. The page's play.
            transcript = os.path.join(tmp, "transcript.txt")
            run = subprocess.run(["bash", args.wine_run, launcher], env=dict(
                env, TOLVANE_STANDIN_TRANSCRIPT=winpath(transcript), TOLVANE_STANDIN_ASSETS="|".join(asked)),
                capture_output=True, timeout=600)
            lines = open(transcript, encoding="utf-8").read().splitlines() if os.path.exists(transcript) else []
            shutil.copy(transcript, os.path.join(args.artefacts, "launcher-standin-transcript.txt")) if lines else None
            check(run.returncode == 0, f"the play ends with quit_launcher and exit code 0, got {run.returncode}: "
                                       f"{run.stderr.decode(errors='replace')[-2000:]}")
            text = "\n".join(lines)
            check(re.search(r"^user data folder .*\\com\.tavomirkelrp\.launcher\\WebView2$", text, re.M),
                  "user data folder under the local data folder")
            check("document script added: webview bridge" in lines, "bridge script added at document creation")
            check(f"resource filter {ORIGIN}/*" in lines, "one resource filter for the app origin")
            check("background 16,23,20,255" in lines, "ink background")
            check("bounds 1060x690" in lines, "web view fills the 1060x690 client area")
            for name in ("AreDefaultContextMenusEnabled", "IsStatusBarEnabled", "IsZoomControlEnabled",
                         "AreBrowserAcceleratorKeysEnabled"):
                check(f"setting {name}=0" in lines, f"{name} off")
            check(lines.count(f"navigate {ORIGIN}/index.html") == 1 and "own page cancelled" not in lines,
                  "the page loads once: refused outside navigations do not count as failed loads")
            play_err = run.stderr.decode(errors="replace")
            check(not [l for l in lines if l.startswith("called off its thread")],
                  f"every call on the view's own thread: {[l for l in lines if 'off its thread' in l]}")
            check("drag ignored: the button is up" in play_err, "a drag with no button down starts no move")
            for path in asked:
                got = [l for l in lines if l.startswith(f"resource {path} ")]
                page_file = os.path.join(ui, path.lstrip("/")) if path != "/" else os.path.join(ui, "index.html")
                if path in assets or path == "/":
                    size = os.path.getsize(page_file)
                    mime = TYPES.get(os.path.splitext(page_file)[1], "application/octet-stream")
                    check(got == [f"resource {path} status=200 type={mime} bytes={size} csp={CSP}"],
                          f"asset {path}: {got}")
                else:
                    check(len(got) == 1 and " status=404 " in got[0], f"outside the page {path}: {got}")
            for uri in ("https://example.com/", "file:///C:/windows/win.ini", "data:text/html,hello",
                        "javascript:alert(1)", "https://launcher.tolvane.invalid.example.com/index.html"):
                check(f"navigation {uri} cancelled" in lines, f"navigation to {uri} cancelled")
            check("frame navigation https://example.com/ cancelled" in lines, "frame navigation cancelled")
            check("new window refused" in lines, "new window refused")

            answers = {}
            for l in lines:
                if l.startswith("to page: "):
                    msg = json.loads(l[len("to page: "):])
                    if "id" in msg:
                        answers.setdefault(json.dumps(msg["id"]), l[len("to page: "):])
            linux = linux_answers(args.headless, base)
            for i, want in linux.items():
                check(answers.get(json.dumps(i)) == want, f"answer {i}: {answers.get(json.dumps(i))} != linux {want}")
            check(answers.get("null") == json.dumps({"id": None, "error": BAD_REQUEST}, ensure_ascii=False,
                                                    separators=(",", ":")), f"malformed message: {answers.get('null')}")
            check(answers.get("5") == json.dumps({"id": 5, "error": BAD_REQUEST}, ensure_ascii=False,
                                                 separators=(",", ":")), f"foreign page's message: {answers.get('5')}")
            check("6" in answers, "find_game_folder answered")
            check(answers.get("7") == '{"id":7,"ok":null}', f"hide_window: {answers.get('7')}")
            check("window visible after hide: no" in lines, "hide_window hid the real window")
            check("8" not in answers, "quit_launcher does not answer")
            check("9" not in answers and "answer dropped: the page was loaded again" in play_err,
                  f"the answer for a document that reloaded is dropped: {answers.get('9')}")

            # 2. Window, second copy, tray.
            err_file = os.path.join(tmp, "launcher-stderr.txt")
            bmp = os.path.join(tmp, "screen.bmp")
            probe_dir = os.path.dirname(args.probe)
            probe = subprocess.run(["bash", args.wine_run, args.probe, winpath(launcher), winpath(err_file),
                                    winpath(bmp), "144"], env=dict(env, TOLVANE_STANDIN_SCRIPT="idle"),
                                   capture_output=True, timeout=900, cwd=probe_dir)
            report = dict(l.split(" ", 1) for l in probe.stdout.decode().splitlines() if " " in l)
            expected = {"version-names": "Tolvane ZU-ZU", "manifest-per-monitor-v2": "yes", "window": "shown",
                        "size": "1590x1035", "centred": "yes", "strip-on-screen": "yes", "caption": "no",
                        "resizable": "no", "maximisable": "no", "minimisable": "yes", "screen": "saved",
                        "hidden": "yes", "second-exit": "0", "shown-again": "yes", "windows": "1",
                        "guard": "user-only", "tray-click": "nothing", "tray-double-click": "shows",
                        "tray-menu": "open", "tray-exit": "0", "close-exit": "0", "denied-exit": "0",
                        "denied-windows": "0"}
            for key, value in expected.items():
                check(report.get(key) == value, f"probe {key}: {report.get(key)} (want {value})")
            err_text = open(err_file, encoding="utf-8", errors="replace").read() if os.path.exists(err_file) else ""
            # The first copy's lines come before its exit; the later copies' after.
            first_err = err_text.split("tolvane-launcher: exit 0", 1)[0]
            check(first_err.count("tray icon added") == 2,
                  f"tray icon added, and again after TaskbarCreated (stderr: {err_text[-1500:]})")
            check("tray menu: เปิด Launcher | ออกจาก Launcher" in first_err, "the tray menu's items")
            check(f"tray icon width {report.get('small-icon')}\n" in first_err,
                  f"the tray gets the small icon ({report.get('small-icon')} px)")
            check("tray icon removed" in first_err, "the tray icon is removed on the way out")
            if os.path.exists(bmp):
                subprocess.run(["convert", bmp, os.path.join(args.artefacts, "launcher-window-wine.png")], check=False)

            # 3. The web process fails: one reload, then a message instead of a blank window.
            crash_transcript = os.path.join(tmp, "crash.txt")
            crash_message = os.path.join(tmp, "crash-message.txt")
            crash = subprocess.run(["bash", args.wine_run, launcher], env=dict(
                env, TOLVANE_STANDIN_SCRIPT="crash", TOLVANE_STANDIN_TRANSCRIPT=winpath(crash_transcript),
                TOLVANE_DEV_MESSAGE_FILE=winpath(crash_message)), capture_output=True, timeout=300)
            crash_lines = open(crash_transcript, encoding="utf-8").read().splitlines() \
                if os.path.exists(crash_transcript) else []
            navigations = [l for l in crash_lines if l == f"navigate {ORIGIN}/index.html"]
            check(crash.returncode == 0, f"crash play ends with quit_launcher, exit code {crash.returncode}")
            check(len(navigations) == 4 and "host stopped trying" in crash_lines,
                  f"reloads after the page's exits only, the last failure before a load ends it: {crash_lines[-12:]}")
            check("controller closed" in crash_lines and any(l.startswith("environment 2 ") for l in crash_lines),
                  "the runtime's exit makes a new environment and view")
            said = open(crash_message, encoding="utf-8").read() if os.path.exists(crash_message) else ""
            check(said == "หน้า Launcher หยุดทำงานซ้ำ ๆ\nโปรดปิด Launcher แล้วเปิดใหม่อีกครั้ง",
                  f"failing again before loading shows the Thai message: {said!r}")

            # The page cannot be loaded: one more try, then a message instead of a blank window.
            load_transcript = os.path.join(tmp, "loadfail.txt")
            load_message = os.path.join(tmp, "loadfail-message.txt")
            loadfail = subprocess.run(["bash", args.wine_run, launcher], env=dict(
                env, TOLVANE_STANDIN_SCRIPT="loadfail", TOLVANE_STANDIN_TRANSCRIPT=winpath(load_transcript),
                TOLVANE_DEV_MESSAGE_FILE=winpath(load_message)), capture_output=True, timeout=300)
            load_lines = open(load_transcript, encoding="utf-8").read().splitlines() \
                if os.path.exists(load_transcript) else []
            check(loadfail.returncode == 0, f"load-failure play ends with quit_launcher, exit code {loadfail.returncode}")
            check(load_lines.count(f"navigate {ORIGIN}/index.html") == 2, f"one retry: {load_lines[-8:]}")
            said = open(load_message, encoding="utf-8").read() if os.path.exists(load_message) else ""
            check(said == "เปิดหน้า Launcher ไม่สำเร็จ\nโปรดปิด Launcher แล้วเปิดใหม่อีกครั้ง",
                  f"the page that cannot load gets the Thai message: {said!r}")

            # 4. No runtime.
            message = os.path.join(tmp, "message.txt")
            none = subprocess.run(["bash", args.wine_run, launcher], env=dict(
                env, TOLVANE_STANDIN_NO_RUNTIME="1", TOLVANE_DEV_MESSAGE_FILE=winpath(message)),
                capture_output=True, timeout=300)
            check(none.returncode == 1, f"no runtime: exit code {none.returncode}")
            said = open(message, encoding="utf-8").read() if os.path.exists(message) else ""
            check("WebView2 Runtime" in said and "https://developer.microsoft.com/microsoft-edge/webview2/" in said
                  and "โปรดติดตั้ง" in said, f"no runtime message: {said!r}")

            # 5. Hidden for the game, shown again.
            for script in ("lifetime", "lifetime-crash"):
                life_transcript = os.path.join(tmp, f"{script}.txt")
                life = subprocess.run(["bash", args.wine_run, launcher], env=dict(
                    env, TOLVANE_STANDIN_SCRIPT=script, TOLVANE_STANDIN_TRANSCRIPT=winpath(life_transcript)),
                    capture_output=True, timeout=300)
                got = open(life_transcript, encoding="utf-8").read().splitlines() \
                    if os.path.exists(life_transcript) else []
                trace = life.stderr.decode(errors="replace")
                check(life.returncode == 0, f"{script}: ends with quit_launcher, exit code {life.returncode}")
                check(got.count("controller closed") == 1 and "page released" in trace,
                      f"{script}: the controller is closed while hidden for the game: {got[-12:]}")
                check(got.count("controller parent is a window") == 2 and trace.count("page rebuilt") == 1,
                      f"{script}: two show requests make one new page: {got[-12:]}")
                made_again = got[got.index("controller closed"):] if "controller closed" in got else []
                if script == "lifetime":
                    check(f"navigate {ORIGIN}/index.html#shown-again" in made_again and
                          "window visible before paint: no" in made_again and
                          "window visible after paint: yes" in made_again,
                          f"lifetime: the window shows once the new page has loaded: {made_again}")
                else:
                    check("window visible after failure: yes" in made_again and
                          "window visible after paint: yes" in made_again,
                          f"lifetime-crash: a failing new page still shows the window: {made_again}")
    finally:
        xvfb.kill()
        xvfb.wait()

    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    if not failures:
        print("launcher window checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
