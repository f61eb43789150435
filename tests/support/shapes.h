// shapes.h - legal cabinets whose files share, nest in or reorder their
// folders' bytes, and sets that end on a folder boundary or carry a file
// across three cabinets: the layouts an extractor must handle with several
// outputs open at once, for the tool's tests and the extractor's fuzz
// target.
#ifndef PELLOR_TESTS_SHAPES_H
#define PELLOR_TESTS_SHAPES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "cabwriter.h"

namespace shapes {

typedef std::vector<uint8_t> bytes;

struct expected_file {
    std::string name;
    bytes data;
    uint16_t date, time;
};

struct shape {
    const char *name;
    // The cabinets of the set, in order, to be written under `names`
    // (a.cab, b.cab, ...); the first is the one to extract.
    std::vector<cabw::cabinet> cabinets;
    std::vector<std::string> names;
    // Every file, as listed in the cabinet where it starts.
    std::vector<expected_file> files;
    // Their names in the order the cabinet stores them: by folder, then by
    // place in it, then as listed.
    std::vector<std::string> stored_order;
    // Files cabextract does not extract: one that starts in a later
    // cabinet's folder continued from the one before (cabextract takes
    // every file of that folder there for a continued one).
    std::vector<std::string> cabextract_leaves_out;
};

// Each shape once.
std::vector<shape> legal_shapes();

// A copy with the checksum of block `block` of folder `folder` in the
// first cabinet made wrong.
shape with_bad_block(shape s, size_t folder, size_t block);

} // namespace shapes

#endif
