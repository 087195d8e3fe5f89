# Gives a Windows program of ours a version record of its own (its name and description, the
# project's version), the program's icon and a manifest that runs it at the invoking user's
# level. updater.exe has its own, described record in app/win32/updater.rc.
function(updater_add_version_record TARGET DESCRIPTION)
    if(NOT WIN32)
        return()
    endif()
    set(RECORD_TARGET ${TARGET})
    set(RECORD_DESCRIPTION ${DESCRIPTION})
    set(RECORD_ICON ${PROJECT_SOURCE_DIR}/app/win32/updater.ico)
    set(RECORD_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/console.manifest)
    set(RECORD_VERSION_COMMAS
        "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
    set(record ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}-version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionRecord.rc.in ${record} @ONLY)
    set_property(SOURCE ${record} TARGET_DIRECTORY ${TARGET} APPEND
                 PROPERTY OBJECT_DEPENDS ${RECORD_ICON} ${RECORD_MANIFEST})
    target_sources(${TARGET} PRIVATE ${record})
endfunction()
