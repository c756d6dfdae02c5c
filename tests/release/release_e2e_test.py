#!/usr/bin/env python3
"""The release script end to end, as a community admin runs it, with throw-away keys: a
fresh clone of the commit with the version raised once (what an admin does before a
release), scripts/make-release.sh with a minisign key, a code-signing certificate from a CA
made for the run, a time-stamp server on 127.0.0.1 and a stand-in for the vendor's DLL.
Then:
  - the release folder holds both installers, their .minisig and latest.json, nothing else;
  - every Windows program of ours (inside the installer, read with Debian's 7-Zip), the
    uninstaller and the installer verify against that CA, time-stamped;
  - latest.json names both platforms with the raised version, URLs on the server and the
    signatures beside the installers, which minisign checks (over the signed installer);
  - the launcher of the previous version (the dev build's tolvane-headless, given the run's
    public key) takes the release through its real update check against the simulator
    serving the release folder, and the Linux installer puts the released programs in place.

    release_e2e_test.py SOURCE_DIR LINUX_DEV_BUILD      (e.g. . build/asan)
LINUX_DEV_BUILD needs tolvane-headless and tools/simulator/tolvane-simulator built. Takes a
full release build (both platforms): minutes with a warm compiler cache, far longer cold.
"""
import base64
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tarfile
import io
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_fixture as rf  # noqa: E402

