"""A private Xvfb display for the Windows tests that show windows under Wine."""
import os
import subprocess


def start_xvfb(screen, error=RuntimeError):
    """Starts Xvfb with one screen of `screen` (WIDTHxHEIGHTxDEPTH) on a display number it
    picks itself; (process, ":N"). Raises `error` when it does not start."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise error("Xvfb did not start")
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()
