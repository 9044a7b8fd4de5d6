#!/bin/bash
# Cross-builds envctl, the board's tool (tools/, CMake), static for armel,
# so that the ARM guest has the tool a board would have.
#
#   qemu/arm/build-envctl.sh OUTDIR     leaves OUTDIR/envctl
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
out=$(mkdir -p "$1" && cd "$1" && pwd)

command -v cmake >/dev/null || { echo "cmake missing"; exit 2; }

cat >"$out/armel.cmake" <<T
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER ${ARM_CROSS}gcc)
set(CMAKE_CXX_COMPILER ${ARM_CROSS}g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
T
cmake -S "$ARM_ROOT" -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$out/armel.cmake" \
	-DCMAKE_BUILD_TYPE=Release -DENV_BUILD_TESTS=OFF -DENV_SANITIZE=
cmake --build "$out/cmake" --target envctl -j "${JOBS:-4}"
bin=$(find "$out/cmake" -type f -name envctl -perm -u+x | head -1)
[ -n "$bin" ] || { echo "envctl not produced"; exit 2; }
file "$bin" | grep -q 'ARM.*statically linked' || { file "$bin"; echo "envctl is not a static ARM program"; exit 2; }
cp "$bin" "$out/envctl"
