#!/usr/bin/env bash
# Builds everything and boots the image in QEMU, showing its serial console.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
if [ "$(id -u)" -eq 0 ]; then bash "$top/scripts/install-deps.sh"; fi
cmake -S "$top" -B "$build" -G Ninja
cmake --build "$build"
image=$build/image/boot.img
if [ ! -f "$image" ]; then
  echo "boot: the build has no boot image yet ($image is missing):"
  echo "boot: the image builder, the test kernel and the protected-mode entries are still to come."
  exit 1
fi
if [ ! -f "$build/tests/boot/direct_loader.elf" ]; then
  exec qemu-system-x86_64 -machine q35 -m 1G -nographic -no-reboot \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$image" -append "console=ttyS0"
fi
exec qemu-system-x86_64 -machine q35 -m 1G -nographic -no-reboot \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$build/tests/boot/direct_loader.elf" -initrd "$image"
