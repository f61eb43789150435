// cab_writer.h - writes one cabinet ("MSCF" 1.3) into a file, streaming.
//
// The files' bytes go through the folder coder as they are read and each
// data block is written as soon as it is made, so a cabinet of gigabytes
// needs no more memory than the coder's window. The header, folder and file
// tables come first in the cabinet but depend on where the data ended up:
// their room is known from the plan (names and sizes), so it is skipped at
// the start and the tables are written into it at the end.
#ifndef PELLOR_COMPRESS_CAB_WRITER_H
#define PELLOR_COMPRESS_CAB_WRITER_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "folder_coder.h"
#include "folder_pool.h"

namespace pcomp {

// Most data blocks a folder may hold, and files a cabinet may hold (16-bit
// counts in the cabinet's tables).
constexpr unsigned max_folder_blocks = 65535;
constexpr unsigned max_cabinet_files = 65535;

// The furthest byte of a package the stub may have to seek to. The library
// seeks with signed 32-bit offsets from the cabinet's start, and a stub that
// adds its own size to them in 32 bits reaches no further into its file
// than this, so a folder must start within it counting the stub: then the
// package reads in every stub, whatever its seek.
constexpr uint64_t max_seek_position = 0x7fffffff;

// Whether a folder starting `start` bytes into a cabinet that lies `base`
// bytes into its file can be reached.
inline bool folder_reachable(uint64_t base, uint64_t start) { return base + start <= max_seek_position; }

// File attributes as stored: 0x80 says the name is UTF-8.
enum : uint16_t { attr_archive = 0x20, attr_name_is_utf8 = 0x80 };

struct cab_entry {
    std::string name;      // as stored: plain name, ASCII or UTF-8
    uint32_t size = 0;
    uint16_t date = 0, time = 0; // DOS date and time
    uint16_t attribs = attr_archive;
};

// Which folder each file goes to: in order, a folder taking files while its
// bytes fit in `max_blocks` frames. False when a file alone does not.
bool plan_folders(const std::vector<cab_entry> &files, unsigned max_blocks, std::vector<uint16_t> &folder_of);

// The same for `parts` folders of about equal bytes (each file where the
// middle of its bytes falls), none past `max_blocks` frames and none empty:
// fewer when the files do not divide so.
bool plan_even_folders(const std::vector<cab_entry> &files, unsigned max_blocks, unsigned parts,
                       std::vector<uint16_t> &folder_of);

// Folders compressed at once on `threads` threads: 1 below twice
// parallel_min_folder bytes, where one folder is left as it is; else a
// multiple of the threads (or as many folders as the minimum allows) of at
// most parallel_max_folder bytes each. A folder starts with an empty window,
// and parallel_min_folder keeps what that costs small; parallel_max_folder
// bounds the bytes held, (threads + 1) folders' worth.
constexpr uint64_t parallel_min_folder = 4u << 20;
constexpr uint64_t parallel_max_folder = 32u << 20;
unsigned parallel_folders(uint64_t total_bytes, unsigned threads);

// The processors this machine has, for the default number of threads
// (1 where the C++ library has no threads).
unsigned processor_count();

class cab_writer {
public:
    // The cabinet starts `base` bytes into `out` (after the stub); `out`
    // must be positioned there. Files are written in the order given.
    cab_writer(FILE *out, uint64_t base, std::vector<cab_entry> files, unsigned max_blocks = max_folder_blocks);
    ~cab_writer();

    // Compresses on `n` threads (before start(); 1 by default). With more
    // than one and enough bytes (parallel_folders), the files go into
    // folders of about equal size, each coded on its own thread and written
    // in order; the cabinet depends on the files, the method and n only.
    // With 1 the folders are as plan_folders() makes them.
    void set_threads(unsigned n) { threads_ = n < 1 ? 1 : n; }

    // Plans the folders and makes the coder; false with a message.
    bool start(const method &m, std::string &error);

    // The next file's bytes follow (call once per file, in order, empty
    // files included), then data() with exactly its size in pieces. data()
    // says false once writing has failed or the cabinet has passed 4 GiB:
    // finish() then tells why.
    void begin_file();
    bool data(const uint8_t *p, size_t n);

    // Ends the last folder and writes the tables. False with a message
    // when writing failed, or the data grew past what the format and its
    // readers reach (too_large() then says so): the cabinet past 4 GiB, a
    // folder starting where the stub cannot seek (folder_reachable). data()
    // already says false once a folder starts there.
    bool finish(uint16_t set_id, std::string &error);
    bool too_large() const { return too_large_; }

    // Bytes of cabinet written so far (data blocks and the tables' room).
    uint64_t written() const { return pos_; }
    size_t folder_count() const { return folders_.size(); }

private:
    struct folder_info {
        uint64_t start = 0;  // cabinet offset of its first data block
        uint32_t blocks = 0;
    };
    void block(size_t folder, const uint8_t *payload, uint32_t size, uint32_t uncomp);
    void start_folder(size_t folder);
    // Takes the oldest folder back from the threads and writes it.
    void write_next_folder();

    FILE *out_;
    uint64_t base_;
    std::vector<cab_entry> files_;
    unsigned max_blocks_;
    std::vector<uint16_t> folder_of_;
    std::vector<uint32_t> offset_in_folder_;
    std::vector<folder_info> folders_;
    std::unique_ptr<folder_coder> coder_;
    // Compressing on several threads: the bytes of the folder being
    // gathered, and the next folder to write.
    unsigned threads_ = 1;
    std::unique_ptr<folder_pool> pool_;
    std::vector<uint8_t> gather_;
    size_t next_written_ = 0;
    std::string coder_error_;
    uint16_t comp_type_ = 0;
    size_t next_file_ = 0;
    int folder_ = -1;
    uint64_t pos_ = 0;
    bool failed_ = false;
    int write_errno_ = 0;
    bool too_large_ = false;
};

} // namespace pcomp

#endif
