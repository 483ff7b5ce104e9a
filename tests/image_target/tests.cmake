# Checks of the finished boot image, run by ctest in the target build tree.
set(IMAGE_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests/image_target)
set(IMAGE_TESTS_WORK ${CMAKE_BINARY_DIR}/image_tests)

# binutils' PE reader sees the headers, sections and debug entry.
add_test(NAME image_objdump
    COMMAND ${Python3_EXECUTABLE} ${IMAGE_TESTS_DIR}/objdump_test.py
            ${CMAKE_OBJDUMP} ${CMAKE_READELF} ${STUB_IMAGE} $<TARGET_FILE:tavro_stub>)

# Every header field, the payload's place and relations, and the frame
# decoding to exactly the kernel that was built in.
add_test(NAME image_layout
    COMMAND ${Python3_EXECUTABLE} ${IMAGE_TESTS_DIR}/layout_test.py
            --image ${STUB_IMAGE} --elf $<TARGET_FILE:tavro_stub> --readelf ${CMAKE_READELF}
            --kernel ${STUB_PAYLOAD_KERNEL} --code-bytes ${STUB_PAYLOAD_CODE_BYTES})

# An Authenticode signature goes on and verifies.
add_test(NAME image_sign
    COMMAND sh ${IMAGE_TESTS_DIR}/sign_test.sh ${STUB_IMAGE} ${IMAGE_TESTS_WORK}/sign)

# The link checks refuse stubs that depend on their load address or outgrow
# the layout.
add_test(NAME image_link_checks
    COMMAND ${Python3_EXECUTABLE} ${IMAGE_TESTS_DIR}/checker_test.py
            ${CMAKE_C_COMPILER} ${CMAKE_SOURCE_DIR} ${STUB_COMPILER_INCLUDE})

# scripts/build-image names every kernel it cannot carry and builds one that
# fits.  It runs a target build of its own under build/.
add_test(NAME image_build_script
    COMMAND sh ${IMAGE_TESTS_DIR}/build_image_test.sh ${CMAKE_SOURCE_DIR} ${IMAGE_TESTS_WORK}/build_image)
set_tests_properties(image_build_script PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
