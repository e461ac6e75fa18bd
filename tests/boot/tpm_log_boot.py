#!/usr/bin/env python3
"""Boots under OVMF with a software TPM and checks the measurement log copy
that the stub leaves for the kernel.

A swtpm instance (TPM 2.0, ended with the connection) is started in a
private directory; run_qemu.py runs the boot with the arguments after "--"
plus the emulator's chardev, tpmdev and tpm-crb device, and must pass on its
own. Then, from the serial log: the test kernel's tpmlog.hex lines are the
log copy; their length must equal the reported tpmlog= size, the copy must be
a crypto-agile log (tpmlog.format=2), and tpm2_eventlog, an independent
parser, must read it to its end. Among its events, one EV_EVENT_TAG event on
PCR 9 must carry the load options' tag and description, with a SHA-256
digest equal to that of the load options the firmware hands over: the
command line the test kernel reports (the options word for word; the firmware
may add an initrd= word to the --append text) in UTF-16LE with its NUL. With --initrd the file
is handed to QEMU as the initial RAM disk, and an EV_EVENT_TAG event on PCR 9
with the RAM disk's tag and description must carry the file's SHA-256.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_qemu import read_log  # noqa: E402

LOAD_OPTIONS_TAG = 0x8F3B22ED
LOAD_OPTIONS_TEXT = b"LOADED_IMAGE::LoadOptions\0"
INITRD_TAG = 0x8F3B22EC
INITRD_TEXT = b"Norvo initrd\0"
EV_EVENT_TAG = "EV_EVENT_TAG"


def start_swtpm(work):
    state = os.path.join(work, "state")
    os.makedirs(state)
    sock = os.path.join(work, "swtpm.sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={sock}", "--terminate"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while not os.path.exists(sock):
        if proc.poll() is not None or time.monotonic() > deadline:
            out = proc.communicate()[0].decode(errors="replace") if proc.poll() is not None else ""
            raise RuntimeError(f"swtpm did not start: {out}")
        time.sleep(0.05)
    return proc, sock


def facts(text, key):
    return [m.group(1) for m in re.finditer(rf"^testkernel: {re.escape(key)}=(\S*)\s*$", text, re.M)]


def tagged_events(parsed):
    """(pcr, digests by algorithm, event bytes) of each EV_EVENT_TAG event."""
    found = []
    for e in parsed.get("events") or []:
        if e.get("EventType") != EV_EVENT_TAG:
            continue
        digests = {d.get("AlgorithmId"): str(d.get("Digest")).lower() for d in e.get("Digests") or []}
        data = e.get("Event")
        raw = bytes.fromhex(data) if isinstance(data, str) and re.fullmatch(r"[0-9a-fA-F]*", data) else b""
        found.append((e.get("PCRIndex"), digests, raw))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--name", required=True)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--run-qemu", required=True)
    ap.add_argument("--append", required=True, help="the -append text, also passed to QEMU here")
    ap.add_argument("--initrd", help="an initial RAM disk, also passed to QEMU here")
    ap.add_argument("--no-load-options", action="store_true",
                    help="a road without a loaded image (the hand-off entry): no load-options event")
    ap.add_argument("rest", nargs=argparse.REMAINDER, help="run_qemu.py options -- QEMU arguments")
    a = ap.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    if "--" not in rest:
        ap.error("run_qemu.py options, then --, then QEMU arguments")
    split = rest.index("--")
    harness, qemu = rest[:split], rest[split + 1:]

    faults = []
    work = tempfile.mkdtemp(prefix="tpm-boot-")
    swtpm = None
    try:
        swtpm, sock = start_swtpm(work)
        cmd = [sys.executable, a.run_qemu, "--name", a.name, "--log-dir", a.log_dir] + harness + ["--"] + qemu + [
            "-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
            "-device", "tpm-crb,tpmdev=tpm0", "-append", a.append]
        if a.initrd:
            cmd += ["-initrd", a.initrd]
        if subprocess.run(cmd).returncode != 0:
            faults.append("the boot itself failed (above)")
        text = read_log(os.path.join(a.log_dir, a.name + ".serial.log"))

        sizes = facts(text, "tpmlog")
        formats = facts(text, "tpmlog.format")
        log = bytes.fromhex("".join(facts(text, "tpmlog.hex")))
        if sizes != [str(len(log))] or not log:
            faults.append(f"tpmlog={sizes} but {len(log)} bytes of log were written out")
        if formats != ["2"]:
            faults.append(f"tpmlog.format={formats}, expected 2")
        if log:
            path = os.path.join(a.log_dir, a.name + ".tpmlog.bin")
            with open(path, "wb") as f:
                f.write(log)
            r = subprocess.run(["tpm2_eventlog", path], capture_output=True, text=True)
            with open(os.path.join(a.log_dir, a.name + ".tpmlog.yaml"), "w") as f:
                f.write(r.stdout)
            if r.returncode != 0:
                faults.append(f"tpm2_eventlog failed ({r.returncode}): {r.stderr.strip()}")
            else:
                tagged = tagged_events(yaml.safe_load(r.stdout) or {})
                print("tpm log check: tagged events:", [(p, d.get("sha256"), e.hex()) for p, d, e in tagged])
                cmdlines = [m.group(1) for m in re.finditer(r"^testkernel: cmdline=(.*)$", text, re.M)]
                options = cmdlines[0] if len(cmdlines) == 1 else ""
                if not a.no_load_options and not options.startswith(a.append):
                    faults.append(f"cmdline={cmdlines}, expected one beginning with {a.append!r}")
                wanted = [] if a.no_load_options else [
                    ("load-options", LOAD_OPTIONS_TAG, LOAD_OPTIONS_TEXT, options.encode("utf-16-le") + b"\0\0")]
                if a.no_load_options:
                    loose = [t for t in tagged if t[2][:4] == LOAD_OPTIONS_TAG.to_bytes(4, "little")]
                    if loose:
                        faults.append(f"{len(loose)} load-options events on a road without load options")
                if a.initrd:
                    with open(a.initrd, "rb") as f:
                        wanted.append(("initrd", INITRD_TAG, INITRD_TEXT, f.read()))
                for what, tag_id, text_bytes, measured in wanted:
                    want = hashlib.sha256(measured).hexdigest()
                    tag = tag_id.to_bytes(4, "little") + len(text_bytes).to_bytes(4, "little") + text_bytes
                    ours = [t for t in tagged if t[0] == 9 and t[2] == tag]
                    if len(ours) != 1:
                        faults.append(f"{len(ours)} {what} events on PCR 9, expected 1")
                    elif ours[0][1].get("sha256") != want:
                        faults.append(f"{what} event digest {ours[0][1].get('sha256')}, expected {want}")
    except RuntimeError as e:
        faults.append(str(e))
    finally:
        if swtpm is not None and swtpm.poll() is None:
            swtpm.kill()
            swtpm.wait()
        shutil.rmtree(work, ignore_errors=True)

    for f in faults:
        print("tpm log check FAILED:", f)
    if not faults:
        print(f"tpm log check passed: {a.name}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
