# libFuzzer targets: one program per tests/fuzz/<name>_fuzzer.cpp, named
# fuzz_<name>, with its seed corpus in tests/fuzz/corpus/<name>/.  Each is
# also a test that replays its corpus, so a crash once found stays found.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "STUB_FUZZ needs clang (use the fuzz preset)")
endif()

set(FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)

# What every fuzzer links: the image's code, the small fuzz firmware of
# tests/fuzz/support (fast, no test framework) and, for fuzzers that need
# its richer model, the fake firmware.
file(GLOB FUZZ_SUPPORT_SOURCES CONFIGURE_DEPENDS ${FUZZ_DIR}/support/*.cpp)
add_library(fuzz_support STATIC ${FUZZ_SUPPORT_SOURCES})
target_include_directories(fuzz_support PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(fuzz_support PUBLIC stub_core arch_host payload_host fake_firmware)

# add_stub_fuzzer(name source): builds fuzz_<name> from source and registers
# the replay of tests/fuzz/corpus/<name>/ as the test fuzz_<name>_corpus.
# Files named *_fuzzer.cpp are added below by themselves; call it only for a
# fuzzer whose source is named otherwise.
function(add_stub_fuzzer name source)
    set(target fuzz_${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE fuzz_support)
    target_compile_options(${target} PRIVATE ${STUB_HOST_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY STUB_FUZZERS ${name})
    set(corpus ${FUZZ_DIR}/corpus/${name})
    if(EXISTS ${corpus})
        add_test(NAME ${target}_corpus COMMAND ${target} -runs=0 ${corpus})
    endif()
endfunction()

file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${FUZZ_DIR}/*_fuzzer.cpp)
foreach(src ${FUZZ_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzzer$" "" name ${stem})
    add_stub_fuzzer(${name} ${src})
endforeach()

# The list of fuzzer names, for scripts/fuzz.
get_property(fuzzers GLOBAL PROPERTY STUB_FUZZERS)
string(REPLACE ";" "\n" fuzzer_lines "${fuzzers}")
file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${fuzzer_lines}\n")
