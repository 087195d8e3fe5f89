# Every target of ours compiles with these warnings. They are errors in our own flavours and CI
# (scripts/build.sh turns the option on); a packager's build with another compiler or other
# optimisation shows them without failing on a new compiler's false positive.
option(UPDATER_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(updater_warnings INTERFACE)
if(MSVC)
    target_compile_options(updater_warnings INTERFACE /W4 $<$<BOOL:${UPDATER_WARNINGS_AS_ERRORS}>:/WX>)
else()
    target_compile_options(updater_warnings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
        -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
        $<$<BOOL:${UPDATER_WARNINGS_AS_ERRORS}>:-Werror>)
endif()
# Compiled together, a source file counts as a header to GCC, which then warns of every type that
# holds one of the file's own (internal) types: only a header shared by several files can break
# the one-definition rule that way. Off for the targets whose files compile together.
target_compile_options(updater_warnings INTERFACE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
