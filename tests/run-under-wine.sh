#!/usr/bin/env bash
# Runs the end-to-end table against the Windows program under Wine.
#
#   tests/run-under-wine.sh [E2E_TEST [MDEOUT_EXE]]
#
# E2E_TEST is the Linux end-to-end test executable (default build/release/tests/e2e_test),
# MDEOUT_EXE the cross-built program (default build/windows/mdeout.exe). Further GoogleTest
# flags can be passed through GTEST_FILTER and the like in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

e2e_test=$(realpath "${1:-build/release/tests/e2e_test}")
# Absolute, since every case runs in a scratch directory of its own.
mdeout_exe=$(realpath "${2:-build/windows/mdeout.exe}")
wine_loader=${WINE_LOADER:-/usr/lib/wine/wine64}
wineserver_bin=$(command -v wineserver || echo /usr/lib/wine/wineserver)

for f in "$e2e_test" "$mdeout_exe" "$wine_loader"; do
  [ -e "$f" ] || { echo "run-under-wine: $f not found" >&2; exit 2; }
done

# Linked statically: the .exe must import system DLLs only, so it runs with nothing beside it.
objdump_bin=${OBJDUMP:-x86_64-w64-mingw32-objdump}
if command -v "$objdump_bin" >/dev/null; then
  foreign=$("$objdump_bin" -p "$mdeout_exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    grep -viE '^(kernel32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$' || true)
  if [ -n "$foreign" ]; then
    echo "run-under-wine: $mdeout_exe needs DLLs that Windows does not ship: $foreign" >&2
    exit 2
  fi
fi

# A prefix of its own for this run, so no state leaks in from an earlier one.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/mdeout-wine.XXXXXX")
export WINEPREFIX=$run_dir/prefix
mkdir "$WINEPREFIX"
# No Wine diagnostics on stderr, so the program's own stderr is what the table sees; no
# Mono or Gecko set-up, which a console program does not need and which slows the prefix.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="

cleanup() {
  "$wineserver_bin" -k 2>/dev/null || true
  rm -rf "$run_dir"
}
trap cleanup EXIT

# One server kept alive for the whole run: starting it per case would cost far more than the case.
# The server and the services wineboot leaves running get a log file, not our stdout and stderr:
# they live to the end of the run and would hold a caller's pipe open until then. wineboot
# chatters about its own set-up there, never about the program.
boot_log=$run_dir/wineboot.log
"$wineserver_bin" -p </dev/null >"$boot_log" 2>&1
if ! "$wine_loader" wineboot --init </dev/null >>"$boot_log" 2>&1; then
  cat "$boot_log" >&2
  echo "run-under-wine: wineboot failed" >&2
  exit 2
fi

# Wine must pass the program's stderr and exit status through unchanged, or the table's
# "stderr is empty" and status checks would pass for the wrong reason. A missing input must
# give status 2 and one line on stderr; a well-formed one status 0 and nothing at all.
probe=$run_dir/probe
mkdir "$probe"
(
  cd "$probe"
  status=0
  "$wine_loader" "$mdeout_exe" 2>stderr || status=$?
  [ "$status" -eq 2 ] && [ -s stderr ] || {
    echo "run-under-wine: missing input gave status $status, stderr: $(cat stderr)" >&2
    exit 2
  }
  printf '0 0' >tolvane.in
  status=0
  "$wine_loader" "$mdeout_exe" 2>stderr || status=$?
  [ "$status" -eq 0 ] && [ ! -s stderr ] || {
    echo "run-under-wine: well-formed input gave status $status, stderr: $(cat stderr)" >&2
    exit 2
  }
)

# The Windows threads' and memory's own tests, built beside the program.
for name in thread_setup_windows_test memory_windows_test; do
  own_test=$(dirname "$mdeout_exe")/$name.exe
  if [ -e "$own_test" ]; then
    "$wine_loader" "$own_test" </dev/null || {
      echo "run-under-wine: $own_test failed" >&2
      exit 1
    }
  fi
done

MDEOUT_EXE=$mdeout_exe MDEOUT_LAUNCHER=$wine_loader MDEOUT_PLATFORM=windows "$e2e_test"
