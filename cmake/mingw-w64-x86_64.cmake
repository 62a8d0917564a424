# Cross-builds for Windows x64 with Debian's mingw-w64 (the POSIX threading
# variant, which std::thread and std::mutex need). The libraries come out
# without any runtime DLL beyond the system's: the C++ runtime, libgcc and
# winpthreads are linked in statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELD_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KELD_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KELD_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
