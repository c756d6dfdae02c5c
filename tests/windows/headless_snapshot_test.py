#!/usr/bin/env python3
"""The Windows headless shell, under Wine, answers the same request lines as the Linux one.

Both shells run against the same simulator (started by with_https_server.sh): the Linux
one trusts its CA through TOLVANE_DEV_CA_FILE, the Windows one through the Wine prefix's
Root store. Each request is sent only once the one before it is answered, so the answers
do not depend on timing. Both start with no accounts, no game folder and no saved state
(private folders on Linux, a fresh prefix under Wine), so their answers must match byte
for byte; nothing is normalised. Answers that only a working shell gives are pinned as
well, so two shells failing the same way do not pass.
"""
import argparse
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading

# (request line, id its answer carries)
REQUESTS = [
    ('{"id":1,"cmd":"snapshot","args":{}}', 1),
    ('{"id":2,"cmd":"server_population","args":{}}', 2),
    ('{"id":3,"cmd":"snapshot","args":{}}', 3),
    ('{"id":4,"cmd":"mod_choices","args":{}}', 4),
    ('{"id":5,"cmd":"check_update","args":{}}', 5),
    ('{"id":6,"cmd":"queue","args":{"mods":"ไม่ใช่รายการ"}}', 6),
    ('{"id":7,"cmd":"no_such_command","args":{}}', 7),
    ('{"id":"แปด","cmd":"snapshot"}', "แปด"),
    ('not a request', None),
    ('{"id":9,"cmd":"snapshot","args":{}}', 9),
]
ANSWER_WAIT_S = 120
# The player count that with_https_server.sh gives its simulator (7 of 64), read through
# the shell's HTTPS client.
PINNED = {
    2: '{"id":2,"ok":{"online":7,"capacity":64}}',
}


def converse(command, env):
    """Sends REQUESTS one by one; returns (answers, events, exit code, stderr)."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    lines = queue.Queue()
    err = []

    def pump_out():
        for raw in proc.stdout:
            lines.put(raw.decode("utf-8"))
        lines.put(None)

    def pump_err():
        err.append(proc.stderr.read().decode("utf-8", "replace"))

    threads = [threading.Thread(target=pump_out, daemon=True), threading.Thread(target=pump_err, daemon=True)]
    for t in threads:
        t.start()
    answers, events = [], []
    try:
        for line, want_id in REQUESTS:
            proc.stdin.write(line.encode("utf-8") + b"\n")
            proc.stdin.flush()
            while True:
                got = lines.get(timeout=ANSWER_WAIT_S)
                if got is None:
                    raise RuntimeError(f"{command[-1]} ended before answering {line}")
                msg = json.loads(got)
                if "id" in msg and msg["id"] == want_id:
                    answers.append(got.rstrip("\n"))
                    break
                events.append(got.rstrip("\n"))
        proc.stdin.close()
        rc = proc.wait(timeout=ANSWER_WAIT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for t in threads:
        t.join(timeout=10)
    return answers, events, rc, "".join(err)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--windows", required=True, help="tolvane-headless.exe")
    ap.add_argument("--linux", default=os.path.join(
        os.environ.get("TOLVANE_LINUX_BUILD", os.path.join(repo, "build", "dev")), "tolvane-headless"))
    args = ap.parse_args()

    origin = os.environ["TOLVANE_TEST_HTTPS_ORIGIN"]
    base = {k: v for k, v in os.environ.items() if not k.startswith("TOLVANE_")}
    base["TOLVANE_DEV_API_ORIGIN"] = origin
    with tempfile.TemporaryDirectory(prefix="tolvane-headless-linux.") as home:
        linux_env = dict(base, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                         XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
                         TMPDIR=home, TOLVANE_DEV_CA_FILE=os.environ["TOLVANE_TEST_HTTPS_CA_FILE"])
        os.mkdir(linux_env["XDG_RUNTIME_DIR"], 0o700)
        linux = converse([args.linux], linux_env)
    windows = converse(["bash", args.wine_run, args.windows], dict(base))

    failed = False
    for name, (answers, events, rc, err) in (("linux", linux), ("windows", windows)):
        if rc != 0:
            print(f"{name}: exit code {rc}\n{err}", file=sys.stderr)
            failed = True
    for (line, want_id), a, b in zip(REQUESTS, linux[0], windows[0]):
        if a != b:
            print(f"request {line}\n  linux:   {a}\n  windows: {b}", file=sys.stderr)
            failed = True
        pinned = PINNED.get(want_id)
        for name, answer in (("linux", a), ("windows", b)):
            if pinned is not None and answer != pinned:
                print(f"request {line}\n  {name}: {answer}\n  expected: {pinned}", file=sys.stderr)
                failed = True
    if failed:
        print("events, linux:\n  " + "\n  ".join(linux[1]) + "\nevents, windows:\n  " + "\n  ".join(windows[1]),
              file=sys.stderr)
        return 1
    print(f"{len(REQUESTS)} answers identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
