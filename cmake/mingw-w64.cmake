# Cross-builds for Windows x86-64 with Debian's MinGW-w64, finds the
# libraries that scripts/windows-deps built, and runs test programs under
# Wine through scripts/wine-run.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: GCC 12's default win32 model has no std::thread
# or std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Without -static the programs need libstdc++ and winpthread DLLs beside
# them, and Wine ends them silently with code 53.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

get_filename_component(_windows_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(WINDOWS_DEPS_PREFIX "${_windows_root}/build/windows-deps")
get_property(_windows_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _windows_in_try_compile AND NOT EXISTS "${WINDOWS_DEPS_PREFIX}/lib")
  message(WARNING "${WINDOWS_DEPS_PREFIX} has no libraries yet: run scripts/windows-deps")
endif()

set(CMAKE_FIND_ROOT_PATH "${WINDOWS_DEPS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not offer the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR "${_windows_root}/scripts/wine-run")
