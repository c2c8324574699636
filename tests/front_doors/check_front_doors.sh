#!/usr/bin/env bash
# check_front_doors.sh COMPILER INCLUDES_DIR "TARGET HEADER reach|hidden"...
# TARGET's include folders are read from INCLUDES_DIR/TARGET.includes, one a line.
set -uo pipefail
compiler="$1" includes_dir="$2"
shift 2
failed=0
for case in "$@"; do
  read -r target header expect <<<"$case"
  flags=()
  while IFS= read -r dir; do
    # the compiler's own folder, given as -I, would upset its #include_next order
    [ -n "$dir" ] && [ "$dir" != /usr/include ] && flags+=("-I$dir")
  done <"$includes_dir/$target.includes"
  out=$(printf '#include "%s"\n' "$header" |
    "$compiler" -std=c++20 -E -o /dev/null -x c++ "${flags[@]}" - 2>&1)
  rc=$?
  if [ "$expect" = reach ] && [ $rc -ne 0 ]; then
    printf 'FAIL %s: %s should be reachable:\n%s\n' "$target" "$header" "$out"
    failed=1
  elif [ "$expect" = hidden ] && [ $rc -eq 0 ]; then
    printf 'FAIL %s: %s is reachable behind the front door\n' "$target" "$header"
    failed=1
  elif [ "$expect" = hidden ] && ! grep -qF "$header: No such file or directory" <<<"$out"; then
    printf 'FAIL %s: %s failed for another reason than being hidden:\n%s\n' "$target" "$header" "$out"
    failed=1
  else
    printf 'ok   %s: %s %s\n' "$target" "$header" "$expect"
  fi
done
exit $failed
