#!/usr/bin/env bash
# Checks the node's Debian package: its control fields, that it unpacks (dpkg-deb -x) to
# exactly the expected files with the expected modes and owners, that the desktop entry and the
# tray find what they name, and, where lintian is installed, that lintian reports no error.
# usage: check_deb.sh PACKAGE.deb
set -uo pipefail
DEB=$1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
[ -f "$DEB" ] || { echo "FAIL: no package $DEB"; exit 1; }
WORK=$(mktemp -d /tmp/zz-deb-check.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = ziveve-zired ] || fail "Package is $(field Package)"
[ "$(field Version)" = 1.14.2 ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
deps=$(field Depends)
for d in libwebkit2gtk-4.1-0 libgtk-3-0 libsodium23 libc-ares2 libcurl4 libayatana-appindicator3-1 glib-networking pkexec iproute2 iptables; do
  echo "$deps" | grep -q "\b$d\b" || fail "Depends lacks $d: $deps"
done

[ "$(field Recommends)" = gnome-shell-extension-appindicator ] ||
  fail "Recommends is '$(field Recommends)', not gnome-shell-extension-appindicator"

# Every entry of the archive: mode, owner and path, exactly these.
dpkg-deb -c "$DEB" | awk '{ p = $6; sub(/^\.\//, "/", p); if (p != "/") sub(/\/$/, "", p); print $1, $2, p }' |
  sort > "$WORK/listing"
cat > "$WORK/expected" <<'LIST'
drwxr-xr-x root/root /usr
drwxr-xr-x root/root /usr/bin
-rwxr-xr-x root/root /usr/bin/ziveve-zired
drwxr-xr-x root/root /usr/lib
drwxr-xr-x root/root /usr/lib/ziveve-zired
-rw-r--r-- root/root /usr/lib/ziveve-zired/bundle-type
drwxr-xr-x root/root /usr/share
drwxr-xr-x root/root /usr/share/applications
-rw-r--r-- root/root /usr/share/applications/net.ziveve.zired.desktop
drwxr-xr-x root/root /usr/share/doc
drwxr-xr-x root/root /usr/share/doc/ziveve-zired
-rw-r--r-- root/root /usr/share/doc/ziveve-zired/changelog.gz
-rw-r--r-- root/root /usr/share/doc/ziveve-zired/copyright
drwxr-xr-x root/root /usr/share/man
drwxr-xr-x root/root /usr/share/man/man1
-rw-r--r-- root/root /usr/share/man/man1/ziveve-zired.1.gz
drwxr-xr-x root/root /usr/share/icons
drwxr-xr-x root/root /usr/share/icons/hicolor
drwxr-xr-x root/root /usr/share/icons/hicolor/128x128
drwxr-xr-x root/root /usr/share/icons/hicolor/128x128/apps
-rw-r--r-- root/root /usr/share/icons/hicolor/128x128/apps/net.ziveve.zired.png
drwxr-xr-x root/root /usr/share/icons/hicolor/256x256
drwxr-xr-x root/root /usr/share/icons/hicolor/256x256/apps
-rw-r--r-- root/root /usr/share/icons/hicolor/256x256/apps/net.ziveve.zired.png
drwxr-xr-x root/root /usr/share/icons/hicolor/32x32
drwxr-xr-x root/root /usr/share/icons/hicolor/32x32/apps
-rw-r--r-- root/root /usr/share/icons/hicolor/32x32/apps/net.ziveve.zired.png
LIST
sort -o "$WORK/expected" "$WORK/expected"
diff -u "$WORK/expected" "$WORK/listing" || fail "the archive's entries differ from the expected ones"

# Unpacked, the same files with the same modes.
mkdir "$WORK/root"
dpkg-deb -x "$DEB" "$WORK/root" || fail "dpkg-deb -x failed"
R=$WORK/root
mode() { stat -c %a "$R$1" 2>/dev/null || echo missing; }
[ "$(mode /usr/bin/ziveve-zired)" = 755 ] || fail "/usr/bin/ziveve-zired has mode $(mode /usr/bin/ziveve-zired)"
for f in /usr/share/applications/net.ziveve.zired.desktop /usr/lib/ziveve-zired/bundle-type \
         /usr/share/doc/ziveve-zired/copyright /usr/share/doc/ziveve-zired/changelog.gz \
         /usr/share/man/man1/ziveve-zired.1.gz; do
  [ "$(mode "$f")" = 644 ] || fail "$f has mode $(mode "$f")"
done
file -b "$R/usr/bin/ziveve-zired" | grep -q "ELF 64-bit.*executable\|ELF 64-bit.*pie executable" || fail "the program is not an ELF executable"
file -b "$R/usr/bin/ziveve-zired" | grep -q ", stripped" || fail "the program is not stripped"
[ "$(cat "$R/usr/lib/ziveve-zired/bundle-type")" = deb ] || fail "bundle-type does not say deb"
gzip -t "$R/usr/share/doc/ziveve-zired/changelog.gz" || fail "changelog.gz is not gzip"
zcat "$R/usr/share/doc/ziveve-zired/changelog.gz" | head -1 | grep -q "^ziveve-zired (1.14.2) " || fail "the changelog does not start with this version"
for s in 32 128 256; do
  f=$R/usr/share/icons/hicolor/${s}x${s}/apps/net.ziveve.zired.png
  file -b "$f" | grep -q "PNG image data, $s x $s," || fail "the ${s}x${s} icon is $(file -b "$f")"
done

# The desktop entry starts the installed program and names the installed icon.
D=$R/usr/share/applications/net.ziveve.zired.desktop
grep -qx "Exec=ziveve-zired" "$D" || fail "the desktop entry does not run ziveve-zired"
grep -qx "Icon=net.ziveve.zired" "$D" || fail "the desktop entry does not name the icon"
grep -qx "Type=Application" "$D" || fail "the desktop entry is not an application"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$D" || fail "desktop-file-validate refused the desktop entry"
fi

if command -v lintian >/dev/null; then
  echo "--- lintian"
  lintian --tag-display-limit 0 "$DEB" 2>&1 | tee "$WORK/lintian"
  if grep -q "^E: " "$WORK/lintian"; then fail "lintian reports errors"; fi
else
  echo "lintian is not installed: skipped"
fi

if [ "$fails" -gt 0 ]; then echo "$fails check(s) failed"; exit 1; fi
echo "package $DEB: ok"
