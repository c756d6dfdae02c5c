#!/usr/bin/env bash
# Proves that a release is rebuilt bit for bit from its commit: makes the release twice with
# scripts/make-release.sh, in two fresh clones in different folders, one after the other,
# and compares what a player downloads (the Linux .run and the Windows installer) and every
# program inside them.
#
#   scripts/check-reproducible.sh [--keep] [--ccache] [COMMIT]      (default: HEAD)
#   scripts/check-reproducible.sh --compare PUBLISHED_DIR REBUILT_DIR
#
# No code-signing certificate is used: Authenticode and minisign signatures hold the
# signer's key and time and are not part of the comparison. A throw-away minisign key and a
# stand-in for the vendor's DLL are made for the run; the build settings are fixed examples.
# Prints each file as identical (with its SHA-256) or names the first file that differs and
# where (byte offset and, in a program, the section). Exit status 0 only when all match.
# --compare checks a published release against one rebuilt from its commit (make-release.sh
# --public-key, see the README): the Linux installer byte for byte; the Windows installer
# whole when it is unsigned, else every file packed in it, each program with its
# Authenticode signature removed (osslsigncode remove-signature) and its header checksum
# set aside; a signed uninstaller cannot be compared so and is left out.
# --keep leaves the clones, logs and releases in the work folder it names. Every object is
# compiled afresh; with ccache installed the results are still stored (other clones'
# release builds reuse them). --ccache lets the cache answer too: quicker, but then build 2
# reuses build 1's objects and only linking and packing are compared.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
keep=0 ccache=0 compare=0
commit=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1; shift ;;
    --ccache) ccache=1; shift ;;
    --compare) [ $# -eq 3 ] || { sed -n '2,26p' "$0" >&2; exit 2; }; compare=1; published="$2" rebuilt="$3"; shift 3 ;;
    -*) echo "check-reproducible: unknown option $1" >&2; exit 2 ;;
    *) commit="$1"; shift ;;
  esac
done
[ "$compare" = 1 ] || commit=$(git -C "$repo" rev-parse --verify "$commit^{commit}")
for tool in git minisign makensis x86_64-w64-mingw32-g++-posix python3; do
  command -v "$tool" >/dev/null || { echo "check-reproducible: $tool is needed (bash scripts/install-deps.sh --windows)" >&2; exit 1; }
done
seven=$(command -v 7zz || command -v 7z || true)

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-reproducible.XXXXXX")
if [ "$keep" = 1 ]; then
  echo "check-reproducible: work folder $work (kept)"
else
  trap 'rm -rf "$work"' EXIT
fi
if command -v ccache >/dev/null; then
  # Paths under the work folder count relative to the build, so both clones share entries.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$work"
  [ "$ccache" = 1 ] || export CCACHE_RECACHE=1
elif [ "$ccache" = 1 ]; then
  echo "check-reproducible: --ccache given, but ccache is not installed" >&2
  exit 2
fi
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
# The vendor's DLL is the admin's own file: any DLL stands in, the same one for both builds.
printf 'MZ stand-in for the vendor DLL\n' >"$work/vendor.dll"

# build N FOLDER: a fresh clone of the commit in FOLDER, released into $work/out-N.
build() {
  local n=$1 clone=$2 start
  git clone -q --no-hardlinks "$repo" "$clone"
  git -C "$clone" checkout -q --detach "$commit"
  start=$(date +%s)
  echo "check-reproducible: build $n in $clone (log: $work/build-$n.log)"
  if ! (cd "$clone" && bash scripts/make-release.sh --key "$work/release.key" --server https://updates.example.org \
          --game-host 203.0.113.7 --discord-app-id 1300000000000000001 --vendor-dll "$work/vendor.dll" \
          --out "$work/out-$n") >"$work/build-$n.log" 2>&1; then
    tail -n 20 "$work/build-$n.log" >&2
    echo "check-reproducible: build $n failed" >&2
    exit 1
  fi
  echo "check-reproducible: build $n took $(($(date +%s) - start)) s"
}
started=$(date +%s)
if [ "$compare" = 1 ]; then
  command -v osslsigncode >/dev/null || { echo "check-reproducible: osslsigncode is needed" >&2; exit 1; }
  ln -s "$(cd "$published" && pwd)" "$work/out-1"
  ln -s "$(cd "$rebuilt" && pwd)" "$work/out-2"
else
  build 1 "$work/one/tolvane-launcher"
  # Another folder, of another length, for the second clone.
  build 2 "$work/second-clone-somewhere-else/src"
fi

status=0
python3 - "$work" "$seven" "$compare" <<'PY' || status=$?
import hashlib, os, struct, subprocess, sys, tarfile, io

work, seven, published = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
one, two = os.path.join(work, "out-1"), os.path.join(work, "out-2")


