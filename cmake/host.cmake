# Native build: the library, the host tools, unit tests, benchmarks.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O2")
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

option(PELLOR_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
if(PELLOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=address,undefined)
  # The plain build runs the decode loops made for newer processors (where
  # this one has the instructions); this one runs the baseline loops.
  add_compile_definitions(FDI_NO_CPU_VARIANTS)
endif()

option(PELLOR_TSAN "Build with ThreadSanitizer (the packer's threads: make tsan)" OFF)
if(PELLOR_TSAN)
  add_compile_options(-fsanitize=thread -g)
  add_link_options(-fsanitize=thread)
endif()

# The external sample cabinets (see tests/support/samples.h): tests find
# them through PELLOR_SAMPLES at run time, else here, and skip without them.
get_filename_component(PELLOR_SAMPLES_DEFAULT "${CMAKE_SOURCE_DIR}/../shared/cabs" ABSOLUTE)

add_library(fdi STATIC ${FDI_SOURCES})
target_include_directories(fdi PUBLIC ${CMAKE_SOURCE_DIR}/fdi)
target_compile_options(fdi PRIVATE -fno-exceptions -fno-rtti)

# The packer's side: the cabinet writer and the compressors.
file(GLOB COMPRESS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/compress/*.cpp)
add_library(pellor_compress STATIC ${COMPRESS_SOURCES})
target_include_directories(pellor_compress PUBLIC ${CMAKE_SOURCE_DIR}/compress ${CMAKE_SOURCE_DIR}/fdi)
# Folders compressed on several threads at once (folder_pool.cpp).
find_package(Threads REQUIRED)
target_link_libraries(pellor_compress PUBLIC fdi z Threads::Threads)

# The packer as a library (pack/): plans, checks, writes and verifies a
# package; pellor-pack is its front end.
file(GLOB PACK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/pack/*.cpp)
add_library(pellor_pack STATIC ${PACK_SOURCES})
target_include_directories(pellor_pack PUBLIC ${CMAKE_SOURCE_DIR}/pack ${CMAKE_SOURCE_DIR}/cabinet)
target_link_libraries(pellor_pack PUBLIC pellor_compress fdi z)

# The cross builds: their stubs are built into pellor-pack and run by the
# end-to-end tests (the Makefile builds them before this build).
set(PELLOR_X64_BUILD ${CMAKE_SOURCE_DIR}/build/x64 CACHE PATH
    "x86_64 cross build: pellor-x64.exe and tests/e2e/win/*.exe")
set(PELLOR_X86_BUILD ${CMAKE_SOURCE_DIR}/build/x86 CACHE PATH
    "i686 cross build: pellor-x86.exe")

# Host tools. pellor_version.h carries the project's version for --version.
configure_file(${CMAKE_SOURCE_DIR}/cmake/pellor_version.h.in ${CMAKE_BINARY_DIR}/generated/pellor_version.h @ONLY)
set(PELLOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
# pellor-extract: the command line (programs/pellor-extract.cpp) over the
# extractor, a library of its own so that the fuzz target drives the same
# callbacks the tool runs.
add_library(pellor_extractor STATIC programs/extractor.cpp pack/cabnames.cpp pack/posix_io.cpp)
target_include_directories(pellor_extractor PUBLIC ${CMAKE_SOURCE_DIR}/programs ${CMAKE_SOURCE_DIR}/pack
  ${CMAKE_SOURCE_DIR}/cabinet)
target_link_libraries(pellor_extractor PUBLIC fdi)
add_executable(pellor-extract programs/pellor-extract.cpp)
target_include_directories(pellor-extract PRIVATE ${PELLOR_GENERATED_DIR})
target_link_libraries(pellor-extract pellor_extractor)
# The C++ runtime linked in: loading libstdc++ and resolving its symbols
# cost each run about 2.7 ms of CPU, over a tenth of a second of extraction
# some 1.3%, which a C tool does not pay (the file grows by 220 KB). Not
# under the sanitizers, whose runtimes expect the shared one.
if(NOT PELLOR_SANITIZE)
  target_link_options(pellor-extract PRIVATE -static-libstdc++ -static-libgcc)
endif()
add_executable(pellor-pack programs/pellor-pack.cpp buildtools/embedded_stubs.cpp)
target_include_directories(pellor-pack PRIVATE ${CMAKE_SOURCE_DIR}/buildtools ${PELLOR_GENERATED_DIR})
target_link_libraries(pellor-pack pellor_pack)
# Both stubs go into pellor-pack when their builds are there; a missing one
# makes `--stub x86` or `--stub x64` say so (give --stub PATH instead).
foreach(arch x86 x64)
  string(TOUPPER ${arch} ARCH)
  set(stub_file ${PELLOR_${ARCH}_BUILD}/pellor-${arch}.exe)
  if(EXISTS ${stub_file})
    target_compile_definitions(pellor-pack PRIVATE PELLOR_EMBED_${ARCH}="${stub_file}")
    set_property(SOURCE buildtools/embedded_stubs.cpp APPEND PROPERTY OBJECT_DEPENDS ${stub_file})
  else()
    message(STATUS "pellor-pack: no ${stub_file} to build in (build the cross builds first: make dist)")
  endif()
endforeach()
add_executable(set-sfxsize buildtools/set-sfxsize.cpp)

# Their manual pages and `make install`.
include(cmake/install.cmake)

# The rest is tests, benchmarks and fuzz drivers.
if(NOT PELLOR_BUILD_TESTS)
  return()
endif()

# Cabinet writer and method writers, file helpers and libmspack over memory,
# for tests, benchmarks and fuzz targets.
file(GLOB SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(test_support STATIC ${SUPPORT_SOURCES})
target_include_directories(test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/fdi)
target_link_libraries(test_support PUBLIC pellor_compress z mspack)
target_compile_definitions(test_support PUBLIC PELLOR_SAMPLES_DEFAULT="${PELLOR_SAMPLES_DEFAULT}")

# Unit tests: every tests/unit/*_test.cpp goes into one GoogleTest binary.
enable_testing()
find_package(GTest REQUIRED)
file(GLOB UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
add_executable(unit_tests ${UNIT_TEST_SOURCES})
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_SOURCE_DIR}/cabinet
  ${PELLOR_GENERATED_DIR})
target_link_libraries(unit_tests fdi pellor_compress pellor_pack test_support GTest::gtest GTest::gtest_main z)
target_compile_definitions(unit_tests PRIVATE
  PELLOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  PELLOR_EXTRACT="$<TARGET_FILE:pellor-extract>"
  PELLOR_PACK="$<TARGET_FILE:pellor-pack>")
add_dependencies(unit_tests pellor-extract pellor-pack)
include(GoogleTest)
# The stub image tests read the built stubs named by PELLOR_STUB_X86 and
# PELLOR_STUB_X64 in the environment (the Makefile sets them) and skip
# without them.
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

# The manual pages and the installed layout.
add_subdirectory(tests/install)

# Fuzz targets: a libFuzzer build (tests/fuzz/run.sh) and, here, a replay
# and fixed-seed mutation driver whose smoke run is a unit test.
add_subdirectory(tests/fuzz)

# Benchmarks, when Google Benchmark is there.
find_package(benchmark QUIET)
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
if(benchmark_FOUND AND BENCH_SOURCES)
  add_executable(fdi_bench ${BENCH_SOURCES} pack/posix_io.cpp)
  target_include_directories(fdi_bench PRIVATE ${CMAKE_SOURCE_DIR}/pack)
  target_link_libraries(fdi_bench fdi test_support benchmark::benchmark_main mspack z deflate wim)
  # bench/make-corpus.sh writes the realistic corpus beside the host build.
  get_filename_component(PELLOR_CORPUS_DIR "${CMAKE_BINARY_DIR}/../corpus" ABSOLUTE)
  target_compile_definitions(fdi_bench PRIVATE PELLOR_CORPUS_DIR="${PELLOR_CORPUS_DIR}")
endif()

# The library as the stub ships it against this -O2 build (make bench).
if(NOT PELLOR_SANITIZE)
  include(${CMAKE_SOURCE_DIR}/cmake/stub-flags.cmake)
  add_subdirectory(bench/shipped)
endif()

# Compression benchmark: our LZX compressor beside wimlib, zlib and xz.
find_library(WIM_LIBRARY wim)
find_library(LZMA_LIBRARY lzma)
if(WIM_LIBRARY AND LZMA_LIBRARY)
  add_executable(lzx_compress_bench bench/compress/lzx_compress_bench.cpp)
  target_link_libraries(lzx_compress_bench pellor_compress fdi ${WIM_LIBRARY} ${LZMA_LIBRARY} z)
endif()

# End-to-end tests under Wine, when the cross builds are given.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/CMakeLists.txt)
  add_subdirectory(tests/e2e)
endif()
