#!/bin/sh
# Makes the Debian package of the rehearsal tools, unpacks it into a scratch root the
# way dpkg installs it, and runs the installed tools from there. As root, the build
# tree is hidden from them first, so they can only use what the package brought.
#   deb_test.sh BUILD_DIR
set -eu

if [ "${1:-}" = --run-installed ]; then
    build=$2 root=$3 scratch=$4
    if [ "$(id -u)" = 0 ]; then
        mount --make-rprivate /
        mount -t tmpfs none "$build"
    fi
    "$root/usr/bin/kelo-mkpkg" --help | grep -q -- "--check DIR" ||
        { echo "kelo-mkpkg --help from the package failed"; exit 1; }
    "$root/usr/bin/kelo-sim" --help | grep -q "kelo-sim --example" ||
        { echo "kelo-sim --help from the package failed"; exit 1; }
    # Making and checking a package needs the stand-in's cksum from the package; the
    # sample takes the packaged updater and stand-in.
    "$root/usr/bin/kelo-mkpkg" --out "$scratch/pkg" --sample 7300 kelo_x86_ks1621+ >/dev/null
    "$root/usr/bin/kelo-mkpkg" --check "$scratch/pkg"
    exit 0
fi

build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; echo "cpack failed"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
echo "package: $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
echo "depends: $(dpkg-deb -f "$deb" Depends)"
root=$scratch/root
dpkg -x "$deb" "$root"

for f in usr/bin/kelo-sim usr/bin/kelo-mkpkg usr/sbin/updater \
         usr/libexec/kelo-sim/kelo-sim-standin usr/libexec/kelo-sim/cksum \
         usr/share/man/man1/kelo-sim.1.gz usr/share/man/man1/kelo-mkpkg.1.gz \
         usr/share/man/man8/updater.8.gz; do
    [ -e "$root/$f" ] || { echo "the package lacks /$f"; exit 1; }
done
for page in "$root"/usr/share/man/man*/*; do
    gzip -t "$page" 2>/dev/null || { echo "${page#$root} is not compressed"; exit 1; }
done

if [ "$(id -u)" = 0 ]; then
    unshare -m sh "$0" --run-installed "$build" "$root" "$scratch"
else
    sh "$0" --run-installed "$build" "$root" "$scratch"
fi
echo "the installed tools run from the package"
