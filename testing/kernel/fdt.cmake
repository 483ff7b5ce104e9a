# libfdt's read-only half for the test kernel, so that it can read back the
# device tree it was handed.  Built with the kernel's own flags; the string
# headers are the image's freestanding ones.
add_library(fdt_kernel STATIC ${FDT_LIB_DIR}/fdt.c ${FDT_LIB_DIR}/fdt_ro.c)
target_link_libraries(fdt_kernel PRIVATE test_kernel_flags)
target_include_directories(fdt_kernel SYSTEM PUBLIC ${FDT_LIB_DIR} ${CMAKE_SOURCE_DIR}/image/libc/include)
target_compile_options(fdt_kernel PRIVATE -w)

target_link_libraries(test_kernel_objects PUBLIC fdt_kernel)
foreach(variant image moved wide)
    target_link_libraries(test_kernel_${variant} PRIVATE fdt_kernel)
endforeach()
