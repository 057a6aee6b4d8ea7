# Cross build of the Windows program, its platform tests and test fixtures with mingw-w64;
# ctest runs the tests under Wine. OpenSSL and libcurl for mingw-w64 come from
# TESVAN_WIN32_DEPS (scripts/win32-deps.sh prints that folder), GStreamer's WebRTC stack from
# TESVAN_WIN32_GSTREAMER (scripts/win32-gstreamer.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(TESVAN_WIN32_DEPS "" CACHE PATH "Prefix of OpenSSL and libcurl built for mingw-w64")
set(TESVAN_WIN32_GSTREAMER "" CACHE PATH "Prefix of GStreamer's WebRTC stack built for mingw-w64")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TESVAN_WIN32_DEPS} ${TESVAN_WIN32_GSTREAMER})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build machine's pkg-config files describe Linux libraries: none of them is seen here (the
# project's CMakeLists.txt points pkg-config at TESVAN_WIN32_GSTREAMER's alone).
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_CURRENT_LIST_DIR}/no-pkg-config)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-test-run.sh)
set(TESVAN_HOST_INCLUDE /usr/include CACHE PATH "Where the header-only libraries of the build machine are")
set(TESVAN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
