# updater_is_test_package(FILE RESULT): RESULT is true when FILE is a test package. The mark and
# where it stands are read from the program's own sources, so that the build and updater-cli
# refuse the same packages.
function(updater_is_test_package FILE RESULT)
    file(STRINGS ${PROJECT_SOURCE_DIR}/package/TestPackage.h markLine
         REGEX "kTestPackageMark = \"[^\"]+\"")
    string(REGEX REPLACE ".*kTestPackageMark = \"([^\"]+)\".*" "\\1" mark "${markLine}")
    file(STRINGS ${PROJECT_SOURCE_DIR}/package/PackageLayout.h layout
         REGEX "kText(Offset|Length) = [0-9]+;")
    string(REGEX REPLACE ".*kTextOffset = ([0-9]+).*" "\\1" offset "${layout}")
    string(REGEX REPLACE ".*kTextLength = ([0-9]+).*" "\\1" length "${layout}")
    if(mark STREQUAL "" OR NOT offset MATCHES "^[0-9]+$" OR NOT length MATCHES "^[0-9]+$")
        message(FATAL_ERROR "cannot read the test package's mark from the sources")
    endif()
    file(READ "${FILE}" text OFFSET ${offset} LIMIT ${length})
    string(FIND "${text}" "${mark}" at)
    if(at EQUAL -1)
        set(${RESULT} FALSE PARENT_SCOPE)
    else()
        set(${RESULT} TRUE PARENT_SCOPE)
    endif()
endfunction()
