#!/usr/bin/env bash
# The Debian packages built the way a maintainer builds them (debian/):
#  1. `dpkg-buildpackage -us -uc` in two fresh clones of the tree at different
#     paths, the second later (a day on, when faketime is installed), with
#     another time zone, umask and number of jobs: every package of one is
#     byte for byte the package of the other; and the binary packages built
#     from the source package, unpacked elsewhere, as Debian's build daemons
#     build them, are the same bytes again;
#     `debian/rules clean` writes nothing outside the clone, `debian/rules
#     orig` makes the upstream tarball;
#  2. lintian --pedantic on the .changes (source and binaries), experimental
#     tags too: no error, no warning; the other tags are listed;
#  3. what each package holds and declares, debug symbols and the recipes
#     of contrib/ included;
#  4. as root, in a private view of /usr, /etc, /var and /tmp: the packages
#     install, a C program builds with pkg-config and a C++ program with
#     find_package, both log, kestav-check and the manual pages work, the
#     package's own test (debian/tests, as autopkgtest runs it) passes, and
#     after the purge nothing of them is left.
# Without root, parts 1 to 3 run and the test reports a skip (exit 77).
#
# usage: package_test.sh SOURCE_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
export PATH=$PATH:/usr/sbin:/sbin # ldconfig, for dpkg