SOURCE = os.path.abspath(sys.argv[1])
DEV = os.path.abspath(sys.argv[2])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    missing = rf.missing_tools(["git", "makensis"])
    if missing:
        print("release end to end: skipped, missing " + ", ".join(missing))
        return 77
    for program in ("tolvane-headless", "tools/simulator/tolvane-simulator"):
        if not os.access(os.path.join(DEV, program), os.X_OK):
            print(f"release end to end: {DEV}/{program} missing (cmake --build --preset asan --target "
                  "tolvane-headless tolvane-simulator)")
            return 2
    failures = []
    with tempfile.TemporaryDirectory(prefix="tolvane-release-e2e.") as work:
        material = rf.SigningMaterial(os.path.join(work, "ca"))
        p12 = material.issue("community", "code")
        tsa = rf.TimeStampServer(material)
        key, pub = rf.minisign_key(work)
        os.makedirs(os.path.join(work, "programs"))
        vendor = rf.stand_in_programs(os.path.join(work, "programs"))["discord_partner_sdk.dll"]
        try:
            clone, previous, version = raised_clone(work)
            port = free_port()
            origin = f"https://127.0.0.1:{port}"
            out = os.path.join(work, "release")
            started = time.monotonic()
            env = dict(os.environ)
            if shutil.which("ccache"):
                env.update(CMAKE_C_COMPILER_LAUNCHER="ccache", CMAKE_CXX_COMPILER_LAUNCHER="ccache", CCACHE_BASEDIR=work)
            r = subprocess.run(["bash", "scripts/make-release.sh", "--key", key, "--server", origin,
                                "--game-host", "203.0.113.7", "--discord-app-id", "1300000000000000001",
                                "--vendor-dll", vendor, "--out", out, "--notes", "end-to-end test release",
                                "--cert", p12, "--cert-password-file", material.password_file,
                                "--timestamp-url", tsa.url],
                               cwd=clone, env=env, capture_output=True, text=True)
            print(f"release end to end: make-release.sh took {time.monotonic() - started:.0f} s")
            if r.returncode != 0:
                failures.append(f"make-release.sh failed\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
            else:
                if rf.PASSWORD in r.stdout + r.stderr or material.password_file in r.stdout + r.stderr:
                    failures.append("the certificate's password or its file shows in the release output")
                failures += check_release(work, out, origin, version, pub, material, vendor)
                failures += check_update(work, out, port, origin, pub, previous, version)
        finally:
            tsa.close()
    for f in failures:
        print("FAIL " + f)
    print(f"release end to end: {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


def raised_clone(work):
    """A clone of the source's commit with the patch version raised by one and committed:
    (clone folder, previous version, new version)."""
    clone = os.path.join(work, "clone")
    rf.run(["git", "clone", "-q", "--no-hardlinks", SOURCE, clone])
    head = rf.run(["git", "-C", SOURCE, "rev-parse", "HEAD"]).stdout.strip()
    rf.run(["git", "-C", clone, "checkout", "-q", "--detach", head])
    lists = os.path.join(clone, "CMakeLists.txt")
    text = open(lists).read()
    marker = "project(tolvane_launcher VERSION "
    at = text.index(marker) + len(marker)
    previous = text[at:].split(" ")[0].split(")")[0]
    major, minor, patch = previous.split(".")
    version = f"{major}.{minor}.{int(patch) + 1}"
    open(lists, "w").write(text[:at] + version + text[at + len(previous):])
    rf.run(["git", "-C", clone, "-c", "user.name=Release test", "-c", "user.email=release@test.invalid",
            "commit", "-q", "-am", f"Version {version}"])
    return clone, previous, version


def check_release(work, out, origin, version, pub, material, vendor):
    failures = []
    names = {p: f"tolvane-launcher-{version}-{p}.{ext}" for p, ext in (("windows-x86_64", "exe"), ("linux-x86_64", "run"))}
    expected = sorted(list(names.values()) + [n + ".minisig" for n in names.values()] + ["latest.json"])
    if sorted(os.listdir(out)) != expected:
        failures.append(f"the release folder holds {sorted(os.listdir(out))}, expected {expected}")
        return failures

    manifest = json.load(open(os.path.join(out, "latest.json")))
    if manifest.get("version") != version:
        failures.append(f"latest.json names version {manifest.get('version')}, expected {version}")
    if sorted(manifest.get("platforms", {})) != sorted(names):
        failures.append(f"latest.json names the platforms {sorted(manifest.get('platforms', {}))}")
    for platform, name in names.items():
        entry = manifest.get("platforms", {}).get(platform, {})
        if entry.get("url") != f"{origin}/updates/launcher/{name}":
            failures.append(f"{platform}: url {entry.get('url')}")
        sig = open(os.path.join(out, name + ".minisig"), "rb").read()
        if entry.get("signature") != base64.b64encode(sig).decode():
            failures.append(f"{platform}: the signature in latest.json is not the .minisig beside the installer")
        r = subprocess.run(["minisign", "-V", "-p", pub, "-m", os.path.join(out, name)], capture_output=True, text=True)
        if r.returncode != 0 or f"version:{version}" not in r.stdout:
            failures.append(f"{platform}: minisign does not accept the installer for version {version}\n{r.stdout}{r.stderr}")

    installer = os.path.join(out, names["windows-x86_64"])
    ok, text = material.verify(installer)
    if not ok or "Timestamp Server Signature verification: ok" not in text:
        failures.append(f"the Windows installer does not verify against the CA, time-stamped\n{text}")
    files = rf.unpack_installer(installer, os.path.join(work, "unpacked"))
    by_name = {os.path.basename(k): v for k, v in files.items()}
    ours = [n for n in ("tolvane-launcher.exe", "tolvane-headless.exe", "tolvane-start.exe.new", "uninstall.exe.new")
            if n in by_name]
    for name in ("tolvane-headless.exe", "tolvane-start.exe.new", "uninstall.exe.new"):
        if name not in by_name:
            failures.append(f"{name} is not in the Windows installer (found {sorted(files)})")
    for name in ours + [n for n in by_name if n.endswith(".exe") and n not in ours]:
        ok, text = material.verify(by_name[name])
        if not ok or "Timestamp Server Signature verification: ok" not in text:
            failures.append(f"{name} inside the installer does not verify against the CA, time-stamped\n{text}")
    if open(by_name.get("discord_partner_sdk.dll", os.devnull), "rb").read() != open(vendor, "rb").read():
        failures.append("the vendor's DLL is not in the installer as it was given")

    run = open(os.path.join(out, names["linux-x86_64"]), "rb").read()
    mark = run.index(b"\n__TOLVANE_PAYLOAD__\n") + len(b"\n__TOLVANE_PAYLOAD__\n")
    with tarfile.open(fileobj=io.BytesIO(run[mark:]), mode="r:gz") as t:
        members = sorted(m.name for m in t.getmembers() if m.isfile())
    if members != ["./tolvane-headless", "./tolvane-job-keeper", "./tolvane-launcher"]:
        failures.append(f"the Linux installer packs {members}")
    print(f"release end to end: checked {len(ours)} signed programs inside the installer: {', '.join(ours)}")
    return failures


def released_program(out, version, name):
    run = open(os.path.join(out, f"tolvane-launcher-{version}-linux-x86_64.run"), "rb").read()
    mark = run.index(b"\n__TOLVANE_PAYLOAD__\n") + len(b"\n__TOLVANE_PAYLOAD__\n")
    with tarfile.open(fileobj=io.BytesIO(run[mark:]), mode="r:gz") as t:
        return t.extractfile(name).read()


def check_update(work, out, port, origin, pub, previous, version):
    """The previous version's launcher takes the release through its own update check."""
    failures = []
    sim_dir = os.path.join(work, "sim")
    sim = subprocess.Popen([os.path.join(DEV, "tools/simulator/tolvane-simulator"), "--port", str(port),
                            "--dir", sim_dir, "--releases", out, "--game-port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    launcher = None
    try:
        values = {}
        for line in sim.stdout:
            line = line.strip()
            if line == "ready":
                break
            if "=" in line:
                k, v = line.split("=", 1)
                values[k] = v
        else:
            return [f"the simulator did not start: {sim.stderr.read()}"]
        data = os.path.join(work, "player", "data")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(TOLVANE_DEV_API_ORIGIN=origin, TOLVANE_DEV_CA_FILE=values["ca_file"],
                   TOLVANE_DEV_UPDATER_PUBLIC_KEY=base64.b64encode(open(pub, "rb").read()).decode(),
                   XDG_DATA_HOME=data, XDG_CONFIG_HOME=os.path.join(work, "player", "config"),
                   XDG_RUNTIME_DIR=os.path.join(work, "player", "runtime"))
        for d in ("data", "config", "runtime"):
            os.makedirs(os.path.join(work, "player", d), mode=0o700)
        launcher = subprocess.Popen([os.path.join(DEV, "tolvane-headless")], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        launcher.stdin.write('{"id":1,"cmd":"check_update"}\n')
        launcher.stdin.flush()
        # Taking the release, it ends to let the installer work; an answer means it refused.
        deadline = time.monotonic() + 300
        while launcher.poll() is None:
            if time.monotonic() > deadline:
                return ["the previous launcher neither answered nor handed over to the release within 300 s"]
            ready, _, _ = select.select([launcher.stdout], [], [], 1.0)
            line = launcher.stdout.readline() if ready else ""
            if line.startswith('{"id":1,'):
                return [f"the previous launcher ({previous}) did not take the release: {line.strip()}"]
        if launcher.returncode != 0:
            return [f"the previous launcher ({previous}) ended with {launcher.returncode}: {launcher.stderr.read()[-2000:]}"]
        # The launcher ended to let its installer work; the installer is a process of its own.
        installed = os.path.join(data, "tolvane-launcher", "versions", f"{version}-1", "tolvane-headless")
        deadline = time.monotonic() + 300
        while not os.path.exists(installed) and time.monotonic() < deadline:
            select.select([], [], [], 0.2)
        if not os.path.exists(installed):
            failures.append(f"the Linux installer of {version} did not install {installed}")
        elif open(installed, "rb").read() != released_program(out, version, "./tolvane-headless"):
            failures.append("the installed tolvane-headless is not the released one")
    finally:
        if launcher and launcher.poll() is None:
            launcher.kill()
            launcher.wait()
        sim.terminate()
        sim.wait()
    return failures


if __name__ == "__main__":
    sys.exit(main())
