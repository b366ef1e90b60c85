# Builds with clang and LLVM's libc++, the compiler and C++ library of the macOS build, here on
# Linux, so that what libc++ lacks or does otherwise shows up before a macOS build does.
#   cmake -S . -B build-libcxx -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake \
#         -DVARNEL_LIBCXX_ROOT=<folder> -DVARNEL_GTEST_SOURCE=/usr/src/googletest
# VARNEL_LIBCXX_ROOT: where libc++'s development files were unpacked (scripts/setup.sh puts
# Debian's there: its package cannot be installed beside GStreamer's, see setup.sh); empty
# where libc++ is the compiler's own (macOS, or a system that has it installed).
# VARNEL_GTEST_SOURCE: GoogleTest's sources, built here with libc++ (a GoogleTest built against
# another C++ library cannot be linked).
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(VARNEL_LIBCXX_ROOT "" CACHE PATH "Unpacked libc++ development files (empty: the compiler's own)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNEL_LIBCXX_ROOT)

if(VARNEL_LIBCXX_ROOT)
  set(_varnel_libcxx "${VARNEL_LIBCXX_ROOT}/usr/lib/llvm-14")
  set(CMAKE_CXX_FLAGS_INIT "-stdlib++-isystem ${_varnel_libcxx}/include/c++/v1")
  set(_varnel_libcxx_link "-stdlib=libc++ -L${_varnel_libcxx}/lib")
else()
  set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
  set(_varnel_libcxx_link "-stdlib=libc++")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_varnel_libcxx_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_varnel_libcxx_link}")
