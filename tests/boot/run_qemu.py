#!/usr/bin/env python3
"""Runs one boot test in QEMU (TCG) and judges it.

QEMU gets -accel tcg -display none -no-reboot, COM1 into a log file, the
isa-debug-exit device at port 0xf4 and a monitor socket, then the test's own
arguments. The guest's verdict comes from the exit status:
  33 (0x10 written)  the test kernel says PASS
  35 (0x11 written)  the test kernel says FAIL
  37 (0x12 written)  the direct-entry loader gave up
  0                  the guest reset or shut down (a triple fault, with -no-reboot)
--expect pass|fail needs that status, and the report's last "testkernel:" line
to agree with it; --expect reset needs status 0 (a boot handed back to the
firmware, which reset once it had nothing left to start). --expect halt needs the guest still running with the
processor halted: after --halt-wait seconds the monitor's "info registers" is
read twice, half a second apart, and both must show HLT=1 at the same
instruction address; with --halt-symbol ELF:SYMBOL (plus --halt-base) that
address must be the symbol's (RIP may point behind the 1-byte HLT). With
--halt-after REGEX the halt is looked for only once a serial line matches
REGEX (firmware idles in HLT too, before the guest gets that far).
--expect refused is for firmware that must not start the guest: the run ends
once every --line has matched (or at the time-out, a fault) and fails when
QEMU ended by itself or any "testkernel:" line appeared.
--line REGEX must match a line of the serial log, --forbid REGEX none.
--keys "REGEX=>KEY,KEY" (in order, repeatable) types keys through the monitor's
sendkey once the serial log, from where the previous one matched, matches REGEX.
The serial log is printed whatever the outcome, with the firmware's terminal
escape sequences taken out.

UEFI guests: --ovmf CODE,VARS gives the firmware as a pflash pair, the VARS
file copied for this run (the firmware writes to it). --fat PATH=FILE puts
FILE at PATH (e.g. /EFI/BOOT/BOOTX64.EFI) on a FAT drive made for this run,
--fat-text PATH=LINE a line of a text file (e.g. a startup.nsh; given again,
the next line); the drive is attached as a virtio disk.
--screendump-after REGEX takes a picture of the screen (the monitor's
screendump, PPM) once a serial line matches REGEX, then types Return;
--pixel X,Y=RRGGBB (repeatable) needs that colour at that point of it.
--initrd-facts FILE,FILE.. needs the test kernel's initrd_size= and
initrd_crc32= facts to equal the size and zlib CRC-32 of those files laid end
to end; --initrd-facts none needs initrd_size=0x0.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

STATUS = {33: "the test kernel says PASS", 35: "the test kernel says FAIL",
          37: "the direct-entry loader gave up", 0: "the guest reset or shut down"}


def monitor_command(path, command, timeout=5.0):
    """One command on the QEMU monitor socket; returns its output."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
        buf = b""
        while not buf.endswith(b"(qemu) "):
            chunk = s.recv(4096)
            if not chunk:
                break
            buf += chunk
        s.sendall(command.encode() + b"\n")
        buf = b""
        while not buf.endswith(b"(qemu) "):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        return buf.decode(errors="replace")
    finally:
        s.close()


def cpu_state(path):
    """(halted, instruction address) from "info registers", or None."""
    try:
        out = monitor_command(path, "info registers")
    except OSError:
        return None
    ip = re.search(r"\b[RE]IP=([0-9a-fA-F]+)", out)
    hlt = re.search(r"\bHLT=([01])", out)
    if not ip or not hlt:
        return None
    return hlt.group(1) == "1", int(ip.group(1), 16)


def symbol_address(where, base):
    elf, _, name = where.partition(":")
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return (int(parts[0], 16) + base) % (1 << 64)
    raise SystemExit(f"boot test: no symbol {name} in {elf}")


ESCAPE = re.compile(r"\x1b(\[[0-9;=?]*[ -/]*[@-~]|[@-Z\\-_])")


def read_log(path):
    try:
        with open(path, "rb") as f:
            return ESCAPE.sub("", f.read().decode(errors="replace")).replace("\r", "")
    except FileNotFoundError:
        return ""


def type_keys(scripts, log, sock, proc, deadline):
    """Each "REGEX=>KEY,KEY": wait for REGEX in the log after the last match, then sendkey."""
    seen = 0
    for script in scripts:
        pattern, keys = script.split("=>", 1)
        while True:
            if proc.poll() is not None or time.monotonic() > deadline:
                return
            m = re.search(pattern, read_log(log)[seen:])
            if m:
                seen += m.end()
                break
            time.sleep(0.05)
        for k in keys.split(","):
            monitor_command(sock, "sendkey " + k)
            time.sleep(0.05)


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM with 8-bit channels."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"not an 8-bit P6 picture: {fields!r}")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("picture shorter than its size")
    return width, height, pixels


