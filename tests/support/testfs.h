// testfs.h - files on disk for tests and benchmarks: whole-file reads,
// scratch directories and cabextract as the reference extractor.
//
// cabextract runs libmspack, a second, independent reading of the format;
// our decoders and cabinet layer are checked against what it writes.
#ifndef PELLOR_TESTS_TESTFS_H
#define PELLOR_TESTS_TESTFS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

namespace testfs {

typedef std::vector<uint8_t> bytes;

// The file's bytes, at most `limit` of them; empty when it cannot be read.
bytes read_all(const std::string &path, size_t limit = (size_t)-1);

// False when the file cannot be written whole.
bool write_file(const std::string &path, const bytes &b);

// Removes a directory and everything below it; a missing one is no error.
void remove_tree(const std::string &dir);

// A fresh directory under /tmp, removed with everything in it at the end of
// its scope. `path` is empty when it could not be made.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

struct extracted {
    bytes data;
    time_t mtime = 0;
};

// What cabextract did with a cabinet: whether it exited 0, what it printed
// and the files it wrote at the top of its output directory.
struct cabextract_result {
    bool ok = false;
    std::string log;
    std::map<std::string, extracted> files;
    // The named file's bytes; empty when cabextract did not write it.
    bytes file(const std::string &name) const;
};

// What a command-line tool did: its exit status (-1 when it did not exit
// normally) and what it wrote to stdout and stderr together.
struct tool_result {
    int status = -1;
    std::string out;
};

// Runs `tool` with `args` (each quoted for the shell), its standard input
// empty; `env` ("NAME=value ...") is put before the command when given.
tool_result run_tool(const std::string &tool, const std::vector<std::string> &args, const std::string &env = "");

// `s` quoted for /bin/sh.
std::string shell_quote(const std::string &s);

// cabextract on a cabinet file (with the rest of its set beside it).
cabextract_result cabextract_file(const std::string &cab_path);

// cabextract on a cabinet held in memory, written to a scratch file first.
cabextract_result cabextract_bytes(const bytes &cab);

} // namespace testfs

#endif
