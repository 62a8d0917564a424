#!/usr/bin/env bash
# Checks a Windows plug-in DLL against its Linux twin:
#   scripts/check-dll-exports.sh <file.dll> <twin.so>
# The DLL must export exactly the names the shared object exports (every
# dll_* and Java_* native), and import only from Windows' own DLLs: no
# C++ runtime, libgcc or winpthreads DLL beside it.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 <file.dll> <twin.so>" >&2
  exit 2
fi
dll=$1
twin=$2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

# The DLLs every Windows x64 installation carries (msvcrt.dll is the
# system's C runtime, which mingw-w64 links against).
system_dlls='^(advapi32|bcrypt|crypt32|iphlpapi|kernel32|msvcrt|ole32|secur32|shell32|user32|winhttp|ws2_32)\.dll$'

dump=$("$objdump" -p "$dll")
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[ *[0-9]+\]/ {print $NF; next} on {on = 0}' \
  <<<"$dump" | sort)
# Version tags of a map file (name@@VERSION) are no part of the name.
expected=$(nm -D --defined-only "$twin" | awk '$2 ~ /^[TtWwiI]$/ {print $3}' | sed 's/@.*//' | sort -u)

status=0
if [ -z "$exports" ]; then
  echo "$dll: no exports found" >&2
  status=1
elif ! diff <(echo "$expected") <(echo "$exports") >/dev/null; then
  echo "$dll: exports differ from $twin (< Linux only, > Windows only):" >&2
  diff <(echo "$expected") <(echo "$exports") | grep '^[<>]' >&2 || true
  status=1
fi

while read -r name; do
  [ -z "$name" ] && continue
  if ! grep -qiE "$system_dlls" <<<"$name"; then
    echo "$dll: imports $name, which is not a Windows system DLL" >&2
    status=1
  fi
done < <(awk '/DLL Name:/ {print $3}' <<<"$dump")

if ((status == 0)); then
  echo "$dll: $(wc -l <<<"$exports") exports as $twin, system imports only"
fi
exit $status
