# Optimisation chosen per file, for the image and for the benchmark build
# that measures it (scripts/bench decompress reads the target build's own
# compile commands, so what is set here is what it measures).  The unit-test
# and fuzz builds keep their own settings.
option(STUB_PER_FILE_OPTIMISATION "Optimise each file as the boot image does" ${STUB_TARGET})

if(STUB_PER_FILE_OPTIMISATION)
    # Huffman and sequence decoding, where nearly all of the decompression
    # time goes: -O3 decodes about a tenth faster than -O2.  Its loop
    # vectoriser with the dynamic cost model, though, turns the Huffman
    # table builders into some 11 KB of versioned loops that gain nothing
    # measurable; -O2's very cheap cost model keeps them small.
    set_source_files_properties(
        ${ZSTD_LIB_DIR}/decompress/huf_decompress.c
        ${ZSTD_LIB_DIR}/decompress/zstd_decompress_block.c
        PROPERTIES COMPILE_OPTIONS "-O3;-fvect-cost-model=very-cheap")
    # The rest of the decoder stays at -O2: the content checksum runs over
    # every output byte and the frame and entropy-table code for every
    # block, and all of them are measurably slower at -Os (the checksum by
    # almost half the decoding speed); at -O3 they gain nothing.

    # Code that runs once per boot (libfdt, the formatter, option parsing,
    # the handover and the rest of the stub's own code): -Os.  The C-library
    # copy loops keep the settings of their own (cmake/target.cmake); other
    # programs built from libfdt's sources (the test kernel) keep theirs.
    set(cold_sources ${STUB_SOURCES})
    list(REMOVE_ITEM cold_sources ${CMAKE_SOURCE_DIR}/lib/libc.cpp)
    set_source_files_properties(${cold_sources} PROPERTIES COMPILE_OPTIONS -Os)
    set_source_files_properties(${FDT_SOURCES} PROPERTIES
        COMPILE_OPTIONS "$<$<IN_LIST:$<TARGET_PROPERTY:NAME>,fdt_target;fdt_host>:-Os>")
endif()
