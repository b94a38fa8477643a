#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds two programs against
# the installed files only: a C program with gcc and pkg-config, and a C++
# program with find_package(kestav). Both then log through a configuration.
#
# usage: consumer_test.sh BUILD_DIR LIBDIR VERSION [SANITIZE]
# Run it under `flock /tmp/kestav.conf.test-lock`: it replaces /tmp/kestav.conf.
set -euo pipefail

build=$1
libdir=$2
version=$3
sanitize=${4:-}
source "$(dirname "$0")/../support/kestav_conf.sh"
conf=$kestav_conf

work=$(mktemp -d /tmp/kestav-consumer-XXXXXX)
take_kestav_conf "$work"
trap 'give_back_kestav_conf; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Consumers of a sanitized library must load the sanitizer runtime first.
flags=()
if [[ -n $sanitize ]]; then flags=(-fsanitize="$sanitize"); fi

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }

# What a developer expects to find after the install.
tools=()
if [[ -e $build/tools/kestav-check ]]; then tools=(bin/kestav-check share/man/man1/kestav-check.1.gz share/man/man5/kestav.conf.5.gz); fi
for f in "$libdir/libkestav.so.1" "$libdir/libkestav.so" include/kestav.h \
         "$libdir/pkgconfig/kestav.pc" "$libdir/cmake/kestav/kestavConfig.cmake" \
         "$libdir/cmake/kestav/kestavConfigVersion.cmake" \
         share/man/man3/kestav.3.gz "${tools[@]}"; do
  [[ -e $prefix/$f ]] || fail "not installed: $f"
done
[[ $(readlink "$prefix/$libdir/libkestav.so") == libkestav.so.1 ]] || fail "libkestav.so link"
soname=$(objdump -p "$prefix/$libdir/libkestav.so.1" | awk '$1 == "SONAME" {print $2}')
[[ $soname == libkestav.so.1 ]] || fail "SONAME is '$soname'"

mkdir -p "$work/c/src"
cat >"$work/c/src/main.c" <<'C'
#include <kestav.h>

static int drop(void) {   /* NULL from <kestav.h> alone, as the README writes it */
    return kestav_error("app", NULL, "no sub-module, and the row has a list");
}

#include <stdio.h>

int main(void) {
    if (kestav_init() != 0) return 1;
    int written = kestav_info("app", "io", "hello from %s %d", "C", 99);
    int dropped = kestav_debug("app", "io", "below the threshold") + drop();
    printf("written %d dropped %d first row %s\n", written > 0, dropped, g_allmodules[0].name);
    kestav_uninit();
    return 0;
}
C
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion kestav) == "$version" ]] || fail "pkg-config --modversion"
read -ra pc <<<"$(pkg-config --cflags --libs kestav)"
gcc -std=c99 -Wall -Wextra -Werror "${flags[@]}" -o "$work/c/app" "$work/c/src/main.c" "${pc[@]}"

mkdir -p "$work/cxx"
cat >"$work/cxx/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(kestav_consumer CXX)
find_package(kestav ${version%%.*} REQUIRED)
add_executable(app main.cpp)
target_link_libraries(app PRIVATE kestav::kestav)
CMAKE
cat >"$work/cxx/main.cpp" <<'CPP'
#include <kestav.h>
#include <iostream>
#include <string>

int main() {
    if (kestav_init() != 0) return 1;
    const std::string who = "C++";
    int n = kestav_error("svc", nullptr, "hello from %s", who.c_str());
    std::cout << "written " << (n > 0) << '\n';
    kestav_uninit();
}
CPP
cmake -S "$work/cxx" -B "$work/cxx/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >"$work/cxx.log" 2>&1 &&
  cmake --build "$work/cxx/build" >>"$work/cxx.log" 2>&1 || { cat "$work/cxx.log"; fail "C++ consumer"; }

umask 022
cat >"$conf" <<CONF
# written by the consumer test
app=outputto=/dev/stdout:level=INFO:modules=io:files=main.c
svc=outputto=$work/svc.log
CONF

stamp='\[[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\]'
out=$(LD_LIBRARY_PATH=$prefix/$libdir "$work/c/app")
expected_line="^$stamp INFO:\(main\.c,11\) app\.io: hello from C 99\$"
[[ $(sed -n 1p <<<"$out") =~ $expected_line ]] || fail "C program's log line: $out"
[[ $(sed -n 2p <<<"$out") == "written 1 dropped 0 first row app" ]] || fail "C program: $out"
[[ $(wc -l <<<"$out") -eq 2 ]] || fail "C program wrote more: $out"

out=$("$work/cxx/build/app")
[[ $out == "written 1" ]] || fail "C++ program: $out"
line=$(cat "$work/svc.log")
expected_line="^$stamp ERROR:\(main\.cpp,8\) svc: hello from C\+\+\$"
[[ $line =~ $expected_line ]] || fail "C++ program's log file: $line"

# The installed checker reads the same file.
if ((${#tools[@]})); then
  grep -q '^WRITTEN: written to stdout$' <<<"$("$prefix/bin/kestav-check" --test app io main.c INFO)" ||
    fail "installed kestav-check"
fi
echo "consumer test passed"
