#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR FIXTURES_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
fixtures=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The run path of an ELF file: no empty entry (the current folder), and none inside the build tree for a file
# that is installed.
check_runpath() {
  local file=$1 installed=$2 path entry
  path=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [ -z "$path" ] && return 0
  case ":$path:" in *::*) fail "$file: empty run path entry in '$path'" ;; esac
  if [ "$installed" = yes ]; then
    IFS=: read -ra entries <<< "$path"
    for entry in "${entries[@]}"; do
      case "$entry" in "$build"*) fail "$file: run path leads into the build tree: $entry" ;; esac
    done
  fi
}

for file in "$build"/bin/* "$build"/libexec/tomery/* "$build"/lib*/tomery/*.so "$build"/lib*/*/tomery/*.so; do
  [ -f "$file" ] && check_runpath "$file" yes
done
# A test program, never installed, keeps the build tree's path, without an empty entry.
for file in "$build"/tests/catalog/*_test; do
  check_runpath "$file" no
  break
done

DESTDIR="$root" cmake --install "$build" --prefix /opt/tomery >/dev/null
prefix="$root/opt/tomery"
for program in bin/tomery bin/tomery-mcp bin/tomery-preview bin/flintmoor libexec/tomery/tomery-search-provider; do
  [ -x "$prefix/$program" ] || fail "not installed: $program"
done
while IFS= read -r file; do
  if head -c 4 "$file" | grep -q "ELF"; then
    check_runpath "$file" yes
    # Every library of the app that a program or library needs is found in the prefix.
    if ldd "$file" 2>/dev/null | grep "libtomery" | grep -v -q "$prefix/"; then
      fail "$file: loads an app library from outside the prefix: $(ldd "$file" | grep libtomery | grep -v "$prefix/" | head -1)"
    fi
  fi
done < <(find "$prefix" -type f \( -perm -u+x -o -name '*.so' \))

export QT_QPA_PLATFORM=offscreen HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
# Runs a program from the prefix and checks that it succeeds and prints EXPECTED.
expect() {
  local expected=$1 out status=0; shift
  out=$("$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    fail "$*: exit status $status: $(head -3 <<< "$out")"
  elif ! grep -q -- "$expected" <<< "$out"; then
    fail "$*: printed no '$expected': $(head -3 <<< "$out")"
  fi
}
expect "^Tomery " "$prefix/bin/tomery" --version
expect "Usage: flintmoor" "$prefix/bin/flintmoor" --help
expect "usage: tomery-mcp" "$prefix/bin/tomery-mcp" --help
expect "usage: tomery-search-provider" "$prefix/libexec/tomery/tomery-search-provider" --help
book=$(ls "$fixtures"/books/*.epub | head -1)
expect "<html" "$prefix/bin/tomery-preview" --html "$book"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "installed and ran from $prefix"
