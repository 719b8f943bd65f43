#!/usr/bin/env bash
# .ci/tidy-findings.sh LOG ROOT - the findings of a clang-tidy log as sorted
# "FILE CHECK" lines (FILE relative to ROOT, no line numbers, so that the list
# of known findings survives edits elsewhere in a file).
awk -v root="$2/" '
  function flush() { if (file != "") print file, (check != "" ? check : "unknown"); file = ""; check = "" }
  /^\/.*:[0-9]+:[0-9]+: (warning|error): / {
    flush()
    file = $0; sub(/:[0-9]+:[0-9]+: .*/, "", file)
    if (index(file, root) == 1) file = substr(file, length(root) + 1)
    if (match($0, /\[[A-Za-z0-9.,-]+\]$/)) { check = substr($0, RSTART + 1, RLENGTH - 2); sub(/,-warnings-as-errors/, "", check); flush() }
    next
  }
  file != "" && match($0, /\[[A-Za-z0-9.,-]+\][[:space:]]*$/) {
    check = substr($0, RSTART + 1); sub(/\][[:space:]]*$/, "", check); sub(/,-warnings-as-errors/, "", check); flush()
  }
  END { flush() }
' "$1" | sort -u
