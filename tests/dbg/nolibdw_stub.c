/* Stands in for libdw.so.1 on LD_LIBRARY_PATH in a child of the symbol
   tests: the loader finds it first, and it has none of libdw's calls, so the
   library must print its stacks without file and line. */
int plinth_test_not_libdw;
