# Boot tests of the built image under QEMU with the UEFI firmware
# (testing/qemu/boot_tests.py), registered in the target build.  Runs at the
# end of the top-level directory, when ${STUB_IMAGE} is known.
include_guard(GLOBAL)

if(NOT DEFINED STUB_IMAGE)
    message(WARNING "No boot image defined: QEMU boot tests not registered")
    return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QEMU_BOOT_TESTS ${CMAKE_CURRENT_LIST_DIR}/boot_tests.py)

# Cases that only look at the stub's own output work with any kernel; the
# rest read the test kernel's report.
set(qemu_any_kernel_cases wrong_checksum damaged_block)
set(qemu_test_kernel_cases good_image quiet long_cmdline tpm_measure
    kaslr_random kaslr_without_rng nokaslr)

set(qemu_cases ${qemu_any_kernel_cases})
if(DEFINED TEST_KERNEL_IMAGE AND "${STUB_PAYLOAD_KERNEL}" STREQUAL "${TEST_KERNEL_IMAGE}")
    list(APPEND qemu_cases ${qemu_test_kernel_cases})
else()
    message(STATUS "The image carries another kernel: only the decompression-failure boot tests are registered")
endif()

foreach(case ${qemu_cases})
    add_test(NAME qemu.${case}
        COMMAND ${Python3_EXECUTABLE} ${QEMU_BOOT_TESTS} --image ${STUB_IMAGE} ${case})
    # Each boot is bounded by the rig (60 s); a case boots at most six times.
    set_tests_properties(qemu.${case} PROPERTIES TIMEOUT 300 LABELS qemu)
endforeach()
