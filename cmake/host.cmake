# Host build: the image's sources against the fake firmware, with GoogleTest.
enable_testing()
find_package(GTest REQUIRED)

set(STUB_HOST_FLAGS -fno-exceptions -fno-rtti -Wall -Wextra -Wno-unused-parameter)

# The image's code as the host sees it.
add_library(stub_core STATIC ${STUB_SOURCES})
target_include_directories(stub_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_options(stub_core PRIVATE ${STUB_HOST_FLAGS})
target_link_libraries(stub_core PUBLIC zstd_host fdt_host)

# The recording stand-in for the architecture operations.
file(GLOB ARCH_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testing/arch/*.cpp)
add_library(arch_host STATIC ${ARCH_HOST_SOURCES})
target_include_directories(arch_host PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)

# The host's payload: tests install frames of their own.
add_library(payload_host STATIC ${CMAKE_SOURCE_DIR}/testing/payload/host_payload.cpp)
target_include_directories(payload_host PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(payload_host PUBLIC zstd_host)

# The fake firmware every host test runs against.
file(GLOB FAKE_FIRMWARE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testing/fake_firmware/*.cpp)
add_library(fake_firmware STATIC ${FAKE_FIRMWARE_SOURCES})
target_include_directories(fake_firmware PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
# It resets the stub's own state (payload workspace included) and the
# architecture recorder between tests.
target_link_libraries(fake_firmware PUBLIC stub_core payload_host arch_host GTest::gtest)

# One test program per subsystem folder of tests/, so a failure names its area.
# The fuzz build runs only the fuzzers; the unit tests belong to the host build.
if(NOT STUB_FUZZ)
foreach(area firmware entry handover lib image)
    file(GLOB_RECURSE area_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*_test.cpp)
    if(area_tests)
        add_executable(${area}_tests ${area_tests})
        target_link_libraries(${area}_tests PRIVATE stub_core arch_host payload_host fake_firmware GTest::gtest_main)
        target_compile_definitions(${area}_tests PRIVATE
            TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
        gtest_discover_tests(${area}_tests DISCOVERY_TIMEOUT 60)
    endif()
endforeach()
endif()

# Benchmarks: programs of their own, built but never run as tests.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src ${BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE stub_core arch_host payload_host fake_firmware)
endforeach()

if(STUB_FUZZ)
    include(${CMAKE_SOURCE_DIR}/cmake/fuzz.cmake)
endif()
