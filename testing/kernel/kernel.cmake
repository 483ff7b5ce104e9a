# The test kernel: a small freestanding aarch64 kernel, as a flat image with
# a code part and a data part, that reports what the boot stub handed it on
# the serial console and powers the machine off.  Included by the target
# build; defines test_kernel, TEST_KERNEL_IMAGE and TEST_KERNEL_CODE_BYTES.
#
# A second flat image of the same code, the wide kernel, has a data part five
# times its code part (TEST_KERNEL_WIDE_IMAGE, TEST_KERNEL_WIDE_CODE_BYTES):
# booted on firmware that protects it, a protection call with a wrong length
# shows in the attributes of the data part's later pages.

set(TEST_KERNEL_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TEST_KERNEL_CODE_BYTES 0x10000)
set(TEST_KERNEL_DATA_BYTES 0x10000)
set(TEST_KERNEL_IMAGE ${CMAKE_BINARY_DIR}/test-kernel.bin)
set(TEST_KERNEL_WIDE_CODE_BYTES ${TEST_KERNEL_CODE_BYTES})
set(TEST_KERNEL_WIDE_DATA_BYTES 0x50000)
set(TEST_KERNEL_WIDE_IMAGE ${CMAKE_BINARY_DIR}/test-kernel-wide.bin)

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE TEST_KERNEL_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

file(GLOB TEST_KERNEL_SOURCES CONFIGURE_DEPENDS
    ${TEST_KERNEL_DIR}/*.cpp ${TEST_KERNEL_DIR}/*.c ${TEST_KERNEL_DIR}/*.S)

# Everything in the kernel, and any library linked into it, is built with
# these: position independent by construction (PC-relative addressing, no
# GOT), BTI landing pads and return-address signing, no FP/SIMD registers
# and no unaligned accesses (so it also runs with the MMU off).
add_library(test_kernel_flags INTERFACE)
target_include_directories(test_kernel_flags INTERFACE ${TEST_KERNEL_DIR})
target_compile_options(test_kernel_flags INTERFACE
    -ffreestanding -nostdinc "SHELL:-isystem ${TEST_KERNEL_COMPILER_INCLUDE}"
    -fno-pic -fno-pie -mcmodel=small
    -mbranch-protection=standard -mgeneral-regs-only -mstrict-align -mno-outline-atomics
    -O2 -ffunction-sections -fdata-sections -fno-common
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
set_source_files_properties(${TEST_KERNEL_DIR}/libc.cpp
    PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)

add_library(test_kernel_objects OBJECT ${TEST_KERNEL_SOURCES})
target_link_libraries(test_kernel_objects PUBLIC test_kernel_flags)

# Linked twice: at 0 for the image, and at another 64 KiB-aligned base. The
# two flat images must be identical, which proves the code holds no absolute
# address of its own.
foreach(variant image moved wide)
    set(base 0)
    set(data_bytes ${TEST_KERNEL_DATA_BYTES})
    if(variant STREQUAL moved)
        set(base 0x40000000)
    elseif(variant STREQUAL wide)
        set(data_bytes ${TEST_KERNEL_WIDE_DATA_BYTES})
    endif()
    add_executable(test_kernel_${variant} $<TARGET_OBJECTS:test_kernel_objects>)
    set_target_properties(test_kernel_${variant} PROPERTIES
        OUTPUT_NAME test-kernel-${variant}.elf SUFFIX "" LINKER_LANGUAGE CXX
        LINK_DEPENDS ${TEST_KERNEL_DIR}/kernel.ld)
    target_link_libraries(test_kernel_${variant} PRIVATE test_kernel_flags)
    target_link_options(test_kernel_${variant} PRIVATE
        -nostdlib -static
        -Wl,-T,${TEST_KERNEL_DIR}/kernel.ld
        -Wl,--defsym,KERNEL_BASE=${base}
        -Wl,--defsym,KERNEL_CODE_BYTES=${TEST_KERNEL_CODE_BYTES}
        -Wl,--defsym,KERNEL_DATA_BYTES=${data_bytes}
        -Wl,--gc-sections -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments
        -Wl,-Map,${CMAKE_BINARY_DIR}/test-kernel-${variant}.map)
endforeach()

include(${TEST_KERNEL_DIR}/fdt.cmake)

set(moved_flat ${CMAKE_BINARY_DIR}/test-kernel-moved.bin)
add_custom_command(OUTPUT ${TEST_KERNEL_IMAGE}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:test_kernel_image> ${TEST_KERNEL_IMAGE}.tmp
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:test_kernel_moved> ${moved_flat}
    COMMAND ${CMAKE_COMMAND} -E compare_files ${TEST_KERNEL_IMAGE}.tmp ${moved_flat}
    COMMAND ${CMAKE_COMMAND} -E rename ${TEST_KERNEL_IMAGE}.tmp ${TEST_KERNEL_IMAGE}
    DEPENDS test_kernel_image test_kernel_moved
    COMMENT "Cutting the test kernel's flat image (and checking it does not depend on its address)"
    VERBATIM)
add_custom_target(test_kernel ALL DEPENDS ${TEST_KERNEL_IMAGE})
add_custom_command(OUTPUT ${TEST_KERNEL_WIDE_IMAGE}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:test_kernel_wide> ${TEST_KERNEL_WIDE_IMAGE}
    DEPENDS test_kernel_wide
    COMMENT "Cutting the wide test kernel's flat image"
    VERBATIM)
add_custom_target(test_kernel_wide_flat ALL DEPENDS ${TEST_KERNEL_WIDE_IMAGE})

# The QEMU tests need the boot image, which the target build defines after
# this file; run their registration at the end of the top-level directory.
if(EXISTS ${CMAKE_SOURCE_DIR}/testing/qemu/qemu.cmake)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
        CALL include ${CMAKE_SOURCE_DIR}/testing/qemu/qemu.cmake)
endif()
