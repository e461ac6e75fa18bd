#!/usr/bin/env python3
"""Boots test images of the 16-bit setup under QEMU with SeaBIOS (-kernel) and
checks what the page-dump payload reports at entry32_address.

  run_pagedump.py --dir IMAGES --syms setup16.syms --setup setup16.bin SCENARIO
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

PASS_EXIT = 33  # isa-debug-exit with 0x10
TIMEOUT = 90

# Page ranges the setup writes; every other byte of the page must stay 0.
SETUP_WRITES = [
    (0x000, 0x040),  # screen_block
    (0x060, 0x070),  # cpu_speed_bios_info
    (0x1e0, 0x1e4),  # e801_mem_kib
    (0x1e8, 0x1ec),  # counts and kbd_shift_state
    (0x1f1, 0x26c),  # header copy
    (0x290, 0x2d0),  # disk_signature_list
    (0x2d0, 0xcd0),  # e820_ranges
    (0xd00, 0xeec),  # disk_info_list
]
# Header fields a loader writes.
LOADER_WRITES = [(0x1fa, 2), (0x210, 2), (0x218, 8), (0x224, 2), (0x228, 8), (0x250, 8)]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def symbols(path):
    out = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 3:
            out[parts[2]] = int(parts[0], 16)
    return out


def monitor(sock, command):
    """Sends one HMP command (None: just the greeting) and waits for the prompt."""
    if command is not None:
        sock.sendall(command + b"\n")
    seen = b""
    sock.settimeout(20)
    while not seen.endswith(b"(qemu) "):
        chunk = sock.recv(4096)
        if not chunk:
            break
        seen += chunk
    return seen


def qemu(image, append="", extra=(), screen=None, timeout=TIMEOUT, bios_log=None):
    """Runs QEMU until the payload exits it or the time runs out; with a
    screen text, until that text shows on the VGA text screen. Returns
    (exit code or None, serial text, screen text or None)."""
    with tempfile.TemporaryDirectory() as tmp:
        serial = os.path.join(tmp, "serial.txt")
        mon = os.path.join(tmp, "mon.sock")
        cmd = ["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-display", "none",
               "-no-reboot", "-serial", "file:" + serial,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
               "-monitor", "unix:%s,server,nowait" % mon,
               "-kernel", image, "-append", append] + list(extra)
        if bios_log is not None:
            # SeaBIOS's own report (its E820 map among it) on its debug port.
            cmd += ["-debugcon", "file:" + os.path.join(tmp, "bios.txt"), "-global", "isa-debugcon.iobase=0x402"]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        code = None
        text_screen = None
        try:
            if screen is not None:
                # A setup that halts never exits: read the screen until the
                # text appears or the time runs out.
                dump = os.path.join(tmp, "screen.bin")
                deadline = time.time() + timeout
                while not os.path.exists(mon) and time.time() < deadline:
                    time.sleep(0.1)
                s = socket.socket(socket.AF_UNIX)
                s.connect(mon)
                monitor(s, None)
                while True:
                    monitor(s, b"pmemsave 0xb8000 4000 \"%s\"" % dump.encode())
                    raw = open(dump, "rb").read()
                    text_screen = bytes(raw[0::2]).decode("latin-1")
                    if screen in text_screen or time.time() > deadline:
                        break
                    time.sleep(0.5)
                s.sendall(b"quit\n")
                p.wait(timeout=timeout)
                s.close()
            else:
                code = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        out = p.stdout.read().decode(errors="replace")
        log = open(serial, errors="replace").read() if os.path.exists(serial) else ""
        if bios_log is not None and os.path.exists(os.path.join(tmp, "bios.txt")):
            bios_log.append(open(os.path.join(tmp, "bios.txt"), errors="replace").read())
        if out.strip():
            log += "\n[qemu] " + out
        return code, log, text_screen


def parse(log):
    facts, blobs = {}, {}
    for line in log.splitlines():
        if not line.startswith("pagedump: "):
            continue
        words = line.split()[1:]
        if words[0] in ("gdt", "page", "header"):
            blobs.setdefault(words[0], bytearray()).extend(bytes.fromhex(words[2]))
        else:
            for w in words[1:]:
                k, v = w.split("=")
                facts[k] = int(v, 16)
    check("pagedump: end" in log, "the payload did not finish its report")
    return facts, blobs


def handoff(args, image, append="", extra=(), segment=0x10000, bios_log=None, setup_writes=()):
    code, log, _ = qemu(image, append, extra, bios_log=bios_log)
    try:
        check(code == PASS_EXIT, "QEMU ended with %r, not through the payload" % code)
        facts, blobs = parse(log)
        state_checks(args, facts, blobs, segment, setup_writes)
    except Failure:
        sys.stderr.write(log)
        raise
    return facts, blobs, log


def state_checks(args, f, b, segment, setup_writes=()):
    """The hand-off state; setup_writes lists header fields (page offset,
    width) that the setup itself changes in its copy."""
    syms = symbols(args.syms)
    for seg in ("ds", "es", "fs", "gs", "ss"):
        check(f[seg] == 0x18, "%s = %#x, want 0x18" % (seg, f[seg]))
    check(f["cs"] == 0x10, "cs = %#x" % f["cs"])
    check(f["tr"] == 0x20, "tr = %#x" % f["tr"])
    check(f["gdt_limit"] == 0x27 and f["gdt_base"] == segment + syms["setup16_gdt"],
          "gdtr %#x:%#x" % (f["gdt_limit"], f["gdt_base"]))
    check(f["idt_limit"] == 0 and f["idt_base"] == 0, "idtr %#x:%#x" % (f["idt_limit"], f["idt_base"]))
    check(not f["eflags"] & 0x200, "interrupts are on (eflags %#x)" % f["eflags"])
    check(f["cr0"] & 1 and not f["cr0"] & 0x80000000, "cr0 %#x" % f["cr0"])
    check(f["eax"] == 0x100000, "eax = %#x, want entry32_address" % f["eax"])
    for r in ("ebx", "ecx", "edx", "ebp", "edi"):
        check(f[r] == 0, "%s = %#x, want 0" % (r, f[r]))
    check(f["esi"] == segment + syms["setup16_param_page"], "esi = %#x" % f["esi"])
    check(segment + 0x5a00 < f["esp"] <= segment + 0x10000, "esp = %#x" % f["esp"])
    check(f["pic1_mask"] == 0xfb and f["pic2_mask"] == 0xff,
          "PIC masks %#x/%#x" % (f["pic1_mask"], f["pic2_mask"]))
    check(f["a20"] == 1, "A20 closed at entry32_address")
    gdt = struct.unpack("<5Q", bytes(b["gdt"]))
    check(gdt[2:] == (0x00CF9B000000FFFF, 0x00CF93000000FFFF, 0x00008B0010000067),
          "GDT %s" % [hex(x) for x in gdt])

    page, seg_header = b["page"], b["header"]
    check(len(page) == 4096 and len(seg_header) == 0x7b, "dump sizes")
    copy = bytearray(page[0x1f1:0x26c])
    for off, n in setup_writes:
        copy[off - 0x1f1:off - 0x1f1 + n] = seg_header[off - 0x1f1:off - 0x1f1 + n]
    check(copy == seg_header, "the page's header copy differs from the loaded header")
    check(page[0x1ef] == 0, "stale_header_marker is set")
    written = bytearray(4096)
    for lo, hi in SETUP_WRITES:
        written[lo:hi] = b"\x01" * (hi - lo)
    stray = [i for i in range(4096) if page[i] and not written[i]]
    check(not stray, "page bytes no step writes are set: %s" % [hex(i) for i in stray[:8]])

    # The loaded header is the image's, apart from what the loader writes.
    image_header = bytearray(open(args.setup, "rb").read()[0x1f1:0x26c])
    for off, n in LOADER_WRITES + [(0x1f4, 4), (0x208, 4), (0x206, 2)]:
        image_header[off - 0x1f1:off - 0x1f1 + n] = seg_header[off - 0x1f1:off - 0x1f1 + n]
    check(image_header == seg_header, "the loaded header differs from the image's beyond the loader's fields")


def u16(b, off):
    return struct.unpack_from("<H", b, off)[0]


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def scenario_plain(args):
    f, b, _ = handoff(args, os.path.join(args.dir, "pagedump.img"), "console=ttyS0 test")
    page = b["page"]
    # QEMU's -kernel loader: id 0xB0, heap limit valid, heap end 0xFE00, line at 0x20000.
    check(page[0x210] == 0xb0, "loader_id %#x" % page[0x210])
    check(page[0x211] == 0x81, "load_flag_bits %#x" % page[0x211])
    check(u16(page, 0x224) == 0xfe00, "setup_heap_limit %#x" % u16(page, 0x224))
    check(u32(page, 0x228) == 0x20000, "cmdline_address_low %#x" % u32(page, 0x228))
    check(f["hook_marker"] != 0x4b4f4f48, "a hook ran without being named")


HOOK_CLOSED_A20 = 0x4b4f4f48  # "HOOK"
HOOK_RAN = 0x6b6f6f68         # "hook": the machine had no gate to close


def scenario_hook(args):
    f, _, _ = handoff(args, os.path.join(args.dir, "pagedump_hook.img"))
    check(f["hook_marker"] == HOOK_CLOSED_A20,
          "the loader's hook did not run or did not close A20 (marker %#x)" % f["hook_marker"])


def scenario_hook_no_kbc(args):
    # Without the 8042 QEMU has no port 0x92 either: nothing can close the gate,
    # and the setup's controller wait meets a port that reads all ones.
    f, _, _ = handoff(args, os.path.join(args.dir, "pagedump_hook.img"), "", ["-M", "pc,i8042=off"])
    check(f["hook_marker"] in (HOOK_RAN, HOOK_CLOSED_A20), "the loader's hook did not run (marker %#x)" % f["hook_marker"])


def scenario_no_signature(args):
    _, log, screen = qemu(os.path.join(args.dir, "pagedump_nosig.img"), "earlyprintk=serial",
                          screen="No setup signature found...")
    check(screen is not None and "No setup signature found..." in screen,
          "the screen does not show the missing signature: %r" % (screen or "")[:240])
    check("pagedump" not in log, "the setup went on without its signature")
    check(log.strip() == "", "serial output on the missing-signature path: %r" % log[:200])


def seabios_e820(text):
    """The last E820 map SeaBIOS reports: [(base, length, type)]."""
    maps = text.split("e820 map has ")
    check(len(maps) > 1, "SeaBIOS reported no E820 map")
    out = []
    for line in maps[-1].splitlines()[1:]:
        parts = line.split()
        if len(parts) < 6 or not parts[0].rstrip(":").isdigit():
            break
        lo, hi, kind = int(parts[1], 16), int(parts[3], 16), int(parts[5])
        out.append((lo, hi - lo, kind))
    return out


def memory_rows(args, extra, ram_mib):
    bios = []
    _, b, _ = handoff(args, os.path.join(args.dir, "pagedump.img"), "", extra, bios_log=bios)
    page = b["page"]
    want = seabios_e820(bios[0])
    got = [struct.unpack_from("<QQI", page, 0x2d0 + 20 * i) for i in range(page[0x1e8])]
    check(got == want, "e820_ranges %s, SeaBIOS reports %s" % (got, want))
    # E801 and 88h as SeaBIOS derives them: from the end of the RAM range at 1 MiB.
    end = next(base + size for base, size, kind in want if base == 0x100000 and kind == 1)
    e801 = 0x3c00 + ((end - 0x1000000) >> 16) * 64 if end > 0x1000000 else (end - 0x100000) >> 10
    check(u32(page, 0x1e0) == e801, "e801_mem_kib %#x, want %#x" % (u32(page, 0x1e0), e801))
    mem88 = min(end - 0x100000, 63 << 20) >> 10
    check(u16(page, 0x02) == mem88, "int15_88_mem_kib %#x, want %#x" % (u16(page, 0x02), mem88))
    usable = sum(size for base, size, kind in got if kind == 1)
    check((ram_mib << 20) - (2 << 20) <= usable <= ram_mib << 20, "usable RAM %#x for -m %d MiB" % (usable, ram_mib))


def scenario_mem_2048(args):
    memory_rows(args, ["-m", "2048"], 2048)


def scenario_mem_5g(args):
    memory_rows(args, ["-m", "5G"], 5 << 10)


def scenario_isapc(args):
    memory_rows(args, ["-M", "isapc", "-cpu", "qemu64", "-m", "256"], 256)


def serial_console_row(args, append):
    _, _, log = handoff(args, os.path.join(args.dir, "pagedump.img"), append)
    check("early console in setup code\n" in log, "no setup output on the serial console")
    check(log.index("early console in setup code") < log.index("pagedump: regs"), "output order")


def scenario_earlyprintk(args):
    serial_console_row(args, "earlyprintk=serial,ttyS0,115200 debug")


def scenario_console(args):
    serial_console_row(args, "console=uart8250,io,0x3f8,115200 debug")


def scenario_centaur_cx8(args):
    # A Centaur processor above model 5 whose CX8 is hidden: the setup turns it
    # on through MSR 0x1107 and boots.
    handoff(args, os.path.join(args.dir, "pagedump.img"), "", ["-cpu", "qemu64,vendor=CentaurHauls,-cx8"])


def scenario_old_loader(args):
    # Protocol 2.00: QEMU loads the setup at 0x90000 without the heap bit and
    # passes the command line through the legacy block (offset 0x9fe0 >= 0x8000: segment 0x9000).
    _, b, log = handoff(args, os.path.join(args.dir, "pagedump_old.img"), "earlyprintk=serial",
                        segment=0x90000, setup_writes=[(0x228, 4)])
    check("WARNING: Ancient bootloader, some functionality may be limited!\n" in log, "no ancient-loader warning")
    page = b["page"]
    check(u32(page, 0x228) == 0x90000 + 0x9fe0, "cmdline_address_low %#x" % u32(page, 0x228))
    check(not page[0x211] & 0x80, "load_flag_bits %#x" % page[0x211])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--syms", required=True)
    ap.add_argument("--setup", required=True)
    ap.add_argument("scenario")
    args = ap.parse_args()
    fn = globals().get("scenario_" + args.scenario)
    if not fn:
        sys.exit("unknown scenario " + args.scenario)
    try:
        fn(args)
    except Failure as e:
        print("FAIL %s: %s" % (args.scenario, e))
        sys.exit(1)
    print("ok %s" % args.scenario)


if __name__ == "__main__":
    main()
