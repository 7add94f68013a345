#!/bin/sh
# BRAMBLEKEY_STATIC is asked for, never guessed from what the machine has: a
# configure that cannot honour it fails and says why, and a program built
# with it needs no shared library but the C library's own.
#
#   static_option_test.sh CMAKE GENERATOR OBJDUMP SOURCE_DIR PROGRAM STATIC
set -eu
cmake=$1 generator=$2 objdump=$3 source=$4 program=$5 static=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

refused() {  # what the output must hold, then the configure's options
  want=$1
  shift
  rm -rf "$work/build"
  if "$cmake" -G "$generator" -S "$source" -B "$work/build" -DBRAMBLEKEY_TESTS=OFF "$@" >"$work/out" 2>&1; then
    echo "FAIL: configured with $*; expected: $want"
    failures=$((failures + 1))
  elif ! grep -q -- "$want" "$work/out"; then
    echo "FAIL: configuring with $* did not say: $want"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

refused "BRAMBLEKEY_STATIC: libre2.a not found" \
  -DBRAMBLEKEY_STATIC=ON "-DRE2_STATIC=$work/nowhere/libre2.a"
refused "BRAMBLEKEY_STATIC cannot be combined with BRAMBLEKEY_SANITIZE" \
  -DBRAMBLEKEY_STATIC=ON -DBRAMBLEKEY_SANITIZE=ON

if [ "$static" = ON ]; then
  needed=$("$objdump" -p "$program" | awk '$1 == "NEEDED" { print $2 }' |
    grep -v -e '^libc\.so' -e '^libm\.so' -e '^ld-linux' || true)
  if [ -n "$needed" ]; then
    echo "FAIL: the program built with BRAMBLEKEY_STATIC needs $needed"
    failures=$((failures + 1))
  fi
fi

[ "$failures" -eq 0 ] && echo "every case as expected"
[ "$failures" -eq 0 ]
