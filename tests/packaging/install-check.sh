#!/usr/bin/env bash
# install-check.sh BUILD_DIR VERSION
#
# Installs the build into a temporary root (DESTDIR, prefix /usr) and checks the result: every
# file in its standard place; the menu entry and the AppStream metadata valid and pointing at
# the installed program and icon; each icon the size its directory says; the changelog's
# newest entry for VERSION; the manual page readable.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: install-check.sh BUILD_DIR VERSION" >&2; exit 2; }
build=$1
version=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/install-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

DESTDIR=$tmp cmake --install "$build" --prefix /usr >"$tmp/install.log" || {
    cat "$tmp/install.log" >&2
    exit 1
}
usr=$tmp/usr
id=org.tovaki.Tovaki
desktop=$usr/share/applications/$id.desktop
metainfo=$usr/share/metainfo/$id.metainfo.xml

for file in bin/tovaki share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
    share/man/man1/tovaki.1.gz share/doc/tovaki/copyright share/doc/tovaki/changelog.Debian.gz; do
    [ -f "$usr/$file" ] || fail "not installed: /usr/$file"
done
[ -x "$usr/bin/tovaki" ] || fail "/usr/bin/tovaki is not executable"
[ -f "$desktop" ] && [ -f "$metainfo" ] || { echo "$failures failure(s)" >&2; exit 1; }

desktop-file-validate "$desktop" >"$tmp/validate.log" 2>&1 || {
    cat "$tmp/validate.log" >&2
    fail "desktop-file-validate rejects the menu entry"
}
appstreamcli validate --no-net "$metainfo" >"$tmp/validate.log" 2>&1 || {
    cat "$tmp/validate.log" >&2
    fail "appstreamcli rejects the AppStream metadata"
}

value() { sed -n "s/^$1=//p" "$desktop"; }
program=$(value Exec)
[ -x "$usr/bin/$program" ] || fail "the menu entry starts '$program', which is not in /usr/bin"
[ "$(value Name)" = "Tovaki高拍仪" ] || fail "the menu entry's name is '$(value Name)'"
[ -n "$(value 'Name\[en\]')" ] || fail "the menu entry has no English name"
for category in Office Photography; do
    case ";$(value Categories)" in
    *";$category;"*) ;;
    *) fail "the menu entry's categories '$(value Categories)' lack $category" ;;
    esac
done
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "the AppStream metadata does not launch $id.desktop"
grep -q "<binary>$program</binary>" "$metainfo" || fail "the AppStream metadata does not name $program"

# SIZE: the icon of that size, a PNG of SIZE x SIZE pixels (width and height from its header).
icon=$(value Icon)
for size in 16 22 24 32 48 64 128 256 512; do
    png=$usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
    if [ ! -f "$png" ]; then
        fail "no ${size}x${size} icon '$icon'"
        continue
    fi
    read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$png")
    width=$((((w1 * 256 + w2) * 256 + w3) * 256 + w4))
    height=$((((h1 * 256 + h2) * 256 + h3) * 256 + h4))
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "$png is no PNG"
    [ "$width x $height" = "$size x $size" ] || fail "$png is $width x $height pixels, not $size x $size"
done

newest=$(gzip -dc "$usr/share/doc/tovaki/changelog.Debian.gz" | head -n1)
case $newest in
"tovaki ($version-"*) ;;
*) fail "the changelog's newest entry is '$newest', not one of version $version" ;;
esac
gzip -dc "$usr/share/man/man1/tovaki.1.gz" | grep -q '^\.TH TOVAKI 1 ' || fail "the manual page has no title line"

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "Installed in their places: the program, menu entry, metainfo, icons, manual page and documentation."
