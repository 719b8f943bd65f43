# The spew output benchmark compares the file output with spdlog's basic file
# sink when spdlog is installed (Debian libspdlog-dev, see
# .ci/install-spewout.sh). Without it only our side is built and run.
if(TARGET bench_spewout)
  find_package(spdlog QUIET)
  if(spdlog_FOUND)
    target_link_libraries(bench_spewout PRIVATE spdlog::spdlog)
    target_compile_definitions(bench_spewout PRIVATE PLINTH_HAVE_SPDLOG=1)
  else()
    message(STATUS "spdlog not found: bench_spewout runs without the spdlog comparison")
  endif()
endif()