if [[ ${1:-} == --installed ]]; then
  # Part 4, run by the test itself inside its own mount namespace.
  shift
  outside=$1 debs=$2 upstream=$3 multiarch=$4
  source "$here/clients.sh"
  # Nothing written below reaches the machine: /usr, /etc and /var are
  # overlays whose changes stay in $outside/overlay, and /tmp (which holds
  # the configuration the programs read) is private. $outside, with the
  # packages, stays in reach under /var/tmp.
  for d in usr etc var; do
    mkdir -p "$outside/overlay/$d/changes" "$outside/overlay/$d/work"
    mount -t overlay overlay \
      -o "lowerdir=/$d,upperdir=$outside/overlay/$d/changes,workdir=$outside/overlay/$d/work" "/$d"
  done
  mkdir /var/tmp/package-test
  mount --bind "$outside" /var/tmp/package-test
  debs=/var/tmp/package-test/${debs#"$outside"/} overlay=/var/tmp/package-test/overlay
  kestav_clients=/var/tmp/package-test/clients
  mount -t tmpfs tmpfs /tmp
  export TMPDIR=/tmp
  work=$(mktemp -d /tmp/installed-XXXXXX)

  mapfile -t packages < <(cd "$debs" && ls ./*.deb)
  (cd "$debs" && dpkg -i "${packages[@]}") >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "dpkg -i"; }
  for p in libkestav1 libkestav-dev kestav-tools libkestav1-dbgsym kestav-tools-dbgsym; do
    [[ $(dpkg-query -W -f='${db:Status-Status}' "$p") == installed ]] || fail "$p not installed"
  done
  # Read whole first: grep -q stops early, and pipefail would count the
  # writer's SIGPIPE as a failure.
  cache=$(ldconfig -p)
  grep -Eq "libkestav\.so\.1 .*=> (/usr)?/lib/$multiarch/libkestav\.so\.1$" <<<"$cache" || fail "ldconfig -p"

  # At /usr both directories are the compiler's own: nothing but -lkestav.
  [[ $(pkg-config --cflags --libs kestav | xargs) == "-lkestav" ]] || fail "pkg-config --cflags --libs"
  [[ $(pkg-config --modversion kestav) == "$upstream" ]] || fail "pkg-config --modversion"
  build_clients "$work" "${upstream%%.*}"
  run_clients "$work" /tmp/kestav.conf "$upstream"
  [[ $(kestav-check --version) == "kestav-check $upstream" ]] || fail "kestav-check --version"
  grep -q '^WRITTEN: written to stdout$' <<<"$(kestav-check --test app io main.c INFO)" ||
    fail "kestav-check --test"
  for page in "3 kestav" "5 kestav.conf" "1 kestav-check" "1 kestav-log"; do
    read -r section name <<<"$page"
    [[ $(man -w "$section" "$name") == "/usr/share/man/man$section/$name.$section.gz" ]] ||
      fail "man -w $page"
    # (wider than 80 columns: man-db keeps no formatted copy in /var/cache/man)
    text=$(LC_ALL=C MANWIDTH=100 MANPAGER=cat man "$section" "$name" 2>&1)
    grep -q "^NAME" <<<"$text" && grep -q "^ *${name//./\\.} " <<<"$text" || fail "man $page: $text"
  done
  # The debugger finds each binary's debug information by its build ID.
  for f in "/usr/lib/$multiarch/libkestav.so.$upstream" /usr/bin/kestav-check /usr/bin/kestav-log; do
    id=$(readelf -n "$f" 2>/dev/null | awk '/Build ID:/ {print $3}')
    debug=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [[ -n $id && -f $debug ]] || fail "$f: no debug file for build ID '$id'"
    sections=$(readelf -S "$debug" 2>/dev/null)
    grep -q '\.debug_info' <<<"$sections" || fail "$debug: no debug information"
  done

  AUTOPKGTEST_TMP=$(mktemp -d /tmp/autopkgtest-XXXXXX) sh /var/tmp/package-test/autopkgtest-installed >"$work/autopkgtest.log" 2>&1 ||
    { cat "$work/autopkgtest.log"; fail "debian/tests/installed"; }

  dpkg --purge libkestav1-dbgsym kestav-tools-dbgsym kestav-tools libkestav-dev libkestav1 \
    >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
  # Left behind: every file that the install and the purge changed, less the
  # package manager's own records and caches.
  left=$(cd "$overlay" && find usr/changes etc/changes var/changes -not -type d |
    sed 's|^\([a-z]*\)/changes|/\1|' |
    grep -Ev '^(/etc/ld\.so\.cache|/var/lib/dpkg/.*|/var/log/.*|/var/cache/(man|ldconfig)/.*)$' || true)
  [[ -z $left ]] || fail "left after the purge: $left"
  named=$(cd "$overlay" && find . -name '*kestav*')
  [[ -z $named ]] || fail "left after the purge: $named"
  if dpkg-query -W 'libkestav*' 'kestav*' >/dev/null 2>&1; then fail "still known to dpkg"; fi
  cache=$(ldconfig -p)
  ! grep -q libkestav <<<"$cache" || fail "ldconfig still lists libkestav"
  exit 0
fi

src=$(cd "${1:?usage: package_test.sh SOURCE_DIR}" && pwd)
for program in dpkg-buildpackage dh lintian git; do
  command -v $program >/dev/null || fail "$program is not installed"
done
source "$here/copy_tree.sh"
work=$(mktemp -d /tmp/kestav-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
# lintian leaves some of its temporary files behind.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"

# 1. Two clones of the tree as it is now, at paths of different lengths.
epoch=$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)
clone() {
  copy_tree "$src" "$1"
  (cd "$1" && git init -q && git add -A &&
    GIT_AUTHOR_DATE="@$epoch +0000" GIT_COMMITTER_DATE="@$epoch +0000" \
      git -c user.name=kestav -c user.email=kestav@kestav.invalid -c commit.gpgsign=false \
      commit -q -m "the tree under test")
}
one=$work/one/kestav two=$work/second-clone/of/the/tree/kestav
clone "$one"
clone "$two"
# The upstream tarball only when asked for by name.
(cd "$one" && debian/rules clean) >"$work/clean.log" 2>&1 || { cat "$work/clean.log"; fail "debian/rules clean"; }
left=$(ls "$(dirname "$one")")
[[ $left == kestav ]] || fail "debian/rules clean wrote beside the clone: $left"
for clone in "$one" "$two"; do
  (cd "$clone" && debian/rules orig) >"$work/orig.log" 2>&1 || { cat "$work/orig.log"; fail "debian/rules orig"; }
done
later=()
if command -v faketime >/dev/null; then later=(faketime -f '+1d'); fi
start=$SECONDS
(cd "$one" && umask 022 && TZ=UTC DEB_BUILD_OPTIONS=parallel=$(nproc) \
  dpkg-buildpackage -us -uc -tc) >"$work/one.log" 2>&1 || { cat "$work/one.log"; fail "first build"; }
(cd "$two" && umask 002 && TZ=Pacific/Kiritimati DEB_BUILD_OPTIONS=parallel=2 \
  "${later[@]}" dpkg-buildpackage -us -uc) >"$work/two.log" 2>&1 || { cat "$work/two.log"; fail "second build"; }
echo "two builds in $((SECONDS - start)) s${later:+ (the second a day later)}"

# What the build leaves in the clone: nothing with -tc (the README's
# command), and without it nothing that git status shows.
status=$(git -C "$one" status --porcelain --ignored)
[[ -z $status ]] || fail "the build with -tc left in the tree: $status"
status=$(git -C "$two" status --porcelain)
[[ -z $status ]] || fail "the build left in the tree, not ignored: $status"

out1=$work/one out2=$work/second-clone/of/the/tree
mapfile -t built < <(cd "$out1" && ls ./*.deb ./*.dsc ./*.tar.xz)
[[ $(cd "$out2" && ls ./*.deb ./*.dsc ./*.tar.xz) == "$(printf '%s\n' "${built[@]}")" ]] ||
  fail "the builds made different files"
for f in "${built[@]}"; do
  if ! cmp -s "$out1/$f" "$out2/$f"; then
    if command -v diffoscope >/dev/null; then diffoscope "$out1/$f" "$out2/$f" || true; fi
    fail "$f differs between the two builds"
  fi
done
echo "identical: ${built[*]#./}"
three=$work/from/the/source/package
mkdir -p "$(dirname "$three")"
dpkg-source -x "$out1"/*.dsc "$three" >"$work/three.log" 2>&1 || { cat "$work/three.log"; fail "dpkg-source -x"; }
(cd "$three" && dpkg-buildpackage -us -uc -b) >"$work/three.log" 2>&1 ||
  { cat "$work/three.log"; fail "build from the source package"; }
for f in "${built[@]}"; do
  if [[ $f == *.deb ]] && ! cmp -s "$out1/$f" "$(dirname "$three")/$f"; then
    fail "$f built from the source package differs"
  fi
done
echo "the same from the source package"

# 2. Info, pedantic and overridden tags are listed; errors and warnings fail.
status=0
lintian --pedantic --display-info --display-experimental --fail-on error,warning "$out1"/*.changes >"$work/lintian.log" 2>&1 ||
  status=$?
grep -v '^running with root' "$work/lintian.log" || true
((status == 0)) || fail "lintian exit status $status"

# 3. What each package holds and declares.
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -SVersion)
upstream=${version%-*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { echo "$out1/$1_${version}_$(dpkg --print-architecture).deb"; }
contents() {
  dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort
}
expect_files() { # package file...: exactly these files, nothing else
  local p=$1
  shift
  diff <(printf '%s\n' "$@" usr/share/doc/"$p"/{copyright,changelog.Debian.gz} | sort) \
    <(contents "$p") || fail "files of $p"
}
lib=usr/lib/$multiarch
expect_files libkestav1 "$lib/libkestav.so.1" "$lib/libkestav.so.$upstream"
expect_files libkestav-dev usr/include/kestav.h usr/include/kestav_version.h "$lib/libkestav.so" \
  "$lib/pkgconfig/kestav.pc" "$lib"/cmake/kestav/kestav{Config,ConfigVersion,Targets,Targets-none}.cmake \
  usr/share/man/man3/kestav.3.gz usr/share/doc/libkestav-dev/examples/{demo.c,worker.c,demo.conf,demo-reload.conf}
mapfile -t recipes < <(cd "$src/contrib" && find . -type f | sed 's|^\./|usr/share/doc/kestav-tools/examples/|')
expect_files kestav-tools usr/bin/kestav-check usr/bin/kestav-log usr/share/man/man1/kestav-check.1.gz \
  usr/share/man/man1/kestav-log.1.gz \
  usr/share/man/man5/kestav.conf.5.gz "${recipes[@]}"

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# package|field|expected value (a pattern)
fields=(
  "libkestav1|Multi-Arch|same"
  "libkestav-dev|Multi-Arch|same"
  "kestav-tools|Multi-Arch|foreign"
  "libkestav1|Depends|libc6 \(>= [0-9.]+\)"
  "libkestav-dev|Depends|libkestav1 \(= $version\)"
  "kestav-tools|Depends|libkestav1 \(= $version\), .*libc6 .*"
  "libkestav1-dbgsym|Depends|libkestav1 \(= $version\)"
  "kestav-tools-dbgsym|Depends|kestav-tools \(= $version\)"
)
for p in libkestav1 libkestav-dev kestav-tools; do
  fields+=("$p|Source|kestav" "$p|Homepage|https://.+" "$p|Version|$version")
done
for entry in "${fields[@]}"; do
  IFS='|' read -r p name pattern <<<"$entry"
  [[ $(field "$p" "$name") =~ ^$pattern$ ]] || fail "$name of $p: '$(field "$p" "$name")', not '$pattern'"
done

# The runtime package declares its symbols, and leaves ldconfig to dpkg's
# trigger, with no maintainer script.
dpkg-deb -e "$(deb libkestav1)" "$work/control"
diff "$src/debian/libkestav1.symbols" "$work/control/symbols" || fail "symbols of libkestav1"
[[ $(grep -v '^#' "$work/control/triggers") == "activate-noawait ldconfig" ]] || fail triggers
for script in preinst postinst prerm postrm; do
  [[ ! -e $work/control/$script ]] || fail "libkestav1 has a $script script"
done

root=$work/root
for p in libkestav1 libkestav-dev kestav-tools; do dpkg-deb -x "$(deb "$p")" "$root"; done
diff -r "$src/contrib" "$root/usr/share/doc/kestav-tools/examples" || fail "the recipes as shipped"
[[ $(objdump -p "$root/$lib/libkestav.so.1" | awk '$1 == "SONAME" {print $2}') == libkestav.so.1 ]] ||
  fail SONAME
for f in "$root/$lib/libkestav.so.$upstream" "$root/usr/bin/kestav-check" "$root/usr/bin/kestav-log"; do
  # Read whole first: grep -q stops early, and pipefail would count the
  # writer's SIGPIPE as a failure.
  dynamic=$(readelf -d "$f") headers=$(readelf -lW "$f" 2>/dev/null) symbols=$(nm -D "$f") sections=$(readelf -S "$f")
  grep -q 'FLAGS_1.*NOW' <<<"$dynamic" || fail "$f: not bound now"
  grep -q GNU_RELRO <<<"$headers" || fail "$f: no RELRO"
  grep -q ' U __stack_chk_fail' <<<"$symbols" || fail "$f: no stack protector"
  grep -q ' U __.*printf_chk' <<<"$symbols" || fail "$f: not fortified"
  ! grep -q '\.debug_info' <<<"$sections" || fail "$f: not stripped"
done
echo "packages hold and declare what they should"

# 4. Installed, used and purged, where the machine does not see it.
if ((EUID != 0)) || ! command -v unshare >/dev/null; then
  echo "installing the packages needs root and unshare: skipped"
  exit 77
fi
# Beside the packages: the private /tmp hides a tree that lies below /tmp.
cp "$src/debian/tests/installed" "$work/autopkgtest-installed"
cp -r "$here/clients" "$work/clients"
unshare -m --propagation private bash "$0" --installed "$work" "$out1" "$upstream" "$multiarch" ||
  fail "installed packages"
echo "package test passed: installed, used and purged"
