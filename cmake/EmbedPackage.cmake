# Links a package file's bytes into a static library as the function FUNCTION().
# An empty INPUT yields a function that returns no bytes.
function(updater_embed_package TARGET FUNCTION INPUT)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.cpp)
    set(depends ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake ${ARGN})
    if(NOT INPUT STREQUAL "")
        list(APPEND depends ${INPUT})
    endif()
    add_custom_command(
        OUTPUT ${source}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${INPUT} -DOUTPUT=${source} -DFUNCTION=${FUNCTION}
                -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        DEPENDS ${depends}
        COMMENT "Linking package bytes into ${FUNCTION}()"
        VERBATIM)
    add_library(${TARGET} STATIC ${source})
    target_link_libraries(${TARGET} PUBLIC updater_package_bytes_api)
endfunction()
