#!/usr/bin/env python3
"""The release's packing and signing on prebuilt programs (stand-ins built with mingw-w64):
the same programs give the same installer byte for byte, whenever and wherever it is packed;
with a certificate every program, the uninstaller and the installer verify against the CA
that issued it; a certificate that cannot sign, or a time-stamp server that is down, stops
scripts/make-release.sh before it builds, with a clear message and nothing published; a
release folder that already holds the version is refused.

    release_packing_test.py SOURCE_DIR
Exits 77 (skipped) when a tool is missing (bash scripts/install-deps.sh --windows).
"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_fixture as rf  # noqa: E402

SOURCE = os.path.abspath(sys.argv[1])
PACK = os.path.join(SOURCE, "scripts", "make-windows-installer.sh")
RELEASE = os.path.join(SOURCE, "scripts", "make-release.sh")
VERSION = "0.1.13"
EPOCH = "1700000000"


def pack(programs, out, sign=None, epoch=EPOCH, tmpdir=None):
    """Runs the installer script; sign: the environment naming the certificate; epoch None:
    the script's own default (the last commit's time)."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    if tmpdir:
        env["TMPDIR"] = tmpdir
    args = ["bash", PACK, "--version", VERSION, "--out", out, "--stub", programs["tolvane-start.exe"],
            "--main", "tolvane-launcher.exe"]
    if sign is not None:
        env.update(sign)
        args.append("--sign")
    args += [programs["tolvane-launcher.exe"], programs["tolvane-headless.exe"],
             programs["discord_partner_sdk.dll"] + "=discord_partner_sdk.dll"]
    return subprocess.run(args, env=env, capture_output=True, text=True)


def sign_env(p12, password_file, ts_url=""):
    return {"TOLVANE_SIGN_PKCS12": p12, "TOLVANE_SIGN_PASSWORD_FILE": password_file, "TOLVANE_SIGN_TIMESTAMP_URL": ts_url}