def sections(data):
    """(name, file offset, size) of an ELF's or a PE's sections; empty for other files."""
    out = []
    try:
        if data[:4] == b"\x7fELF" and data[4] == 2:
            shoff, = struct.unpack_from("<Q", data, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
            heads = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
            names = heads[shstrndx][4]
            for h in heads:
                name = data[names + h[0]:data.index(b"\0", names + h[0])].decode()
                if h[1] != 8:  # SHT_NOBITS has no bytes in the file
                    out.append((name, h[4], h[5]))
            out.append(("ELF section headers", shoff, shnum * shentsize))
            out.append(("ELF header", 0, 64))
        elif data[:2] == b"MZ":
            pe, = struct.unpack_from("<I", data, 0x3C)
            if data[pe:pe + 4] == b"PE\0\0":
                count, = struct.unpack_from("<H", data, pe + 6)
                opt_size, = struct.unpack_from("<H", data, pe + 20)
                table = pe + 24 + opt_size
                out.append(("PE headers (time stamp, checksum, sizes)", 0, table + 40 * count))
                for i in range(count):
                    raw = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode(errors="replace")
                    size, offset = struct.unpack_from("<II", data, table + 40 * i + 16)
                    out.append((raw, offset, size))
                end = max([o + s for _, o, s in out] + [0])
                if end < len(data):
                    out.append(("data after the last section (an installer's packed payload)", end, len(data) - end))
    except (struct.error, ValueError, IndexError):
        return []
    return out


def where(data, offset):
    for name, start, size in sections(data):
        if start <= offset < start + size:
            return f"byte {offset} (in {name}, {offset - start} bytes in)"
    return f"byte {offset}"


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n if len(a) != len(b) else None


def run_payload(path):
    data = open(path, "rb").read()
    mark = data.index(b"\n__TOLVANE_PAYLOAD__\n") + len(b"\n__TOLVANE_PAYLOAD__\n")
    files = {}
    with tarfile.open(fileobj=io.BytesIO(data[mark:]), mode="r:gz") as t:
        for m in t.getmembers():
            if m.isfile():
                files[m.name] = t.extractfile(m).read()
    return files


def without_checksum(data):
    """A PE file with its header checksum zeroed: signing sets it and removing the
    signature leaves it, so it is no part of the comparison with an unsigned rebuild."""
    try:
        pe, = struct.unpack_from("<I", data, 0x3C)
        if data[:2] == b"MZ" and data[pe:pe + 4] == b"PE\0\0":
            at = pe + 24 + 64
            return data[:at] + bytes(4) + data[at + 4:]
    except struct.error:
        pass
    return data


def unsigned(path):
    """A Windows program's bytes without its Authenticode signature (as they were signed)."""
    plain = path + ".unsigned"
    r = subprocess.run(["osslsigncode", "remove-signature", "-in", path, "-out", plain], capture_output=True)
    return without_checksum(open(plain if r.returncode == 0 else path, "rb").read())


def exe_payload(path, into, strip=False):
    if not seven:
        return None
    subprocess.run([seven, "x", "-y", "-o" + into, path], check=True, capture_output=True)
    files = {}
    for root, _, names in os.walk(into):
        for name in names:
            full = os.path.join(root, name)
            if not full.endswith((".exe", ".exe.new")):
                files[os.path.relpath(full, into)] = open(full, "rb").read()
            elif strip:
                files[os.path.relpath(full, into)] = unsigned(full)
            else:
                files[os.path.relpath(full, into)] = without_checksum(open(full, "rb").read()) if published \
                    else open(full, "rb").read()
    return files


def explain(name, a, b):
    """Names the first packed file that differs, else the first differing byte of the installer."""
    inner_a = inner_b = None
    if name.endswith(".run"):
        inner_a, inner_b = run_payload(os.path.join(one, name)), run_payload(os.path.join(two, name))
    elif name.endswith(".exe"):
        inner_a = exe_payload(os.path.join(one, name), os.path.join(work, "unpacked-1"), strip=published)
        inner_b = exe_payload(os.path.join(two, name), os.path.join(work, "unpacked-2"))
    if inner_a is not None:
        for inner in sorted(set(inner_a) | set(inner_b)):
            x, y = inner_a.get(inner), inner_b.get(inner)
            if published and inner.startswith("uninstall.exe"):
                continue  # a signed uninstaller's signature is woven into NSIS's own data
            if x is None or y is None:
                return (False, f"{name}: {inner} only in {LABELS[0] if y is None else LABELS[1]}")
            at = first_difference(x, y)
            if at is not None:
                return (False, f"{name}: the packed file {inner} differs first at {where(x, at)}")
        if published:
            return (True, f"{name}: every packed file matches, programs without their Authenticode signatures "
                          f"({len(inner_b) - 1} files; the uninstaller is not compared)")
    return (False, f"{name}: differs first at {where(a, first_difference(a, b))}")


LABELS = ("the published release", "the rebuilt one") if published else ("build 1", "build 2")


def build_folder_in(name):
    """Identical builds could still both hold the folder they were built in (say, the
    compiler cache handed build 2 the objects of build 1): the packed programs must name
    neither clone."""
    path = os.path.join(one, name)
    if name.endswith(".run"):
        inner = run_payload(path)
    else:
        inner = exe_payload(path, os.path.join(work, "unpacked-scan")) or {}
    marks = [work.encode(), os.path.realpath(work).encode()]
    for inner_name, data in sorted(inner.items()):
        for mark in marks:
            at = data.find(mark)
            if at >= 0:
                return f"{name}: the packed file {inner_name} names the build folder at {where(data, at)}"
    return None


names = sorted(n for n in set(os.listdir(one)) | set(os.listdir(two))
               if n.endswith((".run", ".exe")) and (not published or n in os.listdir(two)))
failed = False
for name in names:
    p, q = os.path.join(one, name), os.path.join(two, name)
    if not (os.path.exists(p) and os.path.exists(q)):
        print(f"DIFFERS {name}: only in {LABELS[0] if os.path.exists(p) else LABELS[1]}")
        failed = True
        continue
    a, b = open(p, "rb").read(), open(q, "rb").read()
    if a == b:
        print(f"identical {name} ({len(a)} bytes, sha256 {hashlib.sha256(a).hexdigest()})")
        leak = None if published else build_folder_in(name)
        if leak:
            print(f"DIFFERS {leak}")
            failed = True
    else:
        same, text = explain(name, a, b)
        print(("matches " if same else "DIFFERS ") + text)
        failed = failed or not same
if len(names) < 2:
    print("DIFFERS: a build made no installer")
    failed = True
sys.exit(1 if failed else 0)
PY
echo "check-reproducible: both builds and the comparison took $(($(date +%s) - started)) s"
exit $status
