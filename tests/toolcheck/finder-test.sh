#!/usr/bin/env bash
# packages-listed.sh on a small made-up project: which program uses it must report (the
# package is not listed, or the program is not installed) and which it must let pass (base
# packages, builtins, functions, words in messages, comments, here-documents and awk programs,
# and programs of a list the script names).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/finder-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/tests/area" "$tmp/lists"

cat >"$tmp/scripts/packages.txt" <<'EOF'
# The fixture lists one package of its own.
bash
EOF
cat >"$tmp/lists/extra.txt" <<'EOF'
ffmpeg
EOF
cat >"$tmp/scripts/tool" <<'EOF'
#!/usr/bin/env bash
# Comments name programs too: lintian, ffprobe.
set -euo pipefail
helper() { grep -c x "$1"; }
function other_helper { helper "$@"; }
other_helper "$0"
sudo=()
pipeline=(image/jpeg,"$1" ! jpegdec)
echo "run lintian and ffprobe to see"
ffmpeg -version >/dev/null
"${sudo[@]}" v4l2-ctl --all
found=$(command -v Xvfb)
if umockdev-run --help >/dev/null; then helper "$0"; fi
cmake \
    --build build
awk '{ print $1; ffprobe }' /dev/null
cat <<TEXT
ffprobe in a here-document
TEXT
case ${1:-} in
alpha | beta) xauth -V ;;
*) for ((i = 0; i < 2; i++)); do :; done ;;
esac
nosuchprogram-xyz
EOF
cat >"$tmp/tests/area/extra.sh" <<'EOF'
# Package lists: lists/extra.txt
ffmpeg -version
EOF
# A script of the release lists, whose packages this machine may lack: checked where they are.
cat >"$tmp/lists/release.txt" <<'EOF'
nosuchpackage-xyz
EOF
cat >"$tmp/scripts/release" <<'EOF'
#!/bin/sh
# Package lists: scripts/packages.txt lists/release.txt
notinstalled-tool --version
EOF
cat >"$tmp/tests/area/CMakeLists.txt" <<'EOF'
find_program(SYMBOLIZER NAMES llvm-symbolizer llvm-symbolizer-14)
add_test(NAME own COMMAND some_target --flag)
add_test(NAME runner COMMAND ctest --version)
EOF

status=0
"$here/packages-listed.sh" "$tmp" >"$tmp/out" 2>&1 || status=$?
failures=0
# WORD  reported?  the file its use is in
while read -r word expected file; do
    got=no
    grep -F "$file" "$tmp/out" | grep -qF "'$word'" && got=yes
    if [ "$got" != "$expected" ]; then
        echo "FAIL: '$word' in $file: reported $got, expected $expected" >&2
        failures=$((failures + 1))
    fi
done <<'TABLE'
ffmpeg             yes  scripts/tool
v4l2-ctl           yes  scripts/tool
Xvfb               yes  scripts/tool
umockdev-run       yes  scripts/tool
cmake              yes  scripts/tool
nosuchprogram-xyz  yes  scripts/tool
grep               no   scripts/tool
lintian            no   scripts/tool
ffprobe            no   scripts/tool
helper             no   scripts/tool
other_helper       no   scripts/tool
jpegdec            no   scripts/tool
--build            no   scripts/tool
xauth              yes  scripts/tool
alpha              no   scripts/tool
beta               no   scripts/tool
i                  no   scripts/tool
ffmpeg             no   tests/area/extra.sh
llvm-symbolizer    yes  tests/area/CMakeLists.txt
ctest              yes  tests/area/CMakeLists.txt
some_target        no   tests/area/CMakeLists.txt
notinstalled-tool  no   scripts/release
TABLE
if ! grep -q "^Not checked here: 'notinstalled-tool'" "$tmp/out"; then
    echo "FAIL: a program of an uninstalled release list was not named as not checked" >&2
    failures=$((failures + 1))
fi
if [ "$status" -eq 0 ]; then
    echo "FAIL: packages-listed.sh passed a project with unlisted programs" >&2
    failures=$((failures + 1))
fi
if [ "$failures" -gt 0 ]; then
    echo "--- its output:" >&2
    cat "$tmp/out" >&2
    exit 1
fi
echo "packages-listed.sh reports exactly the unlisted and missing programs of the fixture"
