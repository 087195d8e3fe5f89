# cmake -DPROJECT_SOURCE_DIR=DIR -DPACKAGE=FILE -DEXPECTED=TRUE|FALSE -P IsTestPackage.cmake
# The build's check of UPDATER_PACKAGE finds a test package where updater-cli does.
include(${PROJECT_SOURCE_DIR}/cmake/TestPackage.cmake)
updater_is_test_package("${PACKAGE}" result)
if(NOT result STREQUAL EXPECTED)
    message(FATAL_ERROR "${PACKAGE}: the build's check says ${result}, expected ${EXPECTED}")
endif()
