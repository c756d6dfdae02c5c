"""Throw-away signing material for the release tests: a code-signing CA made with openssl, its
certificates as PKCS#12 files with password files, a time-stamp server on 127.0.0.1 that
answers RFC 3161 requests with `openssl ts`, a minisign key and stand-in Windows programs."""
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading

PASSWORD = "throw-away pass phrase"

CA_CONFIG = """
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[ any ]
commonName = supplied
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
dir = {dir}
serial = $dir/tsa-serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/ca.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""

EXTENSIONS = {
    "code": "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n",
    "server": "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n",
    "tsa": "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n",
}


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


class SigningMaterial:
    """Everything is made under `dir`; nothing outlives the test's temporary folder."""

    def __init__(self, dir):
        self.dir = dir
        os.makedirs(os.path.join(dir, "issued"))
        open(os.path.join(dir, "index.txt"), "w").close()
        with open(os.path.join(dir, "serial"), "w") as f:
            f.write("1000\n")
        self.config = os.path.join(dir, "ca.cnf")
        with open(self.config, "w") as f:
            f.write(CA_CONFIG.format(dir=dir))
        self.ca = os.path.join(dir, "ca.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(dir, "ca.key"),
             "-out", self.ca, "-days", "30", "-subj", "/CN=Throw-away code-signing CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        self.password_file = os.path.join(dir, "password.txt")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(self.password_file, 0o600)
        self.wrong_password_file = os.path.join(dir, "wrong-password.txt")
        with open(self.wrong_password_file, "w") as f:
            f.write("not the password\n")
        self.issue("tsa", "tsa")

    def issue(self, name, kind, start=None, end=None):
        """A certificate and key signed by the CA (PEM files NAME.pem, NAME.key) and, but for the
        time-stamp authority's, a PKCS#12 file NAME.p12 under the password; returns its path."""
        key, csr, pem = (os.path.join(self.dir, name + ext) for ext in (".key", ".csr", ".pem"))
        ext = os.path.join(self.dir, name + ".ext")
        with open(ext, "w") as f:
            f.write(EXTENSIONS[kind])
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", f"/CN=Throw-away {name}"])
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "10"]
        run(["openssl", "ca", "-batch", "-notext", "-config", self.config, "-cert", self.ca,
             "-keyfile", os.path.join(self.dir, "ca.key"), "-in", csr, "-out", pem, "-extfile", ext] + dates)
        if kind == "tsa":
            return pem
        p12 = os.path.join(self.dir, name + ".p12")
        run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-certfile", self.ca, "-out", p12,
             "-passout", "file:" + self.password_file])
        return p12

    def verify(self, path):
        """(ok, osslsigncode's output) of checking a Windows program's signature against the CA."""
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", self.ca, "-TSA-CAfile", self.ca, "-in", path],
                           capture_output=True, text=True)
        return r.returncode == 0, r.stdout + r.stderr


class TimeStampServer:
    """An RFC 3161 time-stamp authority on 127.0.0.1 (`openssl ts -reply` with the CA's TSA
    certificate); `url` is where to send requests, `requests` counts the answered ones."""

    def __init__(self, material):
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with tempfile.TemporaryDirectory() as t:
                    q, r = os.path.join(t, "q.tsq"), os.path.join(t, "r.tsr")
                    open(q, "wb").write(body)
                    done = subprocess.run(["openssl", "ts", "-reply", "-config", material.config, "-queryfile", q,
                                           "-out", r], capture_output=True)
                    if done.returncode != 0:
                        self.send_response(500)
                        self.end_headers()
                        return
                    reply = open(r, "rb").read()
                server.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def closed_port_url():
    """A loopback URL nothing listens on: a time-stamp server that is down."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}/"


def minisign_key(dir):
    """A minisign key pair without a password: (secret key path, public key path)."""
    key, pub = os.path.join(dir, "minisign.key"), os.path.join(dir, "minisign.pub")
    run(["minisign", "-G", "-W", "-s", key, "-p", pub])
    return key, pub


def stand_in_programs(dir):
    """Tiny Windows programs built with mingw-w64 in place of the launcher's, and a stand-in
    for the vendor's DLL: {name: path}."""
    programs = {}
    for name in ("tolvane-launcher.exe", "tolvane-headless.exe", "tolvane-start.exe", "discord_partner_sdk.dll"):
        src = os.path.join(dir, name + ".c")
        with open(src, "w") as f:
            f.write(f'const char* tolvane_stand_in = "{name}";\n')
            f.write("int main(void) { return tolvane_stand_in[0] == 0; }\n" if name.endswith(".exe") else
                    "__declspec(dllexport) int stand_in(void) { return 1; }\n")
        out = os.path.join(dir, name)
        run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-s", "-Wl,--no-insert-timestamp", src, "-o", out] +
            (["-shared"] if name.endswith(".dll") else []))
        programs[name] = out
    return programs


def missing_tools(extra=()):
    tools = ["openssl", "osslsigncode", "makensis", "minisign", "x86_64-w64-mingw32-gcc-posix"] + list(extra)
    missing = [t for t in tools if shutil.which(t) is None]
    if shutil.which("7zz") is None and shutil.which("7z") is None:
        missing.append("7zz (Debian package 7zip)")
    return missing


def seven_zip():
    return shutil.which("7zz") or shutil.which("7z")


def unpack_installer(installer, into):
    """The files NSIS packed into an installer, as Debian's 7-Zip reads them: {relative path: full path}."""
    run([seven_zip(), "x", "-y", "-o" + into, installer])
    found = {}
    for root, _, names in os.walk(into):
        for name in names:
            full = os.path.join(root, name)
            found[os.path.relpath(full, into)] = full
    return found
