# Boot tests of the built image under QEMU with the UEFI firmware,
# registered in the target build: every case_* of every *_tests.py here
# becomes the ctest test qemu.<script>.<case> (qemu.<case> for boot_tests.py).
# Runs at the end of the top-level directory, when ${STUB_IMAGE} is known.

# Too early (the image is not defined yet): the deferred call from
# testing/kernel/kernel.cmake comes back later.
if(NOT DEFINED STUB_IMAGE)
    return()
endif()
include_guard(GLOBAL)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(qemu_dir ${CMAKE_CURRENT_LIST_DIR})
set(qemu_with_test_kernel OFF)
if(DEFINED TEST_KERNEL_IMAGE AND "${STUB_PAYLOAD_KERNEL}" STREQUAL "${TEST_KERNEL_IMAGE}")
    set(qemu_with_test_kernel ON)
else()
    message(STATUS "The image carries another kernel: only the QEMU cases that need no test kernel are registered")
endif()

file(GLOB qemu_scripts CONFIGURE_DEPENDS ${qemu_dir}/*_tests.py)
foreach(script ${qemu_scripts})
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
    get_filename_component(module ${script} NAME_WE)
    # Each script names its cases in CASES, and those that need no test
    # kernel in ANY_KERNEL (absent: all need it).
    execute_process(
        COMMAND ${Python3_EXECUTABLE} -c
            "import sys; sys.path.insert(0, sys.argv[1]); m = __import__(sys.argv[2]); any_kernel = getattr(m, 'ANY_KERNEL', set()); print(';'.join(('any:' if c in any_kernel else 'kernel:') + c for c in sorted(m.CASES)))"
            ${qemu_dir} ${module}
        OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE listed)
    if(NOT listed EQUAL 0)
        message(FATAL_ERROR "${script} does not load: cannot list its QEMU cases")
    endif()
    string(REGEX REPLACE "_tests$" "" group ${module})
    foreach(entry ${cases})
        string(REGEX MATCH "^[a-z]+" kind ${entry})
        string(REGEX REPLACE "^[a-z]+:" "" case ${entry})
        if(kind STREQUAL "kernel" AND NOT qemu_with_test_kernel)
            continue()
        endif()
        if(group STREQUAL "boot")
            set(name qemu.${case})
        else()
            set(name qemu.${group}.${case})
        endif()
        add_test(NAME ${name}
            COMMAND ${Python3_EXECUTABLE} ${script} --image ${STUB_IMAGE} ${case})
        # Each boot is bounded by the rig (60 s); no case boots more than
        # a handful of times.
        set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS qemu)
        # The image around the wide test kernel, for the protection cases.
        if(DEFINED STUB_WIDE_IMAGE)
            set_tests_properties(${name} PROPERTIES ENVIRONMENT "TAVRO_WIDE_IMAGE=${STUB_WIDE_IMAGE}")
        endif()
    endforeach()
endforeach()
