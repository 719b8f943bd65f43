# The platform benchmark measures the internal path wrappers too, so it links
# the static archive (which carries them) instead of the shared library.
if(TARGET bench_platform)
  set_property(TARGET bench_platform PROPERTY LINK_LIBRARIES plinth_static benchmark::benchmark Threads::Threads)
endif()
