// cab_writer.h - writes one cabinet ("MSCF" 1.3) into a sink, streaming.
//
// The files' bytes go through the folder coder as they are read and each
// data block is written as soon as it is made, so a cabinet of gigabytes
// needs no more memory than the coder's window. On several threads
// (set_parallel, write_files) folders are read and coded at once by a pool
// (folder_pool.h) and written in order; memory is then bounded by the
// coded folders' size. The header, folder and file
// tables come first in the cabinet but depend on where the data ended up:
// their room is known from the plan (names and sizes), so it is skipped at
// the start and the tables are written into it at the end.
#ifndef PELLOR_COMPRESS_CAB_WRITER_H
#define PELLOR_COMPRESS_CAB_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cab_format.h"
#include "folder_coder.h"

namespace pcomp {

class folder_pool;

// The furthest byte of a package the stub may have to seek to. The library
// seeks with signed 32-bit offsets from the cabinet's start; today's stubs
// add their size in 64 bits (fdi/position.h) and reach that far past
// the stub, but stubs built before added it in 32 bits and reach no
// further into their file than this. A folder must start within it,
// counting the stub: then the package reads in every stub, whatever its
// seek, for the stub's size of the 2 GiB.
constexpr uint64_t max_seek_position = 0x7fffffff;

// Whether a folder starting `start` bytes into a cabinet that lies `base`
// bytes into its file can be reached.
inline bool folder_reachable(uint64_t base, uint64_t start) { return base + start <= max_seek_position; }

// Where the cabinet goes: bytes appended in order, and the tables written
// back over the room left for them at the start. Both say false, errno
// set, when they fail.
class cab_sink {
public:
    virtual ~cab_sink() {}
    virtual bool append(const uint8_t *p, size_t n) = 0;
    virtual bool write_at(uint64_t pos, const uint8_t *p, size_t n) = 0;
};

struct cab_entry {
    std::string name;      // as stored: plain name, ASCII or UTF-8
    uint32_t size = 0;
    uint16_t date = 0, time = 0; // DOS date and time
    uint16_t attribs = cabfmt::attr_archive;
};

// Which folder each file goes to: in order, a folder taking files while its
// bytes fit in `max_blocks` frames. False when a file alone does not.
bool plan_folders(const std::vector<cab_entry> &files, unsigned max_blocks, std::vector<uint16_t> &folder_of);

// The same for `parts` folders of about equal bytes (each file going where
// the middle of its bytes falls), none past `max_blocks` frames and none
// empty: fewer when the files do not divide so.
bool plan_even_folders(const std::vector<cab_entry> &files, unsigned max_blocks, unsigned parts,
                       std::vector<uint16_t> &folder_of);

// Compressing on several threads. Each folder starts with an empty window,
// so a folder cut for a thread packs a little worse than one long folder:
// below twice min_folder bytes the files stay in the folders plan_folders
// makes, and above it they go into a multiple of `threads` folders (or as
// many as min_folder allows) of at most max_folder bytes each, coded at
// once. The cabinet depends on the files, the method and these numbers
// alone; one thread gives plan_folders' cabinet.
struct parallel {
    unsigned threads = 1;
    uint64_t min_folder = 4u << 20;
    uint64_t max_folder = 32u << 20;
};

// How many folders `total_bytes` go into (1: as plan_folders makes them),
// for a method whose window is `window` bytes. A new folder loses at most
// a window of history, so a small window (MSZIP's and LZX's from 32 KiB to
// 128 KiB) takes folders of about 128 windows, min_folder at least, in a
// multiple of the threads: taking the next folder as each finishes, the
// threads end close together, where the folders' times, which vary with
// their bytes by half or more, would otherwise leave one idle at the end.
unsigned parallel_folders(uint64_t total_bytes, const parallel &par, uint32_t window = 0);

// Where cab_writer::write_files gets the files' bytes.
class file_source {
public:
    virtual ~file_source() {}
    // Passes file i's bytes, exactly its size in all, to `feed` in pieces,
    // stopping when feed says false; false when it did not pass them all
    // (why is the source's to keep). On several threads this is called on
    // the threads that code, for files of different folders at once: each
    // file once, a folder's files in order on one thread.
    virtual bool read(size_t i, const std::function<bool(const uint8_t *p, size_t n)> &feed) = 0;
};

class cab_writer {
public:
    // The cabinet starts `base` bytes into `out` (after the stub), which
    // holds that many bytes already. Files are written in the order given.
    cab_writer(cab_sink &out, uint64_t base, std::vector<cab_entry> files,
               unsigned max_blocks = cabfmt::max_folder_blocks);
    ~cab_writer();

