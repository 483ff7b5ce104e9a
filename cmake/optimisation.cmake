# Optimisation chosen per file, for the image and for the benchmark build
# that measures it (scripts/bench decompress reads the target build's own
# compile commands, so what is set here is what it measures).  The unit-test
# and fuzz builds keep their own settings.
option(STUB_PER_FILE_OPTIMISATION "Optimise each file as the boot image does" ${STUB_TARGET})

if(STUB_PER_FILE_OPTIMISATION)
    # The decoder, all of it run for every block: -O3, as zstd's own build
    # optimises it, which decodes about a tenth faster than -O2 (-Os would
    # be slower still, the content checksum at almost half the speed).  In
    # the Huffman decoder, though, -O3's loop vectoriser with its dynamic
    # cost model turns the table builders into some 10 KB of versioned
    # loops that gain nothing measurable; there -O2's very cheap cost model
    # keeps them small.
    set_source_files_properties(${ZSTD_COMMON_SOURCES} ${ZSTD_DECOMPRESS_SOURCES}
        PROPERTIES COMPILE_OPTIONS -O3)
    set_source_files_properties(${ZSTD_LIB_DIR}/decompress/huf_decompress.c
        PROPERTIES COMPILE_OPTIONS "-O3;-fvect-cost-model=very-cheap")

    # Code that runs once per boot (the formatter, option parsing, the
    # handover and the rest of the stub's own code): -Os.  The C-library
    # copy loops keep the settings of their own (cmake/target.cmake).
    set(cold_sources ${STUB_SOURCES})
    list(REMOVE_ITEM cold_sources ${CMAKE_SOURCE_DIR}/lib/libc.cpp)
    set_source_files_properties(${cold_sources} PROPERTIES COMPILE_OPTIONS -Os)
    # libfdt, though run once per boot too, keeps the -O2 its own build
    # gives it (cmake/deps.cmake) on purpose: -Os would save 160 bytes but
    # walk the tree's entries (the reservations, for one) three times slower.
endif()
