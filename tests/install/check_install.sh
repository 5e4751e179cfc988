#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses what was installed as a
# user would: the programs (a conversion of a synthetic stream among them),
# the manual pages through man, and a C program built with the pkg-config
# file against the installed headers and libraries.
#
#   check_install.sh BUILD_DIR VERSION BINDIR LIBDIR INCLUDEDIR MANDIR NUV10SYNTH CC [SANITIZE]
set -euo pipefail
build=$1 version=$2 bindir=$3 libdir=$4 includedir=$5 mandir=$6 synth=$7 cc=$8
sanitize=${9:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/pakvert-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
bin=$prefix/$bindir
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Runs a command into $work/out and $work/err; its exit status into $status.
run() {
  status=0
  "$@" >"$work/out" 2>"$work/err" || status=$?
}

cmake --install "$build" --prefix "$prefix" >/dev/null

for file in "$bindir/pakvert" "$bindir/nuv10dump" "$bindir/nuv10plot" "$bindir/mslist"; do
  [ -x "$prefix/$file" ] || fail "$file is not installed as a program"
done
for file in "$includedir/pakvert/nuv10.h" "$includedir/pakvert/util.h" \
  "$includedir/pakvert/platform.h" "$libdir/libnuv10.a" "$libdir/libpakvert_util.a" \
  "$libdir/pkgconfig/pakvert.pc"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done

# ---- The programs' help and version.
run "$bin/pakvert" -h
[ "$status" -eq 0 ] || fail "pakvert -h: exit status $status"
[ "$(head -n 1 "$work/err")" = "$bin/pakvert version $version (2013.183) -- Convert multi-channel NUV10 data into single channel mSEED" ] ||
  fail "pakvert -h: $(head -n 1 "$work/err")"
cp "$work/err" "$work/pakvert.help"
run "$bin/pakvert" --version
[ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "pakvert $version" ] ||
  fail "pakvert --version: status $status, \"$(cat "$work/out")\""
run "$bin/nuv10dump" --version
[ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "nuv10dump $version" ] ||
  fail "nuv10dump --version: status $status, \"$(cat "$work/out")\""
run "$bin/nuv10dump" --help
cp "$work/out" "$work/nuv10dump.help"
run "$bin/mslist" -h
cp "$work/err" "$work/mslist.help"
plot=no
if [ -x /usr/bin/python3 ]; then
  plot=help
  run "$bin/nuv10plot" --help
  [ "$status" -eq 0 ] && grep -q '^usage: nuv10plot ' "$work/out" ||
    fail "nuv10plot --help: status $status: $(cat "$work/out" "$work/err")"
  cp "$work/out" "$work/nuv10plot.help"
  if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
    plot=draw
  fi
else
  echo "no /usr/bin/python3: nuv10plot is not run"
fi

# ---- A conversion with the installed programs.
"$synth" -n 5 -o "$work/day.nuv10"
printf 'HHZ TEST.XX.HHZ.00\n' >"$work/chan.map"
run "$bin/pakvert" -w -z -o "$work/out-tree" -m "$work/chan.map" "$work/day.nuv10"
[ "$status" -eq 0 ] || fail "pakvert: exit status $status: $(cat "$work/err")"
run "$bin/mslist" "$work/out-tree"/TEST.XX.HHZ.00/TEST.XX.HHZ.00.*
[ "$status" -eq 0 ] && grep -q ': [1-9][0-9]* records$' "$work/out" &&
  grep -q '^XX_TEST_00_HHZ' "$work/out" ||
  fail "mslist of the output: status $status: $(cat "$work/out" "$work/err")"
run "$bin/nuv10dump" -S -p TS -c HHZ "$work/day.nuv10"
[ "$status" -eq 0 ] && [ "$(wc -l <"$work/out")" -eq 5 ] ||
  fail "nuv10dump of the stream: status $status: $(cat "$work/out" "$work/err")"
if [ "$plot" = draw ]; then
  # Only the installed nuv10dump, found beside nuv10plot, can read the stream.
  run env -u NUV10DUMP PATH=/usr/bin:/bin MPLBACKEND=Agg "$bin/nuv10plot" -o "$work/plots" \
    "$work/day.nuv10"
  picture=$(head -n 1 "$work/out")
  [ "$status" -eq 0 ] && [ "${picture#"$work/plots/"}" != "$picture" ] && [ -s "$picture" ] ||
    fail "nuv10plot: status $status: $(cat "$work/out" "$work/err")"
fi

# ---- The manual pages: rendered by man without a warning, every section
# there, and every option of the program's own help text in OPTIONS, as the
# tag of an item (at MANWIDTH=80 tags stand 7 columns in).
sections=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES)
if ! command -v man >/dev/null; then
  fail "man is not installed (scripts/install-deps.sh installs man-db)"
else
  for program in pakvert nuv10dump nuv10plot mslist; do
    page=$prefix/$mandir/man1/$program.1
    if [ ! -f "$page" ]; then
      fail "$mandir/man1/$program.1 is not installed"
      continue
    fi
    LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err" | cat >"$work/man.txt"
    [ ! -s "$work/man.err" ] || fail "man $program.1: $(cat "$work/man.err")"
    for section in "${sections[@]}"; do
      grep -qx "$section" "$work/man.txt" || fail "$program.1 has no section $section"
    done
    grep -q "pakvert $version" "$work/man.txt" || fail "$program.1 does not name version $version"
    [ -f "$work/$program.help" ] || continue
    sed -n '/^OPTIONS$/,/^[A-Z]/p' "$work/man.txt" >"$work/man.options"
    for option in $(grep -oE '(^|[][[:space:],])--?[A-Za-z][A-Za-z0-9-]*' "$work/$program.help" |
      sed 's/^[][[:space:],]*//' | sort -u); do
      grep -qE "^ {7}(-[A-Za-z0-9-]+, )?$option( |,|\$)" "$work/man.options" ||
        fail "$program.1 does not describe $option"
    done
  done
fi

# ---- A C program on the installed headers and libraries.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
if ! command -v pkg-config >/dev/null; then
  fail "pkg-config is not installed"
else
  flags=()
  [ -z "$sanitize" ] || flags=("-fsanitize=$sanitize")
  # shellcheck disable=SC2046
  if "$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" \
    $(pkg-config --cflags pakvert) "$here/first_record.c" $(pkg-config --libs pakvert) \
    -o "$work/first_record" 2>"$work/cc.err"; then
    run "$work/first_record" "$work/day.nuv10"
    [ "$status" -eq 0 ] && grep -qE '^[0-9a-f]{4} HHZ 100$' "$work/out" ||
      fail "the C program: status $status: $(cat "$work/out" "$work/err")"
  else
    fail "a C program does not build on the installed libraries: $(cat "$work/cc.err")"
  fi
  [ "$(pkg-config --modversion pakvert)" = "$version" ] || fail "pakvert.pc: wrong version"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed into a temporary prefix and checked"
