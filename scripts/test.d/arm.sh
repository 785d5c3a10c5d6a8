#!/usr/bin/env bash
# The ARM builds: the unit tests cross-built for arm64 and 32-bit ARM (armhf)
# and run under qemu-user, then the release script end to end (three builds,
# signed with the test key, checked by tests/release/test_release.py).
#
# Tests that need what user emulation cannot give skip themselves when
# VORN_EMULATOR is set (GTEST_SKIP with the reason); every skip is listed
# with its reason at the end of each run.
#
# Environment: VORN_ARM_ARCHES (default "arm64 armhf": the 32-bit build is
# where large files, 64-bit inode numbers and times past 2038 can break, and
# most boards are 32-bit) picks the unit-test builds; VORN_ARM_RELEASE=0
# leaves out the release run.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=$(nproc)
status=0
bash scripts/install-cross || exit 1

# Tests left out under emulation, each with its reason (a pattern per entry).
declare -A left_out=(
  ['^e2e\.']="end-to-end tests run the native build in mount namespaces"
  ['DeathTest\.']="death tests re-execute the test program, and qemu-user cannot exec an ARM program without binfmt_misc (Exec format error)"
)
exclude=$(IFS='|'; echo "${!left_out[*]}")


# Prints "name: reason" for every skipped test of a ctest JUnit report.
skips() {
  /usr/bin/python3 - "$1" <<'PY'
import re, sys, xml.etree.ElementTree as ET
n = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("status") != "notrun" and case.find("skipped") is None:
        continue
    out = case.findtext("system-out") or ""
    m = re.search(r"^[^\n]*Skipped\n?([^\n]*)", out, re.M)
    reason = (m.group(1).strip() if m else "") or "no reason printed"
    print(f"  skipped {case.get('name')}: {reason}")
    n += 1
print(f"  {n} test(s) skipped under emulation")
PY
}

for arch in ${VORN_ARM_ARCHES:-arm64 armhf}; do
  case "$arch" in
    arm64) tc=aarch64;;
    armhf) tc=armhf;;
    *) echo "unknown architecture $arch"; status=1; continue;;
  esac
  dir=$root/build-$arch
  start=$(date +%s)
  printf '\n--- %s: build ---\n' "$arch"
  rm -rf "$dir" && mkdir -p "$dir"
  if ! cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$tc.cmake" \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; echo "FAILED: $arch (configure)"; status=1; continue
  fi
  if ! cmake --build "$dir" -j"$jobs" --target vorn_tests 2>&1 | tail -n 20; then
    echo "FAILED: $arch (build)"; status=1; continue
  fi
  printf '\n--- %s: unit tests under qemu-user ---\n' "$arch"
  for pattern in "${!left_out[@]}"; do
    (cd "$dir" && ctest -N -R "$pattern") | sed -n 's/^ *Test *#[0-9]*: //p' |
      while read -r name; do echo "  left out $name: ${left_out[$pattern]}"; done
  done
  if ! (cd "$dir" && VORN_EMULATOR=qemu-user ctest --output-on-failure -j"$jobs" \
          -E "$exclude" --output-junit "$dir/junit.xml"); then
    echo "FAILED: $arch unit tests"; status=1
  fi
  [ -f "$dir/junit.xml" ] && skips "$dir/junit.xml"
  echo "$arch: $(( $(date +%s) - start )) s"
done

if [ "${VORN_ARM_RELEASE:-1}" != 0 ]; then
  printf '\n--- release builds (test key) ---\n'
  start=$(date +%s)
  if ! /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/release; then
    echo "FAILED: release"; status=1
  fi
  echo "release: $(( $(date +%s) - start )) s"
fi
exit $status
