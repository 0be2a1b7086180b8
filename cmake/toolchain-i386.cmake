# 32-bit x86 Linux build on an x86-64 Debian host with the multilib compiler and the i386 libraries
# (g++-multilib, libboost-program-options-dev:i386). Use it for the first configure of a fresh build folder:
#   cmake -S . -B build32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake
# -m32 has to reach CMake's very first compiler checks; added later, the amd64 libraries get linked.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

# Plain -m32 computes in the x87 unit, whose extended precision rounds some results differently from x86-64.
# SSE2 arithmetic rounds every double operation exactly as the 64-bit build does, so both builds give the
# same bits (the binaries then need an SSE2 processor, Pentium 4 or later).
set(VEXO_I386_FLAGS "-m32 -msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "${VEXO_I386_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VEXO_I386_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Debian's multiarch folder of the i386 packages: find_package and find_library look there first.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
