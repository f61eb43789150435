# Cross build (cmake/mingw-*.cmake): the Windows stub, pellor-x86.exe from the
# i686 toolchain or pellor-x64.exe from the x86_64 one, from the same sources.
#
# The stub has no C runtime: it is linked with -nostdlib, enters at
# PellorEntry, imports only from KERNEL32, USER32 and ADVAPI32 (the work
# directory's rights), and carries the fdi library compiled freestanding. After the link, buildtools/set-sfxsize checks the
# imports and writes the file size into SfxSize; only then does
# pellor-<arch>.exe exist.
enable_language(RC)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(PELLOR_STUB_NAME pellor-x64)
  set(PELLOR_STUB_ENTRY PellorEntry)
else()
  set(PELLOR_STUB_NAME pellor-x86)
  # i386 C symbols carry a leading underscore.
  set(PELLOR_STUB_ENTRY _PellorEntry)
endif()
set(PELLOR_STUB_FILE ${CMAKE_BINARY_DIR}/${PELLOR_STUB_NAME}.exe)

# How the stub's code and the cabinet library in it are compiled, and its
# library as an object library (pellor_stub_library) the stub links.
include(${CMAKE_SOURCE_DIR}/cmake/stub-flags.cmake)

# Windows test programs (another part of the suite); they use the C runtime
# and the toolchain's default libraries, so they are added before those are
# cleared for the stub below.
if(PELLOR_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/win/CMakeLists.txt)
  add_subdirectory(tests/e2e/win)
endif()
# The release build's library under UBSan: the fuzz replay driver as a
# 32-bit Windows program, run under 32-bit Wine by the host suite. And the
# x86 stub's library objects against their -O2 build, for make bench.
if(PELLOR_BUILD_TESTS AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_subdirectory(tests/fuzz)
  add_subdirectory(bench/shipped)
endif()

# Host programs the cross build runs, built with the host compiler.
find_program(PELLOR_HOST_CXX NAMES c++ g++ REQUIRED)
set(PELLOR_HOST_DIR ${CMAKE_BINARY_DIR}/host)
set(PELLOR_SET_SFXSIZE ${PELLOR_HOST_DIR}/set-sfxsize)
set(PELLOR_MAKE_ICON ${PELLOR_HOST_DIR}/make-icon)
add_custom_command(OUTPUT ${PELLOR_SET_SFXSIZE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELLOR_HOST_DIR}
  COMMAND ${PELLOR_HOST_CXX} -std=c++17 -O2 -Wall -Wextra
          -o ${PELLOR_SET_SFXSIZE} ${CMAKE_SOURCE_DIR}/buildtools/set-sfxsize.cpp
  DEPENDS ${CMAKE_SOURCE_DIR}/buildtools/set-sfxsize.cpp ${CMAKE_SOURCE_DIR}/pack/stub_image.h
          ${CMAKE_SOURCE_DIR}/cabinet/sfxsize.h
  COMMENT "Building host tool set-sfxsize")
add_custom_command(OUTPUT ${PELLOR_MAKE_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELLOR_HOST_DIR}
  COMMAND ${PELLOR_HOST_CXX} -std=c++17 -O2 -Wall -Wextra
          -o ${PELLOR_MAKE_ICON} ${CMAKE_SOURCE_DIR}/buildtools/make-icon.cpp
  DEPENDS ${CMAKE_SOURCE_DIR}/buildtools/make-icon.cpp
  COMMENT "Building host tool make-icon")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/resources/pellor.ico
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND ${PELLOR_MAKE_ICON} ${CMAKE_BINARY_DIR}/resources/pellor.ico
  DEPENDS ${PELLOR_MAKE_ICON}
  COMMENT "Generating pellor.ico")

