# The two programs of clients/ built against an installed kestav and run the
# way a developer would: a C program with gcc and pkg-config, a C++ program
# with find_package(kestav). Sourced by consumer_test.sh and package_test.sh,
# which define fail().
#
#     build_clients WORK MAJOR [FLAG...]
#         pkg-config and CMake find the installation by their own search
#         paths (PKG_CONFIG_PATH and CMAKE_PREFIX_PATH when not in /usr)
#     run_clients WORK CONF VERSION
#         writes the configuration CONF and checks what both programs log
#         (run with LD_LIBRARY_PATH when the library is not in /usr)
kestav_clients=$(cd "$(dirname "${BASH_SOURCE[0]}")/clients" && pwd)

build_clients() {
  local work=$1 major=$2
  shift 2
  local pc
  read -ra pc <<<"$(pkg-config --cflags --libs kestav)"
  gcc -std=c99 -Wall -Wextra -Werror "$@" -o "$work/c-app" "$kestav_clients/main.c" "${pc[@]}" ||
    fail "C consumer"
  cmake -S "$kestav_clients" -B "$work/cxx-build" -DKESTAV_MAJOR="$major" \
    -DCMAKE_CXX_FLAGS="$*" -DCMAKE_EXE_LINKER_FLAGS="$*" >"$work/cxx.log" 2>&1 &&
    cmake --build "$work/cxx-build" >>"$work/cxx.log" 2>&1 || { cat "$work/cxx.log"; fail "C++ consumer"; }
}

run_clients() {
  local work=$1 conf=$2 version=$3
  (umask 022 && cat >"$conf") <<CONF
# written by the consumer test
app=outputto=/dev/stdout:level=INFO:modules=io:files=main.c
svc=outputto=$work/svc.log
CONF
  local stamp='\[[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\]'
  local at out expected
  at=$(grep -n 'hello from %s %d' "$kestav_clients/main.c" | cut -d: -f1)
  out=$("$work/c-app")
  expected="^$stamp INFO:\(main\.c,$at\) app\.io: hello from C 99\$"
  [[ $(sed -n 1p <<<"$out") =~ $expected ]] || fail "C program's log line: $out"
  [[ $(sed -n 2p <<<"$out") == "written 1 dropped 0 first row app" ]] || fail "C program: $out"
  [[ $(sed -n 3p <<<"$out") == "headers $version" ]] || fail "C program's version macros: $out"
  [[ $(wc -l <<<"$out") -eq 3 ]] || fail "C program wrote more: $out"

  out=$("$work/cxx-build/app")
  [[ $out == "written 1" ]] || fail "C++ program: $out"
  at=$(grep -n 'hello from %s"' "$kestav_clients/main.cpp" | cut -d: -f1)
  expected="^$stamp ERROR:\(main\.cpp,$at\) svc: hello from C\+\+\$"
  [[ $(cat "$work/svc.log") =~ $expected ]] || fail "C++ program's log file: $(cat "$work/svc.log")"
}
