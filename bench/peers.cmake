# Peer rows of the benchmarks: the libraries users would pick instead, when
# their Debian packages are installed (.ci/install-bench-peers.sh). Without
# them the benchmarks build and run with our rows only.
#   bench_spew      spdlog (libspdlog-dev): disabled debug(), null_sink_mt
#   bench_spinlock  absl::Mutex (libabsl-dev)
#   bench_tslist    boost.lockfree and moodycamel's queue, header-only,
#                   found by the source itself with __has_include
if(TARGET bench_spew)
  find_package(spdlog QUIET)
  if(spdlog_FOUND)
    target_link_libraries(bench_spew PRIVATE spdlog::spdlog)
    target_compile_definitions(bench_spew PRIVATE PLINTH_HAVE_SPDLOG=1)
  endif()
endif()
if(TARGET bench_spinlock)
  find_package(absl QUIET)
  if(absl_FOUND)
    target_link_libraries(bench_spinlock PRIVATE absl::synchronization)
    target_compile_definitions(bench_spinlock PRIVATE PLINTH_HAVE_ABSL=1)
  endif()
endif()