# The stub's own code and the cabinet library (with crt.cpp), compiled alike.
pellor_add_stub_library(pellor_stub_library)
set(PELLOR_STUB_SOURCES
  ${CMAKE_SOURCE_DIR}/launcher/main.cpp
  ${CMAKE_SOURCE_DIR}/launcher/messages.cpp
  ${CMAKE_SOURCE_DIR}/launcher/settings.cpp
  ${CMAKE_SOURCE_DIR}/launcher/format.cpp
  ${CMAKE_SOURCE_DIR}/launcher/wide.cpp
  ${CMAKE_SOURCE_DIR}/cabinet/access.cpp
  ${CMAKE_SOURCE_DIR}/cabinet/sfxsize.cpp
  ${CMAKE_SOURCE_DIR}/workarea/workarea.cpp
  ${CMAKE_SOURCE_DIR}/workarea/dacl.cpp
  ${CMAKE_SOURCE_DIR}/workarea/tempdir.cpp
  ${CMAKE_SOURCE_DIR}/resources/pellor.rc)

add_executable(pellor-stub-linked WIN32 ${PELLOR_STUB_SOURCES} $<TARGET_OBJECTS:pellor_stub_library>)
set_target_properties(pellor-stub-linked PROPERTIES
  OUTPUT_NAME ${PELLOR_STUB_NAME}
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linked)
target_include_directories(pellor-stub-linked PRIVATE
  ${CMAKE_SOURCE_DIR}/launcher ${CMAKE_SOURCE_DIR}/cabinet ${CMAKE_SOURCE_DIR}/fdi
  ${CMAKE_SOURCE_DIR}/workarea ${CMAKE_BINARY_DIR}/resources)
set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/pellor.rc PROPERTIES
  OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/resources/pellor.ico)

target_compile_options(pellor-stub-linked PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${PELLOR_STUB_CXX_OPTIONS}>")
target_compile_definitions(pellor-stub-linked PRIVATE ${PELLOR_STUB_DEFINITIONS})
# With -fdata-sections, MinGW's GCC files zero-initialised objects under
# .data$<name>, which takes room in the file; the stub's writable objects
# (WorkDir, the settings, the held handles) go to .bss this way and the
# file has no .data at all.
set_source_files_properties(${CMAKE_SOURCE_DIR}/workarea/workarea.cpp ${CMAKE_SOURCE_DIR}/launcher/main.cpp
  ${CMAKE_SOURCE_DIR}/cabinet/access.cpp PROPERTIES COMPILE_OPTIONS -fno-data-sections)

# Only the three DLLs, all known DLLs that the loader takes from the system
# directory; libgcc (static) supplies what the compiler itself may call: the
# stack probe for frames over a page, 64-bit division on x86. An undefined
# symbol fails the link, since a PE executable cannot leave one for the
# loader.
#
# The image flags: ASLR with relocations (--dynamicbase), DEP (--nxcompat),
# on x64 addresses above 4 GiB (--high-entropy-va), and --tsaware, so that
# a terminal server gives the stub no compatibility layer (per-user copies
# of system folders and registry keys). The x86 stub has no exception
# handlers, and --no-seh says so: the system then dispatches no exception
# to a handler address, whatever the stack holds.
set(CMAKE_CXX_STANDARD_LIBRARIES "")
set(PELLOR_STUB_IMAGE_FLAGS -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  list(APPEND PELLOR_STUB_IMAGE_FLAGS -Wl,--high-entropy-va)
else()
  list(APPEND PELLOR_STUB_IMAGE_FLAGS -Wl,--no-seh)
endif()
target_link_options(pellor-stub-linked PRIVATE
  -nostdlib -s -Wl,--gc-sections -Wl,-e,${PELLOR_STUB_ENTRY} -Wl,--no-insert-timestamp
  ${PELLOR_STUB_IMAGE_FLAGS})
target_link_libraries(pellor-stub-linked PRIVATE kernel32 user32 advapi32 gcc)

add_custom_command(OUTPUT ${PELLOR_STUB_FILE}
  COMMAND ${PELLOR_SET_SFXSIZE} $<TARGET_FILE:pellor-stub-linked> ${PELLOR_STUB_FILE}
  DEPENDS pellor-stub-linked ${PELLOR_SET_SFXSIZE}
  COMMENT "Writing SfxSize into ${PELLOR_STUB_NAME}.exe")
add_custom_target(pellor-stub ALL DEPENDS ${PELLOR_STUB_FILE})
