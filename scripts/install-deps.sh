#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Run as root.
# Only missing packages are installed; the package lists are refreshed first.
set -euo pipefail
packages=(
  build-essential g++ g++-multilib cmake ninja-build binutils dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zstd libzstd-dev
  clang lld libclang-rt-14-dev libunicorn-dev libzydis-dev
  qemu-system-x86 ovmf ovmf-ia32 seabios mtools dosfstools sbsigntool
  swtpm swtpm-tools tpm2-tools
  python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run this script as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: installed ${missing[*]}"
