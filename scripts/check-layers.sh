#!/usr/bin/env bash
# Checks that each layer library (a corvanel_layer() call in the CMake files) links exactly what
# the sources of its folder src/<layer>/ include (not the tests kept there, *_test.cpp): every
# other layer they name in an #include "layer/...", and each outside library whose headers they
# include (the table below).
# A link nothing includes, or an include served only by another layer's link, is reported.
# Usage: scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Outside headers (an extended regular expression on the text between <>) and the link item
# that provides them. The headers of libcurl and the database clients are not here: those
# libraries are loaded at run time, so no layer links them.
externals=(
  '^nlohmann/' 'nlohmann_json::nlohmann_json'
  '^re2/' 'PkgConfig::RE2'
  '^CLI/' 'CLI11::CLI11'
  '^httplib\.h$' 'PkgConfig::HTTPLIB'
  '^(thread|future|pthread\.h)$' 'Threads::Threads'
  '^dlfcn\.h$' '${CMAKE_DL_LIBS}'
)

# One line per call: the layer's name, then its link items.
calls=$(find . -path ./.tools -prune -o -path './build*' -prune -o -name CMakeLists.txt -print |
  sort | xargs awk '
    { sub(/#.*/, "") }
    /^[[:space:]]*corvanel_layer\(/ { call = ""; on = 1 }
    on { call = call " " $0
         if ($0 ~ /\)/) { on = 0; sub(/.*corvanel_layer\(/, "", call); sub(/\).*/, "", call)
                          gsub(/[[:space:]]+/, " ", call); sub(/^ /, "", call); print call } }')
if [ -z "$calls" ]; then
  echo "check-layers: no corvanel_layer() call found in the CMake files" >&2
  exit 1
fi
layers=$(awk '{ print $1 }' <<<"$calls")

problems=0
report() {
  echo "  $1"
  problems=$((problems + 1))
}

while read -r layer links; do
  dir=src/$layer
  if [ ! -d "$dir" ]; then
    report "corvanel_$layer: no folder $dir"
    continue
  fi
  read -r -a have <<<"$links"
  need=()
  # file:folder for each include of another layer.
  layer_includes=$(grep -rEo --include='*.cpp' --include='*.h' --exclude='*_test.cpp' '^#include "[a-z_]+/' "$dir" |
    sed -E 's/:#include "/:/; s/\/$//' || true)
  system_includes=$(grep -rEo --include='*.cpp' --include='*.h' --exclude='*_test.cpp' '^#include <[^>]+>' "$dir" |
    sed -E 's/:#include </:/; s/>$//' || true)
  for other in $layers; do
    [ "$other" = "$layer" ] && continue
    if grep -qE ":$other\$" <<<"$layer_includes"; then need+=("corvanel_$other"); fi
  done
  for ((i = 0; i < ${#externals[@]}; i += 2)); do
    if cut -d: -f2- <<<"$system_includes" | grep -qE "${externals[i]}"; then
      need+=("${externals[i + 1]}")
    fi
  done

  for item in "${need[@]}"; do
    if ! printf '%s\n' "${have[@]}" | grep -qxF -- "$item"; then
      if [[ $item == corvanel_* ]]; then
        example=$(grep -E ":${item#corvanel_}\$" <<<"$layer_includes" | head -1 | cut -d: -f1)
      else
        for ((i = 0; i < ${#externals[@]}; i += 2)); do
          if [ "${externals[i + 1]}" = "$item" ]; then pattern=${externals[i]}; fi
        done
        example=$(grep -E ":${pattern#^}" <<<"$system_includes" | head -1 | cut -d: -f1)
      fi
      report "corvanel_$layer does not link $item, which $example includes"
    fi
  done
  for item in "${have[@]}"; do
    if ! printf '%s\n' "${need[@]}" | grep -qxF -- "$item"; then
      known=false
      [[ $item == corvanel_* ]] && known=true
      for ((i = 1; i < ${#externals[@]}; i += 2)); do
        [ "${externals[i]}" = "$item" ] && known=true
      done
      if $known; then
        report "corvanel_$layer links $item, which nothing in $dir/ includes"
      else
        report "corvanel_$layer links $item, which this check does not know: add its headers to the table in scripts/check-layers.sh"
      fi
    fi
  done
done <<<"$calls"

if [ "$problems" -ne 0 ]; then
  echo "check-layers: $problems link(s) do not match the includes (CMakeLists.txt, corvanel_layer)" >&2
  exit 1
fi
echo "check-layers: the links of $(wc -l <<<"$calls") layers match their includes"
