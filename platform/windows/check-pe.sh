#!/usr/bin/env bash
# Checks that a built kernel image is a PE32+ native-subsystem image whose DLL
# imports are ntoskrnl.exe (required), hal.dll and any companion images named
# after the path.
#
#   check-pe.sh <image.sys> [extra-allowed.sys ...]
set -euo pipefail

OBJDUMP=${OBJDUMP:-x86_64-w64-mingw32-objdump}

fail() {
    echo "check-pe: ${image:-?}: $*" >&2
    exit 1
}

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <image.sys> [extra-allowed-dll ...]" >&2
    exit 2
fi
image=$1
shift
[[ -f $image ]] || fail "no such file"
command -v "$OBJDUMP" >/dev/null || fail "$OBJDUMP not found"

headers=$("$OBJDUMP" -p "$image" 2>&1) || fail "objdump cannot read it: $headers"

magic=$(awk '$1 == "Magic" { print $2; exit }' <<<"$headers")
[[ $magic == 020b ]] || fail "not a PE32+ image (Magic ${magic:-missing}, want 020b)"

subsystem=$(awk '$1 == "Subsystem" { print $2; exit }' <<<"$headers")
[[ -n $subsystem && $((16#$subsystem)) -eq 1 ]] ||
    fail "subsystem is ${subsystem:-missing}, want 1 (native)"

entry=$(awk '$1 == "AddressOfEntryPoint" { print $2; exit }' <<<"$headers")
[[ -n $entry && $((16#$entry)) -ne 0 ]] || fail "no entry point"

declare -A allowed=([ntoskrnl.exe]=1 [hal.dll]=1)
for extra in "$@"; do
    allowed[${extra,,}]=1
done

mapfile -t imports < <(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers" | tr -d '\r' | tr '[:upper:]' '[:lower:]')
[[ ${#imports[@]} -gt 0 ]] || fail "imports no DLLs at all (want ntoskrnl.exe)"

have_kernel=0
bad=()
for dll in "${imports[@]}"; do
    [[ $dll == ntoskrnl.exe ]] && have_kernel=1
    [[ -n ${allowed[$dll]:-} ]] || bad+=("$dll")
done
[[ ${#bad[@]} -eq 0 ]] || fail "imports from disallowed DLL(s): ${bad[*]} (allowed: ${!allowed[*]})"
[[ $have_kernel -eq 1 ]] || fail "does not import from ntoskrnl.exe"

echo "check-pe: $image: PE32+, native subsystem, imports: ${imports[*]}"
