# The lock-free containers must use the 16-byte compare-and-exchange
# instruction inline, never a library call that may fall back to a lock
# (as a 16-byte std::atomic or __atomic builtin does through libatomic).
# The race-detector build uses the instrumented builtin on purpose, so the
# check runs in the other builds only.
if(NOT PLINTH_SANITIZE MATCHES "thread")
  find_program(PLINTH_OBJDUMP objdump)
  if(PLINTH_OBJDUMP)
    add_test(NAME tslist_inline_cmpxchg16b
      COMMAND bash -c [=[
        set -e
        dis=$("$0" -d --no-show-raw-insn "$1")
        for fn in TSListBase_Push TSListBase_Pop TSListBase_SwapList TSQueueBase_Push TSQueueBase_Pop TSQueue_PopIntoFreeList; do
          body=$(printf '%s\n' "$dis" | awk -v f="<$fn>:" '$2 == f {on=1; next} on && /^[0-9a-f]+ </ {exit} on')
          printf '%s\n' "$body" | grep -q 'lock cmpxchg16b' || { echo "$fn: no inline cmpxchg16b"; exit 1; }
          if printf '%s\n' "$body" | grep -E 'call.*(atomic|lock)'; then echo "$fn calls a library atomic"; exit 1; fi
        done
        if nm -D --undefined-only "$1" | grep -q '__atomic_'; then echo "imports a library atomic"; exit 1; fi
        echo "inline cmpxchg16b in every container entry point"
      ]=] ${PLINTH_OBJDUMP} $<TARGET_FILE:plinth>)
  endif()
endif()
