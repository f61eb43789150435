// fdi_harness.h - runs FDICopy, or the library's own interface, over
// in-memory files (the memory callbacks, fdi/memory_io.h), for unit tests.
//
// Cabinets are byte vectors keyed by path; extracted files are collected
// with their notification fields; every callback is traced in order, and
// allocations, writes and notification results can be made to fail. A
// call outside the callback protocol fails the test.
#ifndef PELLOR_TESTS_FDI_HARNESS_H
#define PELLOR_TESTS_FDI_HARNESS_H

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "extract.h"
#include "fdi.h"
#include "testfs.h"

typedef std::vector<uint8_t> bytes;

struct extracted_file {
    std::string name;
    bytes data;
    uint16_t date = 0, time = 0, attribs = 0;
    bool closed = false;
    bool lost = false; // handed back unfinished (fdi::notify_lost_file)
};

struct fdi_run {
    std::map<std::string, bytes> files;    // what the open callback can open
    std::vector<extracted_file> out;       // in notification order
    std::vector<std::string> trace;        // "open P", "close", "notify N", "next N"
    uint32_t window = 0;                   // bytes before the cabinet in each file

    // Fault injection.
    long fail_alloc_at = -1;               // the Nth allocation (0-based) fails
    long write_budget = -1;                // bytes written before writes come up short
    std::map<int, intptr_t> notify_result; // forced result per notification code
    bool trace_io = false;                 // also trace reads and seeks
    std::set<std::string> skip;            // fdintCOPY_FILE answers 0 for these

    // Through fdi::extract with these flags instead of FDICopy; `lost`
    // then counts the files lost into lost_count, or is left out so that
    // the result says they were.
    bool native = false;
    uint32_t flags = 0;
    bool count_lost = true;

    // Results.
    ERF erf{};
    bool ok = false;
    int result = 0;                        // the FDIERROR code either way
    uint32_t lost_count = 0;
    struct lost_file {
        std::string name;
        int cause;
        bool had_output;
    };
    std::vector<lost_file> lost;           // fdi::notify_lost_file, in order
    long allocs = 0, live_blocks = 0, open_handles = 0, seeks_from_end = 0;
    uint64_t bytes_read = 0;               // through the read callback, all handles
    // Where each cabinet's data blocks begin (path -> offset), when the
    // test gives it: data_read counts the bytes of the reads that start
    // there or later (the reads of the blocks; the buffered reads of the
    // file list before them may run on into the blocks and are not counted).
    std::map<std::string, size_t> data_from;
    uint64_t data_read = 0;

    // FDICreate + FDICopy(name, dir) + FDIDestroy, or fdi::extract.
    bool run(const std::string &dir, const std::string &name);

    // Convenience: a single cabinet held in memory as dir "mem/" name "c.cab".
    bool run_bytes(const bytes &cab);

    const extracted_file *find(const std::string &name) const;
};

using testfs::read_all;

// A test name for a sample cabinet: its file name without ".cab", with every
// character GoogleTest does not allow in a name made '_'.
std::string sample_test_name(const std::string &file);

#endif
