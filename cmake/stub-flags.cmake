# How the stub's code and the cabinet library in it are compiled: the one
# list the stub (cmake/stub.cmake) and the benchmark of the library as
# shipped (bench/shipped, cmake/host.cmake) both take, so the benchmark
# measures exactly what the stub runs.
#
# -Os everywhere (the x86 stub, decoders included, must stay small); no
# unwind tables, stack protector or runtime-initialised statics, since
# there is no runtime to support them; one section per function and object
# so the linker drops whatever nothing calls. -ffreestanding keeps GCC from
# assuming a C library (__builtin_memcpy still expands inline).
# -fno-ident drops the compiler's version string from every object.
set(PELLOR_STUB_CXX_OPTIONS
  -Os -ffreestanding -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -fno-threadsafe-statics -ffunction-sections -fdata-sections -fno-ident
  -Wall -Wextra -Wno-unused-parameter)
# Size before speed in the library too: lets fdi/bitreader.h leave inlining
# to the compiler instead of forcing it (forced everywhere, LZX and Quantum
# double in size), except in the decoders' fast loops, which it builds for
# speed (FDI_HOT_LOOP). The stub extracts through FDICopy alone
# (FDI_COPY_ONLY): the library's own interface, fdi::extract() and what only
# its flags reach, is left out.
set(PELLOR_STUB_DEFINITIONS FDI_SMALL_CODE=1 FDI_COPY_ONLY=1)

# pellor_add_stub_library(NAME [OPTION...]): object library NAME, the
# cabinet library and launcher/crt.cpp (the memcpy, memmove and memset the
# stub links instead of a C library) compiled exactly as in the stub, with
# the OPTIONs in front (the i686 Linux build of the benchmark adds -m32).
function(pellor_add_stub_library name)
  add_library(${name} OBJECT ${FDI_SOURCES} ${CMAKE_SOURCE_DIR}/launcher/crt.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/fdi)
  target_compile_options(${name} PRIVATE ${ARGN} ${PELLOR_STUB_CXX_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${PELLOR_STUB_DEFINITIONS})
  # Plain loops in memmove must stay loops, not become calls to memmove.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/crt.cpp PROPERTIES
    COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
endfunction()
