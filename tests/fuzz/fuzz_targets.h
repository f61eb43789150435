// fuzz_targets.h - the fuzz targets of the cabinet library and their seeds.
//
// Every target takes arbitrary bytes and aborts (with a line on stderr) on
// anything the library must never do: a sanitizer report, a leaked block or
// handle, an error code outside 1..11, a seek from the end, a decoder that
// reads past its input slack or gives different output for the same input.
// The same targets run under libFuzzer (fdi_fuzz.cpp's entry point, built by
// run.sh with clang) and under the plain driver replay_main.cpp (g++, CTest).
#ifndef PELLOR_TESTS_FUZZ_TARGETS_H
#define PELLOR_TESTS_FUZZ_TARGETS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

typedef std::vector<uint8_t> blob;

// Says which check failed, where, and (printf-style) with what values, then
// aborts: libFuzzer and the replay driver both catch the abort and keep the
// input that caused it.
#define FUZZ_CHECK(cond, ...)                                                   \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "fuzz: %s:%d: check failed: %s: ", __FILE__, __LINE__, \
                    #cond);                                                     \
            fprintf(stderr, __VA_ARGS__);                                       \
            fputc('\n', stderr);                                                \
            abort();                                                            \
        }                                                                       \
    } while (0)

// Cabinet target: the input is one cabinet, or several joined by
// cab_separator; the first is handed to FDICopy, the others are what the
// open callback finds for the names asked for next, in order of first use.
int fuzz_cabinet(const uint8_t *data, size_t size);

// Decoder targets: decoder_ops driven directly, without the checksums and
// the cabinet structure in the way. Input layout (all little-endian):
//   u16 type word (the method bits are forced to the target's method)
//   then up to max_fuzz_blocks records:
//     u16 payload size (cut to what is left and to max_block_in)
//     u16 x: output size = (x & 0x7fff) + 1; bit 15 = reset() first
//     payload
int fuzz_stored(const uint8_t *data, size_t size);
int fuzz_mszip(const uint8_t *data, size_t size);
int fuzz_lzx(const uint8_t *data, size_t size);
int fuzz_quantum(const uint8_t *data, size_t size);

constexpr unsigned max_fuzz_blocks = 48;
constexpr uint16_t record_reset = 0x8000;

// Compressor targets (compress_fuzz.cpp): LZX (both levels, every window)
// and MSZIP round trips; the options sit in the first compress_header bytes.
int fuzz_lzx_compress(const uint8_t *data, size_t size);
int fuzz_mszip_compress(const uint8_t *data, size_t size);
constexpr size_t compress_header = 8;

// The name rule and pellor-pack's name checks (name_fuzz.cpp): names
// separated by NUL bytes.
int fuzz_names(const uint8_t *data, size_t size);

// The stub image reader (pe_fuzz.cpp): the input is the file.
int fuzz_pe(const uint8_t *data, size_t size);

// pellor-extract's extractor (extract_fuzz.cpp), on files in a scratch
// directory: the input as for the cabinet target. A POSIX program's part,
// left out of the Windows build (FDI_FUZZ_NO_EXTRACT).
int fuzz_extract(const uint8_t *data, size_t size);

// Joins cabinets of a set in one cabinet-target input. Chosen to be unlikely
// in a cabinet and easy for the fuzzer's dictionary.
extern const char cab_separator[10];

// Where a target's seeds come from.
enum seed_kind { seeds_cabinets, seeds_folders, seeds_compress, seeds_names, seeds_pe, seeds_shapes };

struct fuzz_target {
    const char *name; // cab, stored, mszip, lzx, quantum, lzx_compress, mszip_compress, names, pe, extract
    int (*run)(const uint8_t *, size_t);
    int method;       // compression method for decoder targets, else -1
    seed_kind seeds;
};

const std::vector<fuzz_target> &fuzz_targets();
const fuzz_target *find_target(const std::string &name);

// Seeds ----------------------------------------------------------------------

struct named_blob {
    std::string name;
    blob data;
};

// Cabinets made in memory with the test writers: stored, MSZIP (zlib),
// Quantum, and LZX when its writer is there, with reserves, several folders
// and a set split over cabinets; each also without checksums.
std::vector<named_blob> builtin_cabinets();

// The *.cab files of a directory, a multi_basic_pt* set joined into one
// input, and a copy of each without checksums.
std::vector<named_blob> directory_cabinets(const std::string &dir);

// The folders of the given method found in these cabinets, as decoder
// target inputs (one per folder).
std::vector<named_blob> decoder_seeds(int method, const std::vector<named_blob> &cabinets);

// Compressor target inputs: the test data of the other seeds with each
// window and level (LZX), pieces and folder ends.
std::vector<named_blob> compress_seeds(bool lzx);

// Name lists: plain names, paths, drives, devices, controls, the edges of
// UTF-8 and Windows-1252 bytes.
std::vector<named_blob> name_seeds();

// Stub-like images made here (PE32 and PE32+, imports, a resource tree,
// SfxSize set and not), plus the files named by PELLOR_STUB_X86 and
// PELLOR_STUB_X64 when set.
std::vector<named_blob> pe_seeds();

// The legal shapes of tests/support/shapes.h, each set joined, each also
// with a bad block in the middle of its first cabinet, and the writers'
// sets: inputs for the extractor.
std::vector<named_blob> shape_seeds();

// The cabinet with every data block checksum set to 0 (not checked);
// empty when it does not parse.
blob without_checksums(const blob &cab);

#endif
