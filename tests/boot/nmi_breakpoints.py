#!/usr/bin/env python3
"""NMIs delivered at chosen points of the decompression.

QEMU starts paused with its gdb stub; at each named function of the moved
image a breakpoint stops the guest, the monitor raises an NMI, and the guest
runs on (the NMI is taken at once). The image must count every one and
report the count on the serial console.

Usage: nmi_breakpoints.py --name NAME --log-dir DIR --image IMG --elf PM.elf
         --load ADDR --symbol S [--symbol S ...] --line REGEX -- QEMU ARGS"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_qemu import monitor_command, read_log  # noqa: E402


class gdb_stub:
    """The few remote-protocol packets we need, with acknowledgements."""

    def __init__(self, path, timeout):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        for _ in range(100):
            try:
                self.s.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        self.buf = b""

    def _read_packet(self):
        while True:
            m = re.search(rb"\$([^#]*)#..", self.buf)
            if m:
                self.buf = self.buf[m.end():]
                self.s.sendall(b"+")
                return m.group(1).decode()
            chunk = self.s.recv(4096)
            if not chunk:
                raise OSError("gdb stub closed")
            self.buf += chunk

    def ask(self, text):
        data = text.encode()
        self.s.sendall(b"$" + data + b"#%02x" % (sum(data) % 256))
        return self._read_packet()

    def wait_stop(self):
        return self._read_packet()


def symbol_offsets(elf):
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    return {p[2]: int(p[0], 16) for p in (l.split() for l in out.splitlines()) if len(p) == 3}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--load", type=lambda s: int(s, 0), required=True)
    ap.add_argument("--symbol", action="append", required=True)
    ap.add_argument("--line", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("qemu_args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    qemu_args = a.qemu_args[1:] if a.qemu_args[:1] == ["--"] else a.qemu_args

    # Where the moved image runs: its run base plus working_size minus its size in memory.
    img = open(a.image, "rb").read()
    working_size = struct.unpack_from("<I", img, 0x260)[0]
    syms = symbol_offsets(a.elf)
    run_base = max((a.load + 0x1fffff) & ~0x1fffff, 0x1000000)
    copy_base = run_base + working_size - syms["__image_end"]
    stops = [copy_base + syms[s] for s in a.symbol]

    os.makedirs(a.log_dir, exist_ok=True)
    log = os.path.join(a.log_dir, a.name + ".serial.log")
    if os.path.exists(log):
        os.unlink(log)
    tmp = tempfile.mkdtemp(prefix="boot-nmi-")
    mon, gdb = os.path.join(tmp, "monitor"), os.path.join(tmp, "gdb")
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-no-reboot", "-S",
           "-serial", "file:" + log, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-monitor", f"unix:{mon},server=on,wait=off", "-gdb", f"unix:{gdb},server=on,wait=off"] + qemu_args
    print("boot test:", " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    faults, status = [], None
    try:
        g = gdb_stub(gdb, a.timeout)
        g.ask("?")
        for sym, at in zip(a.symbol, stops):
            if g.ask(f"Z0,{at:x},1") != "OK":
                faults.append(f"cannot set a breakpoint at {sym}")
                break
            g.s.sendall(b"$c#63")
            reply = g.wait_stop()
            g.ask(f"z0,{at:x},1")
            if not reply.startswith(("T05", "S05")):
                faults.append(f"the guest did not stop at {sym} ({reply})")
                break
            print(f"boot test: stopped at {sym} ({at:#x}); raising an NMI", flush=True)
            monitor_command(mon, "nmi")
        g.s.sendall(b"$c#63")
        status = proc.wait(timeout=a.timeout)
        if status != 33:
            faults.append(f"QEMU ended with status {status}, expected 33 (the test kernel passed)")
    except (OSError, subprocess.TimeoutExpired) as e:
        faults.append(f"the run did not finish: {e}")
    finally:
        if proc.poll() is None:
            proc.kill()
        qemu_out = proc.communicate()[0].decode(errors="replace")
        shutil.rmtree(tmp, ignore_errors=True)
    lines = read_log(log).splitlines()
    for pattern in a.line:
        if not any(re.search(pattern, l) for l in lines):
            faults.append(f"no line matches {pattern!r}")
    print("----- serial log -----")
    print("\n".join(lines))
    print("----- end of serial log -----")
    if qemu_out.strip():
        print("QEMU said:", qemu_out.strip())
    for f in faults:
        print("boot test FAILED:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
