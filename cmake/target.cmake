# Target build: the aarch64 boot image, a PE32+ EFI application whose code
# section carries the compressed kernel.  The result is ${STUB_IMAGE}.
enable_testing()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(IMAGE_DIR ${CMAKE_SOURCE_DIR}/image)
set(CMAKE_OBJCOPY aarch64-linux-gnu-objcopy CACHE FILEPATH "objcopy for the target")
set(CMAKE_READELF aarch64-linux-gnu-readelf CACHE FILEPATH "readelf for the target")
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "objdump for the target")

# The compiler's own freestanding headers (stddef.h, stdint.h, stdarg.h,
# stdbool.h); nothing of the cross C library is seen.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE STUB_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Everything that ends up in the image, zstd and libfdt included, is built
# with these.
add_library(stub_target_flags INTERFACE)
target_compile_definitions(stub_target_flags INTERFACE STUB_TARGET=1)
target_include_directories(stub_target_flags INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_options(stub_target_flags INTERFACE
    -ffreestanding -nostdinc
    "SHELL:-isystem ${IMAGE_DIR}/libc/include" "SHELL:-isystem ${STUB_COMPILER_INCLUDE}"
    -fpie -fvisibility=hidden
    "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-include ${IMAGE_DIR}/hidden.h>"
    -mbranch-protection=standard -mno-outline-atomics
    -O2 -ffunction-sections -fdata-sections
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

# The kernel the image carries.  Empty settings take the test kernel of this
# build, or a small stand-in while the tree has none.
set(STUB_KERNEL_IMAGE "" CACHE FILEPATH "Kernel image the boot image carries (empty: the test kernel)")
set(STUB_KERNEL_CODE_BYTES "" CACHE STRING "Length of the kernel's executable part, a multiple of 64 KiB")

if(EXISTS ${CMAKE_SOURCE_DIR}/testing/kernel/kernel.cmake)
    include(${CMAKE_SOURCE_DIR}/testing/kernel/kernel.cmake)
endif()

set(payload_kernel_depends)
if(STUB_KERNEL_IMAGE)
    get_filename_component(STUB_PAYLOAD_KERNEL "${STUB_KERNEL_IMAGE}" ABSOLUTE)
    set(STUB_PAYLOAD_CODE_BYTES "${STUB_KERNEL_CODE_BYTES}")
    # A kernel from outside is checked now, so a wrong one stops the
    # configuration with the checker's own words.
    execute_process(COMMAND ${Python3_EXECUTABLE} ${IMAGE_DIR}/make-payload.py
                            "${STUB_PAYLOAD_KERNEL}" "${STUB_PAYLOAD_CODE_BYTES}"
        RESULT_VARIABLE kernel_ok ERROR_VARIABLE kernel_error ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT kernel_ok EQUAL 0)
        # Indented text is printed as it is, not wrapped.
        message(FATAL_ERROR " ${kernel_error}")
    endif()
    set(payload_kernel_depends "${STUB_PAYLOAD_KERNEL}")
elseif(TARGET test_kernel AND DEFINED TEST_KERNEL_IMAGE)
    set(STUB_PAYLOAD_KERNEL "${TEST_KERNEL_IMAGE}")
    set(STUB_PAYLOAD_CODE_BYTES "${TEST_KERNEL_CODE_BYTES}")
    if(STUB_KERNEL_CODE_BYTES)
        set(STUB_PAYLOAD_CODE_BYTES "${STUB_KERNEL_CODE_BYTES}")
    endif()
    set(payload_kernel_depends test_kernel "${TEST_KERNEL_IMAGE}")
else()
    set(STUB_PAYLOAD_KERNEL ${CMAKE_BINARY_DIR}/dummy-kernel.bin)
    set(STUB_PAYLOAD_CODE_BYTES 0x10000)
    if(STUB_KERNEL_CODE_BYTES)
        set(STUB_PAYLOAD_CODE_BYTES "${STUB_KERNEL_CODE_BYTES}")
    endif()
    add_custom_command(OUTPUT ${STUB_PAYLOAD_KERNEL}
        COMMAND ${Python3_EXECUTABLE} ${IMAGE_DIR}/make-dummy-kernel.py ${STUB_PAYLOAD_KERNEL}
        DEPENDS ${IMAGE_DIR}/make-dummy-kernel.py
        COMMENT "Writing a stand-in kernel")
    set(payload_kernel_depends "${STUB_PAYLOAD_KERNEL}")
endif()
message(STATUS "Boot image payload: ${STUB_PAYLOAD_KERNEL}, code part ${STUB_PAYLOAD_CODE_BYTES}")

set(PAYLOAD_FRAME ${CMAKE_BINARY_DIR}/payload.zst)
set(PAYLOAD_PARAMS ${CMAKE_BINARY_DIR}/payload-params.h)
add_custom_command(OUTPUT ${PAYLOAD_FRAME} ${PAYLOAD_PARAMS}
    COMMAND ${Python3_EXECUTABLE} ${IMAGE_DIR}/make-payload.py
            "${STUB_PAYLOAD_KERNEL}" "${STUB_PAYLOAD_CODE_BYTES}" ${PAYLOAD_FRAME} ${PAYLOAD_PARAMS}
    DEPENDS ${payload_kernel_depends} ${IMAGE_DIR}/make-payload.py
    COMMENT "Compressing the kernel into the payload frame"
    VERBATIM)

# The C-library routines (lib/libc.cpp) are plain loops; they must not be
# turned back into calls to themselves.
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libc.cpp
    PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)

file(GLOB STUB_ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/aarch64/*.cpp)
# Everything but the payload, compiled once for every image of this build.
add_library(tavro_stub_objects OBJECT ${STUB_SOURCES} ${STUB_ARCH_SOURCES}
    ${IMAGE_DIR}/header.S ${IMAGE_DIR}/payload_target.cpp)
target_compile_options(tavro_stub_objects PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wno-unused-parameter>)
target_link_libraries(tavro_stub_objects PRIVATE stub_target_flags zstd_target fdt_target)

# One boot image: the stub around the payload frame and parameters in DIR,
# linked as DIR/tavro.elf (target NAME), checked and cut to DIR/tavro.efi.
function(stub_boot_image name dir frame params)
    add_executable(${name} $<TARGET_OBJECTS:tavro_stub_objects> ${IMAGE_DIR}/payload.S ${params})
    set_target_properties(${name} PROPERTIES OUTPUT_NAME tavro.elf SUFFIX ""
        RUNTIME_OUTPUT_DIRECTORY ${dir} LINK_DEPENDS ${IMAGE_DIR}/image.ld)
    target_include_directories(${name} PRIVATE ${dir})
    target_link_libraries(${name} PRIVATE stub_target_flags zstd_target fdt_target)
    target_link_options(${name} PRIVATE
        -nostdlib -static
        -Wl,-T,${IMAGE_DIR}/image.ld
        -Wl,--gc-sections
        -Wl,--emit-relocs
        -Wl,--orphan-handling=error
        -Wl,--build-id=none
        -Wl,-z,norelro
        -Wl,-z,noexecstack
        -Wl,--no-warn-rwx-segments
        -Wl,-Map,${dir}/tavro.map)
    add_custom_command(OUTPUT ${dir}/tavro.efi
        COMMAND ${Python3_EXECUTABLE} ${IMAGE_DIR}/check-image.py
                --readelf ${CMAKE_READELF} --objcopy ${CMAKE_OBJCOPY}
                $<TARGET_FILE:${name}> ${dir}/tavro.efi
        DEPENDS ${name} ${IMAGE_DIR}/check-image.py
        COMMENT "Checking the stub and cutting the boot image ${dir}/tavro.efi"
        VERBATIM)
endfunction()

set(payload_depends "${PAYLOAD_FRAME};${PAYLOAD_PARAMS}")
set(STUB_IMAGE ${CMAKE_BINARY_DIR}/tavro.efi)
stub_boot_image(tavro_stub ${CMAKE_BINARY_DIR} ${PAYLOAD_FRAME} ${PAYLOAD_PARAMS})
add_custom_target(boot_image ALL DEPENDS ${STUB_IMAGE})

# The same stub around the wide test kernel (a data part five times its code
# part), for the QEMU tests of the image protection.
if(TARGET test_kernel_wide_flat)
    set(wide_dir ${CMAKE_BINARY_DIR}/wide)
    file(MAKE_DIRECTORY ${wide_dir})
    add_custom_command(OUTPUT ${wide_dir}/payload.zst ${wide_dir}/payload-params.h
        COMMAND ${Python3_EXECUTABLE} ${IMAGE_DIR}/make-payload.py
                ${TEST_KERNEL_WIDE_IMAGE} ${TEST_KERNEL_WIDE_CODE_BYTES}
                ${wide_dir}/payload.zst ${wide_dir}/payload-params.h
        DEPENDS test_kernel_wide_flat ${TEST_KERNEL_WIDE_IMAGE} ${IMAGE_DIR}/make-payload.py
        COMMENT "Compressing the wide test kernel into its payload frame"
        VERBATIM)
    list(APPEND payload_depends ${wide_dir}/payload.zst ${wide_dir}/payload-params.h)
    set(STUB_WIDE_IMAGE ${wide_dir}/tavro.efi)
    stub_boot_image(tavro_stub_wide ${wide_dir} ${wide_dir}/payload.zst ${wide_dir}/payload-params.h)
    add_custom_target(boot_image_wide ALL DEPENDS ${STUB_WIDE_IMAGE})
endif()
set_source_files_properties(${IMAGE_DIR}/payload.S PROPERTIES OBJECT_DEPENDS "${payload_depends}")

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/image_target/tests.cmake)
    include(${CMAKE_SOURCE_DIR}/tests/image_target/tests.cmake)
endif()