    // Compress on several threads (before start(); one by default): the
    // folders are planned for them, and write_files() codes them on the
    // threads, holding the blocks coded from up to threads + 1 folders
    // (max_folder bytes each) besides each thread's coder; a folder larger
    // than max_folder (a file that large) is coded on the caller's thread
    // as it is read, once the threads' folders before it are written.
    // begin_file() and data() code the same folders, to the same blocks,
    // on the caller's thread.
    void set_parallel(const parallel &par) { par_ = par; }

    // Plans the folders and makes the coder; false with a message.
    bool start(const method &m, std::string &error);

    // The next file's bytes follow (call once per file, in order, empty
    // files included), then data() with exactly its size in pieces. data()
    // says false once writing has failed or the cabinet has passed 4 GiB:
    // finish() then tells why.
    void begin_file();
    bool data(const uint8_t *p, size_t n);

    // Or, instead of begin_file() and data(): every file as `src` reads it.
    // On several threads each folder's files are read on the thread that
    // codes them, straight into its coder; the cabinet is the same. `tick`, if given, is called on
    // this thread between pieces and every tenth of a second while it
    // waits for the threads. False when the source failed on a file (the
    // first in order); true otherwise, also when writing stopped early:
    // finish() then tells why. No thread reads from src once this has
    // returned.
    bool write_files(file_source &src, const std::function<void()> &tick = nullptr);

    // Ends the last folder and writes the tables. False with a message
    // when writing failed, or the data grew past what the format and its
    // readers reach (too_large() then says so): the cabinet past 4 GiB, a
    // folder starting where the stub cannot seek (folder_reachable). data()
    // already says false once a folder starts there.
    bool finish(uint16_t set_id, std::string &error);
    bool too_large() const { return too_large_; }

    // Bytes of cabinet written so far (data blocks and the tables' room),
    // and the files' bytes in the blocks written.
    uint64_t written() const { return pos_; }
    uint64_t coded() const { return coded_; }
    size_t folder_count() const { return folders_.size(); }

private:
    struct folder_info {
        uint64_t start = 0;  // cabinet offset of its first data block
        uint32_t blocks = 0;
    };
    void block(size_t folder, const uint8_t *payload, uint32_t size, uint32_t uncomp);
    void start_folder(size_t folder);
    // Takes the oldest folder back from the threads and writes it; false
    // when its producer failed.
    bool write_next_folder(folder_pool &pool, const std::function<void()> &tick);
    // Writing has failed or gone past what the format reaches.
    bool stopped() const { return failed_ || too_large_ || pos_ > 0xffffffffu; }

    cab_sink &out_;
    uint64_t base_;
    std::vector<cab_entry> files_;
    unsigned max_blocks_;
    std::vector<uint16_t> folder_of_;
    std::vector<uint32_t> offset_in_folder_;
    std::vector<folder_info> folders_;
    std::unique_ptr<folder_coder> coder_;
    // On several threads: the method and the threads for write_files(),
    // none when one would do, and the next folder to write.
    parallel par_;
    method method_;
    unsigned pool_threads_ = 0;
    size_t next_written_ = 0;
    uint16_t comp_type_ = 0;
    size_t next_file_ = 0;
    int folder_ = -1;
    uint64_t pos_ = 0;
    uint64_t coded_ = 0;
    bool failed_ = false;
    int write_errno_ = 0;
    bool too_large_ = false;
};

} // namespace pcomp

#endif