def take_screendump(pattern, path, log, sock, proc, deadline):
    """Waits for pattern in the log, dumps the screen to path; a fault text or None."""
    while not re.search(pattern, read_log(log), re.M):
        if proc.poll() is not None or time.monotonic() > deadline:
            return f"no line matched {pattern!r} for the screendump"
        time.sleep(0.05)
    monitor_command(sock, "screendump " + path)
    monitor_command(sock, "sendkey ret")
    return None if os.path.exists(path) else "screendump wrote no picture"


def pixel_faults(path, checks):
    try:
        width, height, pixels = read_ppm(path)
    except (OSError, ValueError) as e:
        return [f"screendump unreadable: {e}"]
    faults = []
    for check in checks:
        where, _, colour = check.partition("=")
        x, y = (int(v) for v in where.split(","))
        if not (x < width and y < height):
            faults.append(f"pixel {x},{y} outside the {width}x{height} screen")
            continue
        got = pixels[(y * width + x) * 3:(y * width + x) * 3 + 3].hex()
        if got != colour.lower():
            faults.append(f"pixel {x},{y} is {got}, expected {colour.lower()}")
    return faults


def firmware_args(spec, work):
    """The pflash pair of --ovmf CODE,VARS, with a private copy of VARS."""
    code, _, vars_file = spec.partition(",")
    if not vars_file:
        raise SystemExit(f"boot test: --ovmf wants CODE,VARS, not {spec!r}")
    copy = os.path.join(work, "vars.fd")
    shutil.copyfile(vars_file, copy)
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={copy}"]


def fat_drive_args(files, texts, work):
    """A FAT drive made with mtools holding the --fat and --fat-text files."""
    image = os.path.join(work, "esp.img")
    with open(image, "wb") as f:
        f.truncate(48 << 20)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")

    def mtools(*args):
        subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL)

    mtools("mformat", "-i", image, "-F", "-v", "ESP", "::")
    made = set()
    entries = [(p, src) for p, src in (x.split("=", 1) for x in files)]
    lines = {}
    for item in texts:
        path, line = item.split("=", 1)
        lines.setdefault(path, []).append(line)
    for i, (path, text) in enumerate(lines.items()):
        src = os.path.join(work, f"text{i}")
        with open(src, "w", newline="\r\n") as f:
            f.write("".join(line + "\n" for line in text))
        entries.append((path, src))
    for path, src in entries:
        parts = [p for p in path.split("/") if p]
        for depth in range(1, len(parts)):
            d = "::/" + "/".join(parts[:depth])
            if d not in made:
                mtools("mmd", "-i", image, d)
                made.add(d)
        mtools("mcopy", "-i", image, src, "::/" + "/".join(parts))
    return ["-drive", f"if=none,id=fat,format=raw,file={image}", "-device", "virtio-blk-pci,drive=fat"]


