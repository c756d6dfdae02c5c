#!/usr/bin/env python3
"""A release build refuses to configure unless every build setting is present and
well-formed, refuses the committed dev updater key, and configures and builds when they are.
The version a build carries and the version the release scripts sign follow the launcher's
own rule.

    release_settings_test.py SOURCE_DIR
"""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1])
MODULE = os.path.join(SOURCE, "cmake", "release_settings.cmake")
DEV_PUB = os.path.join(SOURCE, "tools", "simulator", "dev-updater-key", "minisign.pub")


def check(settings, work):
    """Runs the release check alone; returns (exit code, output)."""
    script = os.path.join(work, "check.cmake")
    with open(script, "w") as f:
        f.write(f'include("{MODULE}")\ntolvane_check_release_settings("{DEV_PUB}")\n')
    args = ["cmake"] + [f"-D{k}={v}" for k, v in settings.items()] + ["-P", script]
    r = subprocess.run(args, cwd=work, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def release_configure(build, settings, source=SOURCE):
    """A real configure of the release preset's kind; returns (exit code, output)."""
    args = ["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DTOLVANE_RELEASE_BUILD=ON", "-DTOLVANE_BUILD_TESTS=OFF", "-DTOLVANE_BUILD_BENCHMARKS=OFF"]
    r = subprocess.run(args + [f"-D{k}={v}" for k, v in settings.items()], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def tree_with_version(path, version):
    """The source tree seen through links, its CMakeLists.txt naming `version`."""
    os.makedirs(path)
    for name in os.listdir(SOURCE):
        if name not in ("CMakeLists.txt", "build"):
            os.symlink(os.path.join(SOURCE, name), os.path.join(path, name))
    text = open(os.path.join(SOURCE, "CMakeLists.txt")).read()
    text, n = re.subn(r"project\(tolvane_launcher VERSION [^ )]+", f"project(tolvane_launcher VERSION {version}", text)
    assert n == 1
    with open(os.path.join(path, "CMakeLists.txt"), "w") as f:
        f.write(text)
    return path


def check_real_configure(work, good, dev_key, failures):
    """The real configure: with every setting given it configures and builds the settings and
    the entry point that reads them, which compile only as the release kind; the committed dev
    key it refuses."""
    rc, out = release_configure(os.path.join(work, "release"), good)
    if rc != 0:
        failures.append(f"release configure with every setting given: refused\n{out}")
    else:
        r = subprocess.run(["cmake", "--build", os.path.join(work, "release"), "--target", "tolvane_settings",
                            "CMakeFiles/tolvane-headless.dir/src/shell/headless/main.cpp.o"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            failures.append(f"release build of the settings failed\n{r.stdout}{r.stderr}")
    rc, out = release_configure(os.path.join(work, "release-dev-key"), {**good, "TOLVANE_UPDATER_PUBLIC_KEY": dev_key})
    if rc == 0 or "is the committed dev key" not in out:
        failures.append(f"release configure with the committed dev key: not refused\n{out}")


def check_versions(work, own_secret, failures):
    refused = "is not one the launcher accepts"
    # (version, whether the launcher accepts it, whether CMake takes it as a project version)
    versions = [
        ("0.1.13", True, True),
        ("1.0.0-rc.1+linux", True, False),
        ("00.1.13", False, True),
        ("0.1", False, True),
        ("0.1.013", False, True),
        ("v0.1.13", False, False),
        ("99999999999999999999.0.0", False, False),
    ]
    installer = os.path.join(work, "installer.run")
    with open(installer, "w") as f:
        f.write("#!/bin/sh\n")
    for i, (version, accepted, project_version) in enumerate(versions):
        out = os.path.join(work, f"release-{i}")
        r = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "sign-release.sh"), "--key", own_secret,
                            "--server", "https://launcher.example.org", "--version", version, "--out", out,
                            "--linux", installer], capture_output=True, text=True)
        latest = os.path.join(out, "latest.json")
        if accepted and (r.returncode != 0 or json.load(open(latest))["version"] != version):
            failures.append(f"sign-release refused {version}\n{r.stdout}{r.stderr}")
        if not accepted and (r.returncode == 0 or os.path.exists(latest) or refused not in r.stderr):
            failures.append(f"sign-release signed {version}\n{r.stdout}{r.stderr}")

        if not project_version:
            continue
        tree = tree_with_version(os.path.join(work, f"tree-{i}"), version)
        # make-release looks at the version before anything else; without arguments it
        # then stops at its usage text.
        r = subprocess.run(["bash", os.path.join(tree, "scripts", "make-release.sh")], capture_output=True, text=True)
        if r.returncode == 0 or (refused in r.stderr) == accepted:
            failures.append(f"make-release with {version}: rc={r.returncode}\n{r.stdout}{r.stderr}")
        if not accepted:
            r = subprocess.run(["cmake", "-S", tree, "-B", os.path.join(work, f"tree-{i}-build"), "-G", "Ninja"],
                               capture_output=True, text=True)
            if r.returncode == 0 or refused not in r.stdout + r.stderr:
                failures.append(f"configure with {version} was not refused\n{r.stdout}{r.stderr}")


def main():
    failures = []
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["minisign", "-G", "-W", "-p", f"{work}/own.pub", "-s", f"{work}/own.key"],
                       check=True, capture_output=True)
        own_key = base64.b64encode(open(f"{work}/own.pub", "rb").read()).decode()
        dev_key = base64.b64encode(open(DEV_PUB, "rb").read()).decode()
        # The dev key with another comment is still the dev key: it is known by its id.
        dev_lines = open(DEV_PUB).read().splitlines()
        dev_key_recommented = base64.b64encode(
            ("untrusted comment: minisign public key 0123456789ABCDEF\n" + dev_lines[1]).encode()).decode()
        # A well-formed file whose key line is not a public key (a signature's length).
        not_a_key = base64.b64encode(
            ("untrusted comment: x\n" + base64.b64encode(b"Ed" + bytes(70)).decode() + "\n").encode()).decode()
        good = {
            "TOLVANE_API_ORIGIN": "https://launcher.example.org",
            "TOLVANE_GAME_HOST": "203.0.113.7",
            "TOLVANE_GAME_PORT": "27016",
            "TOLVANE_DISCORD_APP_ID": "1300000000000000001",
            "TOLVANE_PROOF_DOMAIN_TAG": "TOLVANE-LAUNCHER-PROOF/1.0",
            "TOLVANE_UPDATER_PUBLIC_KEY": own_key,
        }
        # (what, changed settings, text the refusal must hold; None: accepted)
        cases = [
            ("every setting given", {}, None),
            ("origin with a port", {"TOLVANE_API_ORIGIN": "https://launcher.example.org:8443"}, None),
            ("no origin", {"TOLVANE_API_ORIGIN": ""}, "TOLVANE_API_ORIGIN must be"),
            ("plain http", {"TOLVANE_API_ORIGIN": "http://launcher.example.org"}, "TOLVANE_API_ORIGIN must be"),
            ("origin with a path", {"TOLVANE_API_ORIGIN": "https://launcher.example.org/api"}, "TOLVANE_API_ORIGIN must be"),
            ("origin with a slash", {"TOLVANE_API_ORIGIN": "https://launcher.example.org/"}, "TOLVANE_API_ORIGIN must be"),
            ("origin with a user", {"TOLVANE_API_ORIGIN": "https://me@launcher.example.org"}, "TOLVANE_API_ORIGIN must be"),
            ("origin port out of range", {"TOLVANE_API_ORIGIN": "https://launcher.example.org:70000"}, "no valid port"),
            ("no game host", {"TOLVANE_GAME_HOST": ""}, "TOLVANE_GAME_HOST must be"),
            ("game host by name", {"TOLVANE_GAME_HOST": "game.example.org"}, "TOLVANE_GAME_HOST must be"),
            ("game host octet too large", {"TOLVANE_GAME_HOST": "203.0.113.256"}, "TOLVANE_GAME_HOST must be"),
            ("game host leading zero", {"TOLVANE_GAME_HOST": "203.0.113.07"}, "TOLVANE_GAME_HOST must be"),
            ("game host three parts", {"TOLVANE_GAME_HOST": "203.0.113"}, "TOLVANE_GAME_HOST must be"),
            ("game port zero", {"TOLVANE_GAME_PORT": "0"}, "TOLVANE_GAME_PORT must be"),
            ("game port too large", {"TOLVANE_GAME_PORT": "65536"}, "TOLVANE_GAME_PORT must be"),
            ("no Discord id", {"TOLVANE_DISCORD_APP_ID": ""}, "TOLVANE_DISCORD_APP_ID must be"),
            ("Discord id too short", {"TOLVANE_DISCORD_APP_ID": "1234567890123456"}, "TOLVANE_DISCORD_APP_ID must be"),
            ("Discord id too long", {"TOLVANE_DISCORD_APP_ID": "123456789012345678901"}, "TOLVANE_DISCORD_APP_ID must be"),
            ("Discord id not digits", {"TOLVANE_DISCORD_APP_ID": "13000000000000000x1"}, "TOLVANE_DISCORD_APP_ID must be"),
            ("proof tag short", {"TOLVANE_PROOF_DOMAIN_TAG": "TOLVANE-LAUNCHER-PROOF/1"}, "TOLVANE_PROOF_DOMAIN_TAG must be"),
            ("proof tag with a space", {"TOLVANE_PROOF_DOMAIN_TAG": "TOLVANE LAUNCHER-PROOF/1.0"}, "TOLVANE_PROOF_DOMAIN_TAG must be"),
            ("no updater key", {"TOLVANE_UPDATER_PUBLIC_KEY": ""}, "TOLVANE_UPDATER_PUBLIC_KEY must be"),
            ("key not base64", {"TOLVANE_UPDATER_PUBLIC_KEY": "!" * 152}, "TOLVANE_UPDATER_PUBLIC_KEY must be"),
            ("key file without a key", {"TOLVANE_UPDATER_PUBLIC_KEY": not_a_key}, "TOLVANE_UPDATER_PUBLIC_KEY must be"),
            ("the committed dev key", {"TOLVANE_UPDATER_PUBLIC_KEY": dev_key}, "is the committed dev key"),
            ("the dev key under another comment", {"TOLVANE_UPDATER_PUBLIC_KEY": dev_key_recommented},
             "is the committed dev key"),
        ]
        for what, change, refusal in cases:
            rc, out = check({**good, **change}, work)
            if refusal is None and rc != 0:
                failures.append(f"{what}: refused\n{out}")
            elif refusal is not None and (rc == 0 or refusal not in out):
                failures.append(f"{what}: expected a refusal naming '{refusal}', got rc={rc}\n{out}")

        # Every fault is named at once, so the admin fixes them in one go.
        rc, out = check({"TOLVANE_PROOF_DOMAIN_TAG": good["TOLVANE_PROOF_DOMAIN_TAG"], "TOLVANE_GAME_PORT": "27016"}, work)
        for name in ("TOLVANE_API_ORIGIN", "TOLVANE_GAME_HOST", "TOLVANE_DISCORD_APP_ID", "TOLVANE_UPDATER_PUBLIC_KEY"):
            if rc == 0 or name + " must be" not in out:
                failures.append(f"nothing set: {name} not named\n{out}")

        check_real_configure(work, good, dev_key, failures)
        check_versions(work, f"{work}/own.key", failures)

        # The real configure step refuses a release without settings before it builds anything.
        build = os.path.join(work, "build")
        r = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DTOLVANE_RELEASE_BUILD=ON",
                            "-DTOLVANE_BUILD_TESTS=OFF"], capture_output=True, text=True)
        if r.returncode == 0 or "A release build needs every build setting" not in r.stdout + r.stderr:
            failures.append(f"configure without settings was not refused\n{r.stdout}{r.stderr}")
        r = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DTOLVANE_RELEASE_BUILD=ON",
                            "-DTOLVANE_DEV_BUILD=ON"], capture_output=True, text=True)
        if r.returncode == 0 or "exclude each other" not in r.stdout + r.stderr:
            failures.append(f"a release dev build was not refused\n{r.stdout}{r.stderr}")

    for f in failures:
        print("FAIL " + f)
    print(f"release settings: {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
