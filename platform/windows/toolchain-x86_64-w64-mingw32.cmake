# Cross build for 64-bit Windows kernel images with the Debian mingw-w64
# packages (g++-mingw-w64-x86-64, mingw-w64-x86-64-dev).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TX47_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TX47_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TX47_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${TX47_MINGW_TRIPLE}-windres)

# Headers and libraries come from the target tree only; build tools run on
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TX47_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Windows platform module would link kernel32, user32 and the like into
# every image; a kernel image imports only what it names (ntoskrnl, the HAL,
# our export drivers). An existing cache entry is left alone by the module.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C image")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C++ image")
