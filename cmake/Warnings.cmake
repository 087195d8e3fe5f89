# Warnings are errors in every target of ours.
add_library(updater_warnings INTERFACE)
if(MSVC)
    target_compile_options(updater_warnings INTERFACE /W4 /WX)
else()
    target_compile_options(updater_warnings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
        -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
        -Werror)
endif()
