#!/usr/bin/env bash
# Builds the boot image twice in fresh build folders with one fixed
# SOURCE_DATE_EPOCH and compares the two files byte for byte.
set -eu
src=$1 work=$2 zstd=$3
export SOURCE_DATE_EPOCH=1700000000
rm -rf "$work"
for n in 1 2; do
  cmake -S "$src" -B "$work/$n" -G Ninja -DZSTD_SOURCE_DIR="$zstd" -DBOOT_HOST_SANITIZERS=OFF >/dev/null
  cmake --build "$work/$n" --target boot_image >/dev/null
done
if cmp "$work/1/image/boot.img" "$work/2/image/boot.img"; then
  echo "ok: two builds gave the same $(stat -c %s "$work/1/image/boot.img")-byte image"
  rm -rf "$work"
else
  echo "the two builds differ"
  exit 1
fi
