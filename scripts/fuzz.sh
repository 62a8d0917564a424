#!/usr/bin/env bash
# Builds every fuzz target (the fuzz_* targets made by keld_fuzz) for libFuzzer
# and fuzzes each one for a while.
#
#   scripts/fuzz.sh <build dir> <seconds per target> [target ...]
#
# Targets may be named with or without their "fuzz_" prefix; without names all
# are fuzzed. Each target starts from its seed corpus (the CORPUS folder of its
# keld_fuzz call) plus the inputs earlier runs found, kept in
# <build dir>/fuzz-corpus/<target>. A crash, leak, time-out or out-of-memory
# input is saved in the seed corpus under crashes/, where the developer
# reviews it and, once fixed, keeps it: `make test` replays every file of the
# corpus folder, crashes/ included.
#
# Why clang 16 and not clang 14: libstdc++ 12 declares std::expected only when
# __cpp_concepts >= 202002L (conditionally trivial special members, P0848).
# clang 14 lacks that feature, so it cannot compile our code at all. clang 16
# implements P0848 but still reports 201907L because other parts of the C++20
# concepts papers are incomplete, so the build raises the macro for libstdc++
# (only <expected> tests for 202002L in libstdc++ 12). GCC has no libFuzzer,
# and AFL++'s GCC plug-in in Debian 12 refuses the current gcc-12 as a
# different version.
#
# Needs the Debian packages clang-16 and libclang-rt-16-dev. KELD_FUZZ_CC and
# KELD_FUZZ_CXX choose other compilers.
set -euo pipefail

usage() {
  echo "usage: $0 <build dir> <seconds per target> [target ...]" >&2
  exit 2
}

(($# >= 2)) || usage
build_dir=$1
seconds=$2
shift 2
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
cc=${KELD_FUZZ_CC:-clang-16}
cxx=${KELD_FUZZ_CXX:-clang++-16}

# The compiler and its libFuzzer runtime must be there before a long configure.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
# std::expected of class types is what clang 14 fails on.
cat >"$probe_dir/probe.cpp" <<'EOF'
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::expected<std::string, std::string> text = std::string(reinterpret_cast<const char*>(data), size);
  auto copy = text;
  std::expected<void, std::string> none = std::unexpected(std::move(*copy));
  return none ? 1 : 0;
}
EOF
if ! command -v "$cxx" >/dev/null 2>&1 ||
  ! "$cxx" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer,address \
    "$probe_dir/probe.cpp" -o "$probe_dir/probe" 2>"$probe_dir/probe.log"; then
  echo "fuzz.sh: $cxx cannot build a libFuzzer target with std::expected." >&2
  echo "fuzz.sh: install the Debian packages clang-16 and libclang-rt-16-dev." >&2
  head -n 20 "$probe_dir/probe.log" | sed "s/^/  /" >&2 || true
  exit 1
fi

# Everything is built with coverage instrumentation (fuzzer-no-link) and the
# sanitizers of `make test`; only the fuzz targets link libFuzzer's main.
cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined" \
  -DKELD_SANITIZE=ON \
  -DKELD_WERROR=OFF \
  -DKELD_TESTS=OFF \
  -DKELD_FUZZ_ENGINE="-fsanitize=fuzzer"

# "fuzz/dotenv/fuzz_dotenv: CXX_EXECUTABLE_LINKER__fuzz_dotenv_Debug": the
# binary's folder in the build tree mirrors its source folder.
declare -A binary_of=()
while IFS= read -r path; do
  binary_of[$(basename "$path")]=$path
done < <(ninja -C "$build_dir" -t targets all |
  sed -n 's/^\(\([^: ]*\/\)\{0,1\}fuzz_[A-Za-z0-9_]*\): CXX_EXECUTABLE_LINKER__.*/\1/p')

targets=()
if (($# > 0)); then
  for name in "$@"; do
    name=fuzz_${name#fuzz_}
    [[ -n ${binary_of[$name]:-} ]] || {
      echo "fuzz.sh: no fuzz target $name" >&2
      exit 2
    }
    targets+=("$name")
  done
else
  mapfile -t targets < <(printf '%s\n' "${!binary_of[@]}" | sort)
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi

cmake --build "$build_dir" --target "${targets[@]}"

# The CORPUS argument of the target's keld_fuzz call, else <source folder>/corpus.
corpus_of() {
  local name=$1 source_dir=$2 corpus
  corpus=$(tr '\n' ' ' <"$source_dir/CMakeLists.txt" |
    sed -n "s/.*keld_fuzz([[:space:]]*${name#fuzz_}[[:space:]][^)]*CORPUS[[:space:]]\{1,\}\([^[:space:])]*\).*/\1/p")
  corpus=${corpus//\"/}
  corpus=${corpus//\$\{CMAKE_CURRENT_SOURCE_DIR\}/$source_dir}
  corpus=${corpus//\$\{CMAKE_CURRENT_LIST_DIR\}/$source_dir}
  corpus=${corpus//\$\{PROJECT_SOURCE_DIR\}/$root}
  corpus=${corpus//\$\{CMAKE_SOURCE_DIR\}/$root}
  if [[ -z $corpus ]]; then
    corpus=$source_dir/corpus
  elif [[ $corpus != /* ]]; then
    corpus=$source_dir/$corpus
  fi
  printf '%s\n' "$corpus"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# Readable stack traces in crash reports, from whichever llvm-symbolizer exists.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$symbolizer" >/dev/null 2>&1; then
      ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
      export ASAN_SYMBOLIZER_PATH
      break
    fi
  done
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
for name in "${targets[@]}"; do
  rel=${binary_of[$name]}
  binary=$build_dir/$rel
  source_dir=$root/$(dirname "$rel")
  corpus=$(corpus_of "$name" "$source_dir")
  work=$build_dir/fuzz-corpus/$name
  crashes=$corpus/crashes
  mkdir -p "$work" "$corpus" "$crashes"
  echo "== $name: ${seconds}s from $corpus"
  # New interesting inputs go to the first folder (the build's), never into
  # the seed corpus in the source tree.
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "$corpus"; then
    failed+=("$name")
  fi
  rmdir "$crashes" 2>/dev/null || true
done

if ((${#failed[@]} > 0)); then
  echo
  echo "fuzzing found problems in: ${failed[*]}"
  for name in "${failed[@]}"; do
    dir=$(corpus_of "$name" "$root/$(dirname "${binary_of[$name]}")")/crashes
    if [[ -d $dir ]]; then
      find "$dir" -type f | sort | sed 's/^/  /'
    fi
  done
  echo "review the inputs above; once fixed, keep them: make test replays them."
  exit 1
fi
echo "fuzzed ${#targets[@]} targets for ${seconds}s each: no problems found"