def main():
    missing = rf.missing_tools()
    if missing:
        print("release packing: skipped, missing " + ", ".join(missing))
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "programs"))
        programs = rf.stand_in_programs(os.path.join(work, "programs"))
        material = rf.SigningMaterial(os.path.join(work, "ca"))
        good = material.issue("community", "code")
        tsa = rf.TimeStampServer(material)
        try:
            failures += packed_twice(work, programs)
            failures += signed(work, programs, material, good, tsa)
            failures += refusals(work, material, good)
        finally:
            tsa.close()
    for f in failures:
        print("FAIL " + f)
    print(f"release packing: {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


def packed_twice(work, programs):
    """Packed twice, at different times, from different temporary folders, with the programs'
    own file times changed in between: the same bytes (stripping stamps no time of its own).
    Another SOURCE_DATE_EPOCH gives other bytes (the files' times are in the installer, and
    they are the commit's)."""
    failures = []
    outs = []
    for n, mtime in ((1, 1500000000), (2, 1600000000)):
        for p in programs.values():
            os.utime(p, (mtime, mtime))
        tmp = os.path.join(work, f"tmp-{n}" + "-longer" * n)
        os.makedirs(tmp)
        out = os.path.join(work, f"packed-{n}", f"tolvane-launcher-{VERSION}-windows-x86_64.exe")
        r = pack(programs, out, epoch=None, tmpdir=tmp)
        if r.returncode != 0:
            return [f"packing {n} failed\n{r.stdout}{r.stderr}"]
        outs.append(open(out, "rb").read())
    if outs[0] != outs[1]:
        failures.append("the same programs packed twice gave different installers")
    other = os.path.join(work, "packed-other", "installer.exe")
    r = pack(programs, other, epoch="1700000001")
    if r.returncode != 0 or open(other, "rb").read() == outs[0]:
        failures.append("another SOURCE_DATE_EPOCH changed nothing: the files' times do not come from it")
    return failures


def signed(work, programs, material, p12, tsa):
    """With a certificate and a time-stamp server: every program of ours inside the installer,
    the uninstaller and the installer itself verify against the CA, time-stamped; the vendor's
    DLL goes in as it came."""
    failures = []
    out = os.path.join(work, "signed", "installer.exe")
    before = tsa.requests
    r = pack(programs, out, sign=sign_env(p12, material.password_file, tsa.url))
    if r.returncode != 0:
        return [f"signed packing failed\n{r.stdout}{r.stderr}"]
    files = rf.unpack_installer(out, os.path.join(work, "signed-unpacked"))
    by_name = {os.path.basename(k): v for k, v in files.items()}
    expected = ["tolvane-launcher.exe", "tolvane-headless.exe", "tolvane-start.exe.new", "uninstall.exe.new"]
    for name in expected:
        if name not in by_name:
            failures.append(f"{name} is not in the installer (found {sorted(files)})")
            continue
        ok, text = material.verify(by_name[name])
        if not ok:
            failures.append(f"{name} inside the installer does not verify\n{text}")
        elif "Timestamp Server Signature verification: ok" not in text:
            failures.append(f"{name} carries no time stamp\n{text}")
    ok, text = material.verify(out)
    if not ok:
        failures.append(f"the installer does not verify\n{text}")
    # Four programs of ours, the installer: one time stamp each.
    if tsa.requests - before < 5:
        failures.append(f"only {tsa.requests - before} time stamps were asked for")
    if open(by_name.get("discord_partner_sdk.dll", os.devnull), "rb").read() != open(programs["discord_partner_sdk.dll"], "rb").read():
        failures.append("the vendor's DLL was changed on its way into the installer")
    # Another CA does not vouch for it: the check above is a real one.
    other = rf.SigningMaterial(os.path.join(work, "other-ca"))
    if other.verify(out)[0]:
        failures.append("the installer verifies against a CA that did not issue its certificate")
    return failures


def refusals(work, material, good):
    """make-release.sh stops before building: a `cmake` first in PATH that only notes it was
    started shows whether the build began."""
    failures = []
    fake = os.path.join(work, "fake-bin")
    os.makedirs(fake)
    with open(os.path.join(fake, "cmake"), "w") as f:
        f.write("#!/bin/sh\necho 'cmake was started' >&2\nexit 3\n")
    os.chmod(os.path.join(fake, "cmake"), 0o755)
    key, _ = rf.minisign_key(work)
    vendor = os.path.join(work, "programs", "discord_partner_sdk.dll")
    expired = material.issue("expired", "code", "20200101000000Z", "20210101000000Z")
    not_yet = material.issue("not-yet", "code", "20990101000000Z", "20991231000000Z")
    server_cert = material.issue("server", "server")
    version = subprocess.run(["sed", "-n", r"s/^project(tolvane_launcher VERSION \([^ )]*\).*/\1/p",
                              os.path.join(SOURCE, "CMakeLists.txt")], capture_output=True, text=True).stdout.strip()

    def release(out, *extra):
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])
        return subprocess.run(["bash", RELEASE, "--key", key, "--server", "https://updates.example.org",
                               "--game-host", "203.0.113.7", "--discord-app-id", "1300000000000000001",
                               "--vendor-dll", vendor, "--out", out, *extra], env=env, capture_output=True, text=True)

    # (what, certificate options, text the refusal holds)
    cases = [
        ("wrong password", ["--cert", good, "--cert-password-file", material.wrong_password_file],
         "does not open"),
        ("expired certificate", ["--cert", expired, "--cert-password-file", material.password_file],
         "expired on"),
        ("certificate not yet valid", ["--cert", not_yet, "--cert-password-file", material.password_file],
         "is not valid before"),
        ("a server certificate", ["--cert", server_cert, "--cert-password-file", material.password_file],
         "is not a code-signing certificate"),
        ("time-stamp server down", ["--cert", good, "--cert-password-file", material.password_file,
                                    "--timestamp-url", rf.closed_port_url()], "does not answer"),
        ("password file missing", ["--cert", good, "--cert-password-file", os.path.join(work, "nowhere.txt")],
         "cannot be read"),
        ("certificate without its password file", ["--cert", good], "--cert needs --cert-password-file"),
    ]
    for what, options, refusal in cases:
        out = os.path.join(work, "out-" + what.replace(" ", "-"))
        r = release(out, *options)
        text = r.stdout + r.stderr
        if r.returncode == 0 or refusal not in text:
            failures.append(f"{what}: expected a refusal naming '{refusal}', got rc={r.returncode}\n{text}")
        if "cmake was started" in text:
            failures.append(f"{what}: the build started")
        if os.path.exists(out) and os.listdir(out):
            failures.append(f"{what}: the release folder is not empty: {os.listdir(out)}")
        if rf.PASSWORD in text:
            failures.append(f"{what}: the password appears in the output")

    # A folder that already holds this version is refused and stays as it was; one with
    # another version's manifest is not (the build starts: the fake cmake ends it).
    for what, files, refused in [
        ("this version's installer", {f"tolvane-launcher-{version}-linux-x86_64.run": "old"}, True),
        ("this version's manifest", {"latest.json": f'{{"version": "{version}", "platforms": {{}}}}'}, True),
        ("another version's manifest", {"latest.json": '{"version": "0.0.1", "platforms": {}}'}, False),
    ]:
        out = os.path.join(work, "existing-" + what.replace(" ", "-").replace("'", ""))
        os.makedirs(out)
        for name, text in files.items():
            with open(os.path.join(out, name), "w") as f:
                f.write(text)
        r = release(out)
        text = r.stdout + r.stderr
        if refused and (r.returncode == 0 or "nothing was overwritten" not in text or "cmake was started" in text):
            failures.append(f"{what}: not refused before the build\n{text}")
        if not refused and "cmake was started" not in text:
            failures.append(f"{what}: refused, but the folder holds no release of {version}\n{text}")
        for name, content in files.items():
            if open(os.path.join(out, name)).read() != content or sorted(os.listdir(out)) != sorted(files):
                failures.append(f"{what}: the release folder was changed")
                break
    # Without a certificate the release goes on, unsigned, and says so in one line.
    r = release(os.path.join(work, "out-unsigned"))
    lines = [l for l in (r.stdout + r.stderr).splitlines() if "not Authenticode-signed" in l]
    if len(lines) != 1 or "cmake was started" not in r.stderr:
        failures.append(f"no certificate: expected one line saying so and the build to start\n{r.stdout}{r.stderr}")
    return failures


if __name__ == "__main__":
    sys.exit(main())
