#!/bin/sh
# cmake/check_symbols.sh against small programs linked the ways that put two
# Argon2 implementations into one process, and one linked the way the
# program is, which must pass.
#
#   check_symbols_test.sh CC NM LIBSODIUM_A LIBARGON2_SO LIBCURL_SO
set -eu
cc=$1 nm=$2 sodium_a=$3 argon2=$4 curl=$5
check=$(cd "$(dirname "$0")/../../cmake" && pwd)/check_symbols.sh
[ -f "$sodium_a" ] || { echo "no libsodium.a: nothing to link the fixtures with"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0

# name, then the check's arguments after NM MAP PROGRAM; the program is
# $work/NAME, linked beforehand with -Map=NAME.map --cref. Expects the check
# to fail with a line matching $want, or to pass when $want is empty.
expect() {
  name=$1 want=$2
  shift 2
  if sh "$check" "$nm" "$name.map" "./$name" "$@" >"$name.out" 2>&1; then
    [ -z "$want" ] && return 0
    echo "FAIL $name: the check passed; it should have reported $want"
  elif [ -z "$want" ]; then
    echo "FAIL $name: the check failed:"; cat "$name.out"
  elif grep -q -- "$want" "$name.out"; then
    return 0
  else
    echo "FAIL $name: no line matches $want:"; cat "$name.out"
  fi
  failures=$((failures + 1))
}

link() {  # name source, then what to link
  name=$1 source=$2
  shift 2
  printf '%s\n' "$source" >"$name.c"
  "$cc" -o "$name" "$name.c" "$@" "-Wl,-Map=$name.map,--cref"
}

derive='int argon2id_hash_raw(unsigned, unsigned, unsigned, const void*, unsigned long,
                      const void*, unsigned long, void*, unsigned long);
int sodium_init(void);
int main(void) {
  unsigned char key[32];
  sodium_init();
  return argon2id_hash_raw(2, 64, 1, "pw", 2, "saltsaltsaltsalt", 16, key, sizeof key);
}'
like_the_program='int sodium_init(void);
void randombytes_buf(void*, unsigned long);
int main(void) {
  unsigned char b[8];
  if (sodium_init() < 0) return 1;
  randombytes_buf(b, sizeof b);
  return 0;
}'

# The static archive's hidden copy answers the program's call, while
# libargon2 is opened later for what is meant to be the same function.
link archive_copy "$derive" "$sodium_a"
expect archive_copy "^argon2id_hash_raw: ./archive_copy and .*/libargon2" "$argon2"

# Both linked at start: the archive's copy still answers.
link archive_and_library "$derive" "$sodium_a" -Wl,--no-as-needed "$argon2"
expect archive_and_library "^argon2id_hash_raw: ./archive_and_library and .*/libargon2"

# A library loaded at start that defines one of libargon2's own functions
# answers libargon2's internal calls to it once libargon2 is opened.
printf 'int argon2_hash(void) { return 0; }\n' >clash.c
"$cc" -shared -fPIC -o libclash.so clash.c
link start_library "int main(void) { return 0; }" -L. -Wl,--no-as-needed -lclash "-Wl,-rpath,$work"
expect start_library "^argon2_hash: $work/libclash.so and .*/libargon2" "$argon2"

# libsodium.a's own Argon2 core comes along with sodium_init, under names
# no loaded library exports: one implementation per use, nothing to report.
link like_the_program "$like_the_program" "$sodium_a"
expect like_the_program "" "$argon2" "$curl"

[ "$failures" -eq 0 ] && echo "every case as expected"
[ "$failures" -eq 0 ]
