#!/usr/bin/env bash
# The Debian package made from a release build folder: its name, the program, the
# manual page and the dependencies, and that the packed program runs.
#   tests/cli/package_test.sh BUILD-DIR
set -euo pipefail

dir=$(realpath "$1")
fail() { echo "package: $*"; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
rm -f "$dir"/tavikmaya_*.deb
(cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log"; fail "cpack failed"; }
deb=$dir/tavikmaya_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"

contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -qE '^-rwxr-xr-x .* \./usr/bin/tavikmaya$' || fail "no /usr/bin/tavikmaya in: $contents"
echo "$contents" | grep -qE ' \./usr/share/man/man1/tavikmaya\.1\.gz$' || fail "no manual page in: $contents"
unit='./usr/lib/systemd/system/tavikmaya-watch@.service'
echo "$contents" | grep -qE '^-rw-r--r-- .* '"$unit"'$' || fail "no guard unit in: $contents"
echo "$contents" | grep -qE '^-rwxr-xr-x .* \./usr/bin/tavikmaya-slurm-sweep$' || fail "no Slurm sweep in: $contents"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libgcc-s1 libsqlite3-0; do
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qxF "$library" ||
    fail "$library missing from Depends: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = tavikmaya ] && [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "wrong package name or version"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
[ "$("$unpacked/usr/bin/tavikmaya" --version)" = "tavikmaya $version" ] || fail "the packed program does not run"
cmp -s "$unpacked/usr/bin/tavikmaya-slurm-sweep" "$(dirname "$0")/../../tools/slurm-sweep.sh" ||
  fail "the packed Slurm sweep is not tools/slurm-sweep.sh"
zcat "$unpacked/usr/share/man/man1/tavikmaya.1.gz" | grep -q '^\.TH TAVIKMAYA 1 .*'"$version" ||
  fail "the manual page does not carry the version"
# The unit as systemd reads it, for a guarded tree of this machine, with the packed program.
tree=$unpacked/srv/projects
mkdir -p "$tree"
instance=$unpacked/units/tavikmaya-watch@$(systemd-escape --path "$tree").service
mkdir -p "$(dirname "$instance")"
sed "s#/usr/bin/tavikmaya#$unpacked/usr/bin/tavikmaya#" "$unpacked/$unit" >"$instance"
grep -qx 'Type=notify' "$instance" && grep -qx 'Restart=on-failure' "$instance" && grep -qx 'ReadWritePaths=%f' "$instance" ||
  fail "the unit is not a hardened notify service"
systemd-analyze verify --man=no "$instance" || fail "systemd rejects the unit"
echo "package: passed ($(basename "$deb"))"
