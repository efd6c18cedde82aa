#!/usr/bin/env bash
# Compiles the macOS-only C++ sources of src/platform (*_macos.cpp), and the tests' macOS branch
# (tests/support/process_facts_macos.hpp: the process table and sockets through libproc and
# sysctl, where Linux reads /proc), in syntax-only mode with clang, with every warning an error,
# against the few Apple declarations glibc lacks (beside this script, as Apple's SDK declares
# them). A Linux build never compiles these files, so without this a typo in them would first
# show on a Mac. Then it breaks them in typical ways and expects each broken copy to be refused,
# so that a check that lets everything through shows up as a failure.
#   check_macos_sources.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
command -v clang++ > /dev/null || { echo "check_macos_sources: clang++ is missing" >&2; exit 1; }

compile() {
  clang++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -include "$here/apple_spawn.h" \
    -isystem "$here/include" -I "$root/src" "$1"
}

for source in "$root"/src/platform/*_macos.cpp; do
  compile "$source"
  echo "check_macos_sources: $(basename "$source") compiles"
done

# The tests' helper as a test includes it, its macOS branch taken (the macro stands for
# __APPLE__, which would change the system headers too).
compile_tests_branch() {
  echo '#include "support/process_facts.hpp"' |
    clang++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DTAVRO_CHECK_MACOS_BRANCH \
      -isystem "$here/include" -I "$1" -I "$root/src" -x c++ -
}
compile_tests_branch "$root/tests"
echo "check_macos_sources: tests/support/process_facts_macos.hpp compiles"

# Each mutation: the file, a sed expression that must change it, and the fault it stands for.
mutations=(
  'system_macos.cpp|s/posix_spawn_file_actions_addinherit_np(actions, fd)/posix_spawn_file_actions_addinherit(actions, fd)/|a spawn call Apple does not have'
  'system_macos.cpp|s/return POSIX_SPAWN_CLOEXEC_DEFAULT;/return POSIX_SPAWN_CLOEXEC;/|an unknown spawn flag'
  'system_macos.cpp|s/_NSGetExecutablePath(buf, \&size)/_NSGetExecutablePath(buf, size)/|a size passed by value where dyld takes its address'
)
# The same for the tests' helper: the file, the expression and the fault.
test_mutations=(
  'process_facts_macos.hpp|s/proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, \&info, sizeof info)/proc_pidinfo(pid, PROC_PIDTBSDINFO, \&info, sizeof info)/|a libproc call without its argument'
  'process_facts_macos.hpp|s/socket.psi.soi_qlen/socket.psi.soi_qlength/|a socket field libproc names otherwise'
  'process_facts_macos.hpp|s/info.pbi_ppid/info.pbi_parent/|a process field libproc names otherwise'
  'process_facts_macos.hpp|s/KERN_PROCARGS2/KERN_PROC_ARGS/|an unknown sysctl name'
)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tests/support"
# Breaks `original` into `broken` with `expr`; the check (the command after them, which compiles
# the broken copy) must refuse it, or that fault would go unseen.
expect_refused() {
  local original=$1 broken=$2 expr=$3 fault=$4
  shift 4
  sed "$expr" "$original" > "$broken"
  if cmp -s "$broken" "$original"; then
    echo "check_macos_sources: the mutation for $fault no longer applies: $expr" >&2
    exit 1
  fi
  if "$@" > "$work/out" 2>&1; then
    echo "check_macos_sources: $fault went through the check: $expr" >&2
    exit 1
  fi
  echo "check_macos_sources: refused $fault"
}
for m in "${test_mutations[@]}"; do
  IFS='|' read -r file expr fault <<< "$m"
  cp "$root"/tests/support/process_facts*.hpp "$work/tests/support/"
  expect_refused "$root/tests/support/$file" "$work/tests/support/$file" "$expr" "$fault" \
    compile_tests_branch "$work/tests"
done
for m in "${mutations[@]}"; do
  IFS='|' read -r file expr fault <<< "$m"
  expect_refused "$root/src/platform/$file" "$work/$file" "$expr" "$fault" compile "$work/$file"
done