def initrd_faults(files, lines):
    """The initial RAM disk the test kernel saw against the files given."""
    data = b""
    if files != "none":
        for f in files.split(","):
            with open(f, "rb") as h:
                data += h.read()
    want = [f"testkernel: initrd_size={len(data):#x}"]
    if data:
        want.append(f"testkernel: initrd_crc32={zlib.crc32(data):#x}")
    faults = []
    for w in want:
        key = w.split("=")[0] + "="
        seen = [l for l in lines if l.startswith(key)]
        if w not in seen:
            faults.append(f"expected {w!r}, the log has {seen!r}")
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--name", required=True)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--expect", choices=["pass", "fail", "halt", "reset", "refused"], default="pass")
    ap.add_argument("--line", action="append", default=[])
    ap.add_argument("--forbid", action="append", default=[])
    ap.add_argument("--halt-wait", type=float, default=5)
    ap.add_argument("--halt-symbol")
    ap.add_argument("--halt-base", type=lambda s: int(s, 0), default=0)
    ap.add_argument("--ovmf", metavar="CODE,VARS")
    ap.add_argument("--halt-after", metavar="REGEX")
    ap.add_argument("--fat", action="append", default=[], metavar="PATH=FILE")
    ap.add_argument("--fat-text", action="append", default=[], metavar="PATH=LINE")
    ap.add_argument("--keys", action="append", default=[], metavar="REGEX=>KEY,KEY")
    ap.add_argument("--initrd-facts", metavar="FILE,FILE|none")
    ap.add_argument("--screendump-after", metavar="REGEX")
    ap.add_argument("--pixel", action="append", default=[], metavar="X,Y=RRGGBB")
    ap.add_argument("qemu_args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    qemu_args = a.qemu_args[1:] if a.qemu_args[:1] == ["--"] else a.qemu_args

    os.makedirs(a.log_dir, exist_ok=True)
    log = os.path.join(a.log_dir, a.name + ".serial.log")
    if os.path.exists(log):
        os.unlink(log)
    sock_dir = tempfile.mkdtemp(prefix="boot-test-")
    sock = os.path.join(sock_dir, "monitor")
    if a.ovmf:
        qemu_args = firmware_args(a.ovmf, sock_dir) + qemu_args
    if a.fat or a.fat_text:
        qemu_args = qemu_args + fat_drive_args(a.fat, a.fat_text, sock_dir)
    cmd = [a.qemu, "-accel", "tcg", "-display", "none", "-no-reboot",
           "-serial", "file:" + log, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-monitor", f"unix:{sock},server=on,wait=off"] + qemu_args
    print("boot test:", " ".join(cmd), flush=True)

    faults = []
    halt_at = symbol_address(a.halt_symbol, a.halt_base) if a.halt_symbol else None
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    status = None
    try:
        if a.expect == "halt":
            halted = None
            while time.monotonic() - start < a.timeout:
                time.sleep(0.25)
                if proc.poll() is not None:
                    status = proc.returncode
                    break
                if time.monotonic() - start < a.halt_wait:
                    continue
                if a.halt_after and not re.search(a.halt_after, read_log(log), re.M):
                    continue
                first = cpu_state(sock)
                time.sleep(0.5)
                second = cpu_state(sock)
                if first and second and first[0] and second[0] and first[1] == second[1]:
                    halted = second[1]
                    break
            if status is not None:
                faults.append(f"QEMU ended with status {status} ({STATUS.get(status, 'QEMU failed')}), "
                              "but the guest should have halted")
            elif halted is None:
                faults.append(f"the processor did not stay halted within {a.timeout:.0f} s")
            else:
                print(f"boot test: halted at {halted:#x}")
                if halt_at is not None and halted not in (halt_at, halt_at + 1):
                    faults.append(f"halted at {halted:#x}, not at {a.halt_symbol} = {halt_at:#x}")
        elif a.expect == "refused":
            while time.monotonic() - start < a.timeout and proc.poll() is None:
                lines = read_log(log).splitlines()
                if all(any(re.search(p, l) for l in lines) for p in a.line):
                    break
                time.sleep(0.25)
            if proc.poll() is not None:
                status = proc.returncode
                faults.append(f"QEMU ended with status {status} ({STATUS.get(status, 'QEMU failed')}), "
                              "but the firmware should have refused the guest")
        else:
            try:
                if a.screendump_after:
                    dump = os.path.abspath(os.path.join(a.log_dir, a.name + ".ppm"))
                    if os.path.exists(dump):
                        os.unlink(dump)
                    fault = take_screendump(a.screendump_after, dump, log, sock, proc, start + a.timeout)
                    faults += [fault] if fault else pixel_faults(dump, a.pixel)
                type_keys(a.keys, log, sock, proc, start + a.timeout)
                status = proc.wait(timeout=max(0.1, start + a.timeout - time.monotonic()))
            except subprocess.TimeoutExpired:
                state = cpu_state(sock)
                where = f" (HLT={int(state[0])}, at {state[1]:#x})" if state else ""
                faults.append(f"no verdict within {a.timeout:.0f} s{where}")
            if status is not None:
                want = {"pass": 33, "fail": 35, "reset": 0}[a.expect]
                if status != want:
                    faults.append(f"QEMU ended with status {status} ({STATUS.get(status, 'QEMU failed')}), "
                                  f"expected {want} ({STATUS[want]})")
    finally:
        if proc.poll() is None:
            proc.kill()
        qemu_out = proc.communicate()[0].decode(errors="replace")
        shutil.rmtree(sock_dir, ignore_errors=True)

    text = read_log(log)
    lines = text.splitlines()
    if a.expect in ("pass", "fail") and status in (33, 35):
        verdicts = [l for l in lines if re.fullmatch(r"testkernel: (PASS|FAIL)", l)]
        said = verdicts[-1] if verdicts else None
        if said != ("testkernel: PASS" if status == 33 else "testkernel: FAIL"):
            faults.append(f"exit status {status} but the report ends with {said!r}")
    for pattern in a.line:
        if not any(re.search(pattern, l) for l in lines):
            faults.append(f"no line matches {pattern!r}")
    if a.initrd_facts:
        faults += initrd_faults(a.initrd_facts, lines)
    if a.expect == "refused":
        started = [l for l in lines if l.startswith("testkernel:")]
        if started:
            faults.append(f"the guest ran: {started[0]!r}")
    for pattern in a.forbid:
        hits = [l for l in lines if re.search(pattern, l)]
        if hits:
            faults.append(f"line matches forbidden {pattern!r}: {hits[0]!r}")

    print(f"----- serial log ({log}) -----")
    print(text, end="" if text.endswith("\n") or not text else "\n")
    print("----- end of serial log -----")
    if qemu_out.strip():
        print("QEMU said:", qemu_out.strip())
    for f in faults:
        print("boot test FAILED:", f)
    if not faults:
        print(f"boot test passed: {a.name} ({a.expect})")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
