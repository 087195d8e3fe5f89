# What `cmake --install` puts where. The pedal owner's programs and their manual pages get
# distinctive names; the desktop entry, icons and AppStream metainfo share the reverse-domain id
# that AppStream asks for (under example.org, a domain reserved so that nobody owns it: the
# project has none of its own). The build tree keeps the short names, and on Windows the
# programs keep their own.
include(GNUInstallDirs)

set(UPDATER_ID pedal-firmware-updater)
set(UPDATER_APP_ID org.example.PedalFirmwareUpdater)
option(UPDATER_INSTALL_TOOLS
       "Install the developers' tools too (mkpackage, the test pedal pedal-sim)" OFF)

# Installs TARGET's program as NAME.
function(updater_install_program TARGET NAME)
    if(WIN32)
        install(TARGETS ${TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    else()
        install(PROGRAMS $<TARGET_FILE:${TARGET}> DESTINATION ${CMAKE_INSTALL_BINDIR}
                RENAME ${NAME})
    endif()
endfunction()

# Installs a developer's tool under its own name, when asked to.
function(updater_install_tool TARGET)
    if(UPDATER_INSTALL_TOOLS)
        install(TARGETS ${TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endfunction()
