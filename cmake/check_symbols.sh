#!/bin/sh
# Fails when a global symbol is defined twice in what a program runs with:
# its own code (what it took from static archives included) and every shared
# library it loads, at start or later through dlopen.
#
#   check_symbols.sh NM MAP PROGRAM [LIBRARY...]
#
# MAP: the linker's map of PROGRAM with its cross-reference table
# (-Map=MAP --cref). LIBRARY: a library file the program opens itself; what
# that library needs comes along.
#
# Two kinds of double definition go wrong without a word from the linker:
#  - The program and a library define the same function: the program's calls
#    take its own copy, whichever library was meant. A static archive's copy
#    is easily missed: archives often give their members' functions hidden
#    visibility, and the program then shows them as local symbols, so the
#    map says what the linker took from where.
#  - A library loaded later defines a name that a library loaded at start
#    also defines: the later library's calls to its own function are
#    answered by the earlier one.
# The sanitizers' runtimes stand in for the C library's functions on purpose
# and are left out, and so are weak definitions in the program (C++ inline
# code, a sanitizer runtime linked into it).
set -eu
nm=$1
map=$2
program=$3
shift 3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files ldd names for $1, one a line, each under its real path: one
# library reached by two names is still one library.
needed() {
  ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
    xargs -r readlink -f
}

# "NAME FILE" for every definition a shared library exports to newly
# linked code (its default versions and unversioned names).
exports() {
  for lib in "$@"; do
    case ${lib##*/} in
      libasan.* | libubsan.* | liblsan.* | libtsan.* | libhwasan.*) continue ;;
    esac
    "$nm" -D --defined-only -P "$lib" | awk -v lib="$lib" '
      $2 == "A" { next }                    # version names
      $1 ~ /@@/ { sub(/@@.*/, "", $1); print $1, lib; next }
      $1 ~ /@/ { next }                     # kept for old programs only
      { print $1, lib }'
  done
}

grep -q '^Cross Reference Table' "$map" || {
  echo "$map: no cross-reference table (link with -Map=FILE --cref)" >&2
  exit 1
}
# The names whose first definition in the link came from the program's own
# objects or archive members: the cross-reference table lists each name's
# defining files first; a long name stands on a line of its own.
awk '
  /^Cross Reference Table/ { table = 1; next }
  !table || /^Symbol +File$/ || NF == 0 { next }
  /^[^ ]/ { if (NF >= 2) { file = $2; name = $1 } else { pending = $1; next } }
  /^ / { if (pending == "") next; name = pending; file = $1 }
  { pending = "" }
  file !~ /\.so(\.[0-9]+)*$/ { print name }' "$map" | sort -u >"$work/linked"
# Of those, the ones the program holds as strong definitions.
"$nm" -P "$program" | awk '$2 ~ /^[TtDdBbRrIi]$/ { print $1 }' | sort -u |
  comm -12 - "$work/linked" >"$work/program"

needed "$program" | sort -u >"$work/start"
: >"$work/later"
for lib in "$@"; do
  { readlink -f "$lib"; needed "$lib"; } >>"$work/later"
done
sort -u "$work/later" | comm -23 - "$work/start" >"$work/later.only"
exports $(cat "$work/start") >"$work/start.syms"
exports $(cat "$work/later.only") >"$work/later.syms"

awk -v program="$program" '
  FILENAME ~ /\/program$/ { mine[$1] = 1; next }
  FILENAME ~ /\/start\.syms$/ {
    if ($1 in mine) print $1 ": " program " and " $2
    first[$1] = $2
    next
  }
  {
    if ($1 in mine) print $1 ": " program " and " $2
    else if ($1 in first) print $1 ": " first[$1] " and " $2
  }' "$work/program" "$work/start.syms" "$work/later.syms" | sort -u >"$work/twice"

if [ -s "$work/twice" ]; then
  echo "defined twice in ${program##*/} and the libraries it loads:" >&2
  cat "$work/twice" >&2
  exit 1
fi
