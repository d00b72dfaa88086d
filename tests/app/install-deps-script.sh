#!/bin/sh
# install-deps-script.sh: scripts/install-deps, copied into a tree of its own,
# as a user who is not root (an `id` on a PATH without sudo) on a machine whose
# package database (a fake dpkg-query) lacks two of its packages: it refuses in
# one line naming them and saying how to get them, and never reaches apt-get.
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-script.XXXXXX") || { echo "FAIL: no temporary folder"; exit 1; }
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/tree/scripts"
cp "$src/scripts/install-deps" "$tmp/tree/scripts/install-deps"
for tool in bash cat find grep head mktemp rm sleep; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
printf '#!/bin/sh\necho 1000\n' > "$tmp/bin/id"
printf '#!/bin/sh\necho "apt-get $*" >> "%s/ran"\n' "$tmp" > "$tmp/bin/apt-get"
# Every package installed but mold and umockdev.
cat > "$tmp/bin/dpkg-query" <<'FAKE'
#!/bin/sh
shift 2
for p in "$@"; do
  case $p in mold|umockdev) echo "$p not-installed" ;; *) echo "$p installed" ;; esac
done
FAKE
chmod +x "$tmp/bin/id" "$tmp/bin/apt-get" "$tmp/bin/dpkg-query"

env -i PATH="$tmp/bin" HOME="$tmp" "$tmp/tree/scripts/install-deps" >"$tmp/out" 2>"$tmp/err"
status=$?
expected="install-deps: missing packages: mold umockdev: run this script as root or install sudo"
if [ "$status" -ne 1 ] || [ "$(cat "$tmp/err")" != "$expected" ] || [ -e "$tmp/ran" ]; then
  echo "FAIL: exit $status, stderr:"
  cat "$tmp/err"
  [ -e "$tmp/ran" ] && { echo "ran:"; cat "$tmp/ran"; }
  exit 1
fi
echo PASS
