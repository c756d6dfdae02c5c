#!/usr/bin/env python3
"""A release build refuses to configure unless every build setting is present and
well-formed, and refuses the committed dev updater key.

    release_settings_test.py SOURCE_DIR
"""
import base64
import os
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
