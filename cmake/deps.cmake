# zstd and libfdt, compiled from the Debian source packages that
# scripts/fetch-deps unpacked into third_party/.

set(ZSTD_LIB_DIR "${THIRD_PARTY_DIR}/libzstd/lib")
set(FDT_LIB_DIR "${THIRD_PARTY_DIR}/device-tree-compiler/libfdt")

file(GLOB ZSTD_COMMON_SOURCES ${ZSTD_LIB_DIR}/common/*.c)
list(FILTER ZSTD_COMMON_SOURCES EXCLUDE REGEX "/(pool|threading|debug)\\.c$")
file(GLOB ZSTD_DECOMPRESS_SOURCES ${ZSTD_LIB_DIR}/decompress/*.c)
file(GLOB ZSTD_COMPRESS_SOURCES ${ZSTD_LIB_DIR}/compress/*.c)

# Only what the handover calls: no overlays (they need strtoul) and no error
# strings (their table holds pointers, which the image cannot carry).
set(FDT_SOURCES
    ${FDT_LIB_DIR}/fdt.c
    ${FDT_LIB_DIR}/fdt_ro.c
    ${FDT_LIB_DIR}/fdt_rw.c
    ${FDT_LIB_DIR}/fdt_sw.c
    ${FDT_LIB_DIR}/fdt_wip.c
    ${FDT_LIB_DIR}/fdt_empty_tree.c)

if(STUB_TARGET)
    # Heap-free, assembly-free decompressor for the image.
    add_library(zstd_target STATIC ${ZSTD_COMMON_SOURCES} ${ZSTD_DECOMPRESS_SOURCES})
    target_include_directories(zstd_target PUBLIC ${ZSTD_LIB_DIR})
    target_compile_definitions(zstd_target PRIVATE
        ZSTD_DISABLE_ASM=1 ZSTD_NO_TRACE=1 ZSTD_TRACE=0 DEBUGLEVEL=0 XXH_NO_STDLIB=1
        ZSTD_LEGACY_SUPPORT=0 ZSTD_MULTITHREAD_SUPPORT_DEFAULT=0
        "ZSTDLIB_VISIBLE=" "ZSTDLIB_HIDDEN=" "ZSTDERRORLIB_VISIBLE=" "ZSTDERRORLIB_HIDDEN=")
    target_compile_options(zstd_target PRIVATE -O2 -w)
    target_link_libraries(zstd_target PRIVATE stub_target_flags)

    add_library(fdt_target STATIC ${FDT_SOURCES})
    target_include_directories(fdt_target PUBLIC ${FDT_LIB_DIR})
    target_compile_options(fdt_target PRIVATE -O2 -w)
    target_link_libraries(fdt_target PRIVATE stub_target_flags)
else()
    # The host gets the whole of zstd, so tests can make frames of their own.
    add_library(zstd_host STATIC ${ZSTD_COMMON_SOURCES} ${ZSTD_DECOMPRESS_SOURCES} ${ZSTD_COMPRESS_SOURCES})
    target_include_directories(zstd_host PUBLIC ${ZSTD_LIB_DIR})
    target_compile_definitions(zstd_host PRIVATE ZSTD_DISABLE_ASM=1 ZSTD_NO_TRACE=1 ZSTD_TRACE=0
        ZSTD_MULTITHREAD_SUPPORT_DEFAULT=0)
    target_compile_options(zstd_host PRIVATE -O2 -w)
    set_target_properties(zstd_host PROPERTIES POSITION_INDEPENDENT_CODE ON)

    add_library(fdt_host STATIC ${FDT_SOURCES} ${FDT_LIB_DIR}/fdt_strerror.c)
    target_include_directories(fdt_host PUBLIC ${FDT_LIB_DIR})
    target_compile_options(fdt_host PRIVATE -O2 -w)
    set_target_properties(fdt_host PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
