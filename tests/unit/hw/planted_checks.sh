#!/usr/bin/env bash
# Builds each planted violation and expects the object checker to refuse it
# with the right complaint; the real image objects must pass.
set -u
build=$1 src=$2
check=$src/tools/check_image_objects.sh
fail=0
expect() {  # target, mode flag, message fragment
  local target=$1 flag=$2 want=$3
  cmake --build "$build" --target "$target" >/dev/null || { echo "FAIL: could not build $target"; fail=1; return; }
  local objs
  objs=$(find "$build" -path "*CMakeFiles/$target.dir/*" -name '*.o')
  local out
  if out=$(bash "$check" $flag $objs 2>&1); then
    echo "FAIL: $target passed the checks"; fail=1
  elif ! grep -q -- "$want" <<<"$out"; then
    echo "FAIL: $target refused for another reason: $out"; fail=1
  else
    echo "ok: $target refused ($want)"
  fi
}
expect planted_sse "" "SSE/AVX/MMX registers"
expect planted_absolute_pointer "" "load-time fix-up"
expect planted_got "" "needs a GOT"
expect planted_constructor "" "constructor/destructor sections"
expect planted_undefined "" "undefined symbol in the relocatable link: planted_missing"
expect planted_div64 --setup16 "64-bit division helpers"
[ -f "$build/image_objects.checked" ] || { echo "FAIL: the image objects were not checked by the build"; fail=1; }
exit $fail
