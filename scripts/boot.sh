#!/usr/bin/env bash
# Builds everything and boots the image with the test kernel inside in QEMU,
# showing the serial console. QEMU ends when the test kernel has reported.
#   bash scripts/boot.sh [bios|direct|efi] [--image FILE] [kernel command line words...]
# bios:   SeaBIOS loads the image through its boot protocol header and starts
#         the 16-bit setup (the default);
# direct: our multiboot test loader enters the 32-bit entry;
# efi:    64-bit OVMF starts the image as a UEFI application (its EFI stub),
#         the command line arriving as the load options.
# --image FILE boots FILE (e.g. build/image/kernel.img, made around your own
# kernel) instead: the command line is the serial console and your words, and
# QEMU runs until the kernel powers off or you stop it (Ctrl-A X).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
road=bios
image=
while [ $# -gt 0 ]; do
  case "$1" in
    bios|direct|efi) road=$1; shift ;;
    --image)
      [ $# -ge 2 ] || { echo "boot: --image needs a file" >&2; exit 2; }
      image=$(realpath -- "$2") || exit 2
      [ -f "$image" ] || { echo "boot: $2 is not a file" >&2; exit 2; }
      shift 2 ;;
    *) break ;;
  esac
done
if [ "$(id -u)" -eq 0 ]; then bash "$top/scripts/install-deps.sh"; fi
if [ -z "$image" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target boot_image direct_loader
  image=$build/image/boot.img
  # The EFI stub builds a page of its own and copies no header into it.
  checks=header,e820,cmdline
  [ "$road" = efi ] && checks=e820,cmdline
  cmdline="earlyprintk=serial,ttyS0,115200 tk.expect=$checks $*"
  own=
else
  if [ "$road" = direct ]; then
    cmake -S "$top" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target direct_loader
  fi
  cmdline="earlyprintk=serial,ttyS0,115200 $*"
  own=1
fi
# Your own kernel may never end QEMU by itself: Ctrl-A X does.
serial=stdio
[ -n "$own" ] && serial=mon:stdio
qemu=(qemu-system-x86_64 -accel tcg -m 512M -display none -serial "$serial" -no-reboot
      -device isa-debug-exit,iobase=0xf4,iosize=0x04)
echo "boot: $image through the $road road"
set +e
if [ "$road" = bios ]; then
  "${qemu[@]}" -kernel "$image" -append "$cmdline"
elif [ "$road" = efi ]; then
  # The firmware writes its variables: a copy of its own for every boot.
  vars=$(mktemp --suffix=.fd)
  trap 'rm -f "$vars"' EXIT
  cp /usr/share/OVMF/OVMF_VARS_4M.fd "$vars"
  "${qemu[@]}" -machine q35 -nic none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
    -drive if=pflash,format=raw,unit=1,file="$vars" \
    -kernel "$image" -append "$cmdline"
else
  "${qemu[@]}" -kernel "$build/tests/boot/direct_loader.elf" -initrd "$image" -append "entry=32 -- $cmdline"
fi
status=$?
set -e
case $status in
  33) echo "boot: the test kernel passed" ;;
  35) echo "boot: the test kernel reported a failure"; exit 1 ;;
  0) echo "boot: QEMU ended"; [ -n "$own" ] || exit 1 ;;
  *) echo "boot: QEMU ended with status $status"; exit 1 ;;
esac
