# 32-bit Windows; its programs run on 64-bit Windows too.
set(MINGW_W64_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/MingwW64.cmake)
