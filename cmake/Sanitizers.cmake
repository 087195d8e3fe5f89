# One sanitizer flavour per build tree: address (with undefined behaviour), thread, or fuzzer:
# clang's libFuzzer with address and undefined behaviour, for the fuzz targets in tests/fuzz.
if(UPDATER_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(UPDATER_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(UPDATER_SANITIZE STREQUAL "fuzzer")
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "UPDATER_SANITIZE=fuzzer needs clang (libFuzzer)")
    endif()
    # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(NOT UPDATER_SANITIZE STREQUAL "")
    message(FATAL_ERROR "UPDATER_SANITIZE must be empty, address, thread or fuzzer")
endif()
