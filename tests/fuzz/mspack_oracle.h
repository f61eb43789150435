// mspack_oracle.h - libmspack's extraction of one folder, for comparison.
#ifndef PELLOR_TESTS_FUZZ_MSPACK_ORACLE_H
#define PELLOR_TESTS_FUZZ_MSPACK_ORACLE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_targets.h"

struct oracle_block {
    const uint8_t *data;
    uint32_t in_len;
    uint32_t out_len;
};

// One file of a cabinet as libmspack extracted it.
struct mspack_file_result {
    std::string name;
    uint32_t offset;
    uint32_t size;
    int method;     // of its folder
    bool ok;
    uint64_t hash;  // FNV-1a of its bytes, when ok
};

#if !defined(FDI_FUZZ_NO_MSPACK)

// Wraps the blocks in a cabinet (one folder of comp_type, one file spanning
// it, no checksums) and extracts it with libmspack. True, with the bytes in
// `out`, when libmspack reports success and the full size.
bool mspack_extract(uint16_t comp_type, const std::vector<oracle_block> &blocks, blob &out);

// Lists the cabinet with libmspack and extracts every file whose folder
// uses a method in `methods` (a bit per method). False when libmspack
// cannot open the cabinet.
bool mspack_extract_all(const blob &cab, unsigned methods, std::vector<mspack_file_result> &files);

#else

// Without libmspack (the i686 Windows driver: there is no MinGW build of
// it) the oracle never answers, so the targets compare nothing with it.
inline bool mspack_extract(uint16_t, const std::vector<oracle_block> &, blob &) { return false; }
inline bool mspack_extract_all(const blob &, unsigned, std::vector<mspack_file_result> &) { return false; }

#endif

#endif
