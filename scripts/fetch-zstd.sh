#!/usr/bin/env bash
# Fetches the zstd 1.5.4 source from Debian's source package into the build
# folder, with a private apt configuration: the system's apt state is untouched.
# Usage: fetch-zstd.sh OUTDIR   -> OUTDIR/zstd-src holds the source tree.
set -euo pipefail
out=${1:?usage: fetch-zstd.sh OUTDIR}
version=1.5.4+dfsg2-5
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ -f "$out/zstd-src/lib/zstd.h" ]; then exit 0; fi
apt_dir="$out/apt"
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/etc"
cat > "$apt_dir/etc/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
SRC
touch "$apt_dir/state/status"
opts=(-o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
      -o "Dir::Etc::SourceParts=$apt_dir/etc/none"
      -o "Dir::State=$apt_dir/state"
      -o "Dir::State::status=$apt_dir/state/status"
      -o "Dir::Cache=$apt_dir/cache"
      -o "Debug::NoLocking=1"
      -o "APT::Sandbox::User=root")
apt-get "${opts[@]}" -qq update
work="$out/fetch"
rm -rf "$work"; mkdir -p "$work"
(cd "$work" && apt-get "${opts[@]}" -qq --download-only source "libzstd=$version" 2>/dev/null)
dsc=$(ls "$work"/libzstd_*.dsc)
(cd "$work" && dpkg-source --no-check -x "$(basename "$dsc")" src >/dev/null)
rm -rf "$out/zstd-src"
mv "$work/src" "$out/zstd-src"
rm -rf "$work"
test -f "$out/zstd-src/lib/zstd.h"
grep -q 'ZSTD_VERSION_RELEASE  *4' "$out/zstd-src/lib/zstd.h"
echo "zstd source ready in $out/zstd-src"
