#!/usr/bin/env bash
# tools/check-layering.sh [SOURCE_ROOT] - checks the include rules of the
# library's folders (plinth/README.md, "Include rules") and prints one line
# per broken rule, naming the file, the include and the rule. Exit status 1
# when any rule is broken, 0 otherwise.
#
# Rules:
#   folder    an include of the library's own headers names its folder:
#             "plinth/NAME.h" (public) or "FOLDER/FILE.h" (plinth/FOLDER/)
#   private   FOLDER/*_private.h is included from plinth/FOLDER/ and
#             tests/FOLDER/ only
#   layer     plinth/A/ includes a header of folder B only when B is not above
#             A in the layer order, or B is dbg (the reporting interface), or
#             the include is on the list of upward includes in
#             plinth/README.md
#   public    a public header includes public headers only
#   module    crashhandler/ includes public headers, the module interface
#             (iface/) and its own files only
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd) || exit 2
cd "$root" || exit 2

layers=(base platform threadtools memalloc dbg spewout minidump kprof validator)
layer_of() {  # folder -> index, or empty
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
}
# The folder that implements a public header.
folder_of_public() {
  case "$1" in
    plinthbase) echo base ;;
    check) echo dbg ;;
    testthread | threadtools_*) echo threadtools ;;
    *) [ -d "plinth/$1" ] && echo "$1" || echo "" ;;
  esac
}

# The upward includes allowed by name: "FILE HEADER" pairs from the list in
# plinth/README.md (lines "- `FILE` includes `HEADER`: why").
allowed=$(sed -n '/<!-- upward-includes:begin -->/,/<!-- upward-includes:end -->/p' plinth/README.md 2>/dev/null |
  sed -n 's/^- `\([^`]*\)` includes `\([^`]*\)`.*/\1 \2/p')
is_allowed() { grep -qxF "$1 $2" <<<"$allowed"; }

broken=0
report() {  # file line include rule text
  echo "$1:$2: #include \"$3\": $4: $5"
  broken=$((broken + 1))
}

# Quoted includes of one file: "LINE INCLUDE" per line.
includes_of() { grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$1" | sed 's/^\([0-9]*\):.*"\([^"]*\)".*/\1 \2/'; }

check_library_file() {
  local file=$1 own=${1#plinth/}
  own=${own%%/*}
  local own_layer
  own_layer=$(layer_of "$own")
  while read -r line inc; do
    [ -n "$inc" ] || continue
    local dir=${inc%%/*} target folder
    if [ "$inc" = crashhandler_iface.h ]; then
      continue  # the module interface, in iface/ (its own include directory)
    fi
    if [ "$inc" = "$dir" ]; then
      report "$file" "$line" "$inc" folder "an include names its folder (FOLDER/FILE.h or plinth/NAME.h)"
      continue
    fi
    if [ "$dir" = plinth ]; then
      target=${inc#plinth/}
      target=${target%.h}
      folder=$(folder_of_public "$target")
    elif [ -d "plinth/$dir" ]; then
      folder=$dir
      case "$inc" in
        *_private.h)
          if [ "$folder" != "$own" ]; then
            report "$file" "$line" "$inc" private "a _private.h header is for its own folder ($folder) only"
            continue
          fi ;;
      esac
    else
      report "$file" "$line" "$inc" folder "no such folder: plinth/$dir"
      continue
    fi
    [ -n "$folder" ] || continue
    [ "$folder" = dbg ] && continue
    local inc_layer
    inc_layer=$(layer_of "$folder")
    [ -n "$inc_layer" ] && [ -n "$own_layer" ] || continue
    if [ "$inc_layer" -gt "$own_layer" ] && ! is_allowed "$file" "$inc"; then
      report "$file" "$line" "$inc" layer "$own may not include $folder (above it in the layer order) unless the include is on the upward list in plinth/README.md"
    fi
  done < <(includes_of "$file")
}

check_public_header() {
  local file=$1
  while read -r line inc; do
    [ -n "$inc" ] || continue
    case "$inc" in
      plinth/*) [ -f "public/$inc" ] && continue ;;
    esac
    report "$file" "$line" "$inc" public "a public header includes public headers only"
  done < <(includes_of "$file")
}

check_module_file() {
  local file=$1
  while read -r line inc; do
    [ -n "$inc" ] || continue
    case "$inc" in
      plinth/*) [ -f "public/$inc" ] && continue ;;
      iface/* | crashhandler_iface.h) continue ;;
    esac
    [ -f "$(dirname "$file")/$inc" ] || [ -f "crashhandler/$inc" ] && continue
    report "$file" "$line" "$inc" module "the module sees only the public headers, the module interface and its own files"
  done < <(includes_of "$file")
}

check_test_file() {
  local file=$1 own=${1#tests/}
  own=${own%%/*}
  while read -r line inc; do
    case "$inc" in
      *_private.h)
        local dir=${inc%%/*}
        if [ -d "plinth/$dir" ] && [ "$dir" != "$own" ]; then
          report "$file" "$line" "$inc" private "a _private.h header is for its own folder's tests (tests/$dir/) only"
        fi ;;
    esac
  done < <(includes_of "$file")
}

while IFS= read -r f; do
  case "$f" in
    plinth/*/*) check_library_file "$f" ;;
    plinth/*.cpp | plinth/*.h) report "$f" 0 "-" folder "no source lives directly in plinth/" ;;
  esac
done < <(find plinth -name '*.cpp' -o -name '*.h' | sort)
while IFS= read -r f; do check_public_header "$f"; done < <(find public -name '*.h' | sort)
if [ -d crashhandler ]; then
  while IFS= read -r f; do check_module_file "$f"; done < <(find crashhandler -name '*.cpp' -o -name '*.h' | sort)
fi
if [ -d tests ]; then
  while IFS= read -r f; do check_test_file "$f"; done < <(find tests -name '*.cpp' -o -name '*.h' | sort)
fi

if [ "$broken" -gt 0 ]; then
  echo "layering: $broken include rule(s) broken"
  exit 1
fi
echo "layering: every include follows the rules"
