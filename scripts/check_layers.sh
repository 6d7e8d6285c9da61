#!/usr/bin/env bash
# Checks that every source file includes only what its layer may include, and
# fails with "file:line includes X above its floor" for each one that does not.
#   scripts/check_layers.sh [--libraries] [ROOT]
# ROOT defaults to the repository. --libraries checks only the third-party
# rows: no Qt, Boost, JSON, OpenSSL or compression library below
# platform/<layer>/.
set -euo pipefail

# --- the rules ------------------------------------------------------------------
# A file's zone is its folder (files outside these folders are not checked):
#   free      tests/ bench/ fuzz/ tools/: anything
#   gui       gui/, the Qt GUI and the program's main.cpp
#   ground    platform/*.h platform/*.cpp
#   fake      platform/fake/
#   layer     platform/<layer>/
#   api       include/
#   engine url settings tray harvest prefetch cache: the core, a zone and a
#             floor each; a part includes only the floors below it
# An include's kind is named the same way ("harvest/x.h" is of kind harvest,
# "platform/http/x.h" of kind layer, velonix_core.h api), plus:
#   system  <...> that is none of the below (the C and C++ libraries, POSIX)
#   qt boost json openssl test    <Q...> <QtX/...>, <boost/...>, <nlohmann/...>,
#                                 <openssl/...>, <gtest/...> <gmock/...>
#   compression                   <zlib.h> <zconf.h>, <brotli/...>, <zstd.h>
#                                 <zstd_errors.h> <zdict.h>: platform/<layer>/ only
#   other   any other quoted path
# zone     may include
read -r -d '' RULES <<'EOF' || true
ground   system ground
fake     system ground fake
layer    system ground layer boost json openssl compression
url      system ground url
settings system ground url settings
tray     system ground url tray
harvest  system ground url harvest
prefetch system ground url prefetch
cache    system ground url settings cache
engine   system ground url settings tray harvest prefetch cache engine
api      system ground api url settings tray harvest prefetch cache engine
gui      system ground api url settings tray harvest prefetch cache engine layer gui qt boost json openssl
EOF
LIBRARY_KINDS="qt boost json openssl compression"
ZONE_FOLDERS="engine url settings tray harvest prefetch cache gui"
# ---------------------------------------------------------------------------------

libraries_only=0
if [ "${1:-}" = "--libraries" ]; then
  libraries_only=1
  shift
fi
root=${1:-$(dirname "$0")/..}
cd "$root"

declare -A allowed
while read -r zone kinds; do
  [ -n "$zone" ] && allowed[$zone]=" $kinds "
done <<<"$RULES"

zone_of() {  # path relative to the root; the zone in REPLY (no subshell: a fork per include is most of the time)
  local f=$1 c
  case $f in
    tests/* | bench/* | fuzz/* | tools/*) REPLY=free; return ;;
    platform/fake/*) REPLY=fake; return ;;
    platform/*/*) REPLY=layer; return ;;
    platform/*) REPLY=ground; return ;;
    include/*) REPLY=api; return ;;
  esac
  for c in $ZONE_FOLDERS; do
    case $f in "$c"/*) REPLY=$c; return ;; esac
  done
  REPLY=free
}

kind_of() {  # the text between the include's delimiters, its delimiter, the includer's folder; the kind in REPLY
  local name=$1 delim=$2 dir=$3
  if [ "$delim" = "<" ]; then
    case $name in
      Q* | Qt*/*) REPLY=qt; return ;;
      boost/*) REPLY=boost; return ;;
      nlohmann/*) REPLY=json; return ;;
      openssl/*) REPLY=openssl; return ;;
      zlib.h | zconf.h | brotli/* | zstd.h | zstd_errors.h | zdict.h) REPLY=compression; return ;;
      gtest/* | gmock/*) REPLY=test; return ;;
      velonix_core.h) REPLY=api; return ;;
    esac
    REPLY=system
    return
  fi
  # A quoted name without a folder is the includer's neighbour.
  case $name in */*) ;; *) [ -e "$dir/$name" ] && name="$dir/$name" ;; esac
  case $name in
    velonix_core.h | include/velonix_core.h) REPLY=api; return ;;
    platform/fake/*) REPLY=fake; return ;;
    platform/*/*) REPLY=layer; return ;;
    platform/*) REPLY=ground; return ;;
  esac
  for c in $ZONE_FOLDERS; do
    case $name in "$c"/*) REPLY=$c; return ;; esac
  done
  REPLY=other
}

mapfile -t files < <(find . \( -path './build*' -o -path './.git' -o -path './out' \) -prune -o \
  -type f \( -name '*.h' -o -name '*.cpp' \) -print | sed 's#^\./##' | sort)

bad=0
checked=0
for f in "${files[@]}"; do
  zone_of "$f"
  zone=$REPLY
  [ "$zone" = free ] && continue
  checked=$((checked + 1))
  dir=${f%/*}
  [ "$dir" = "$f" ] && dir=.
  while IFS=: read -r line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\<\"])([^\>\"]+)[\>\"] ]]; then
      delim=${BASH_REMATCH[1]}
      name=${BASH_REMATCH[2]}
    else
      continue
    fi
    kind_of "$name" "$delim" "$dir"
    kind=$REPLY
    if ((libraries_only)) && [[ " $LIBRARY_KINDS " != *" $kind "* ]]; then continue; fi
    if [[ ${allowed[$zone]} != *" $kind "* ]]; then
      echo "$f:$line includes $name above its floor ($zone files may include:${allowed[$zone]% })"
      bad=$((bad + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$f" || true)
done

what="layers"
((libraries_only)) && what="third-party libraries below the platform layers"
if ((bad)); then
  echo "$what: $bad include(s) above their floor in $checked files (rules: top of scripts/check_layers.sh)"
  exit 1
fi
echo "$what: clean ($checked files)"
