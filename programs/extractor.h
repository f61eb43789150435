// extractor.h - pellor-extract's work: a cabinet (or the cabinet of a
// package) extracted, tested, piped or listed through fdi::extract, with
// every file policy of the tool, and nothing of its command line.
//
// One call of run() makes one call of the library, which follows the whole
// set and goes on past damaged folders; the extractor keeps its state in one
// object that the library hands back to every callback. It owns:
//  - the outputs, any number open at once (names over the same bytes are
//    written together), each with its own write buffer while the buffers'
//    budget lasts and written straight through past it;
//  - -p's order: files go to the pipe whole, in the order the library opens
//    them; the first is written as it comes, later ones open at the same
//    time are held (in memory up to a bound, then in an unlinked temporary
//    file) until their turn;
//  - the cabinets of a set: a next cabinet is found under its stored name,
//    or else under the one name of its folder equal to it but for ASCII
//    case, and is named as stored when it cannot be read;
//  - the files' dates, read as local time as mktime() reads them;
//  - removing what did not come out whole, also when a signal ends the run.
//
// What happens is told to a listener as it happens, as facts (names,
// causes, error numbers), and the run's end comes back as an outcome: the
// words are the front end's.
#ifndef PELLOR_PROGRAMS_EXTRACTOR_H
#define PELLOR_PROGRAMS_EXTRACTOR_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace extractor {

enum class mode { extract, test, pipe, list };

// A write buffer: what each output gathers before a write (the library
// hands a file over a data block, 32 KiB, at a time).
constexpr size_t buffer_size = 256u << 10;

struct settings {
    mode run_mode = mode::extract;
    std::string out_dir = "."; // extract: the folder, which exists
    // -F: shell patterns, case ignored, a name's backslashes read as '/';
    // a name matching any is taken, every name when there are none.
    std::vector<std::string> filters;
    uint32_t window = 0; // where the cabinet starts in its file (a package's stub, --offset)
    // The write buffers of all outputs open at once, together; outputs
    // past it write straight through.
    size_t buffer_budget = 32 * buffer_size;
    // -p: the data of later files held in memory for their turn, together;
    // past it, in a temporary file under temp_dir ($TMPDIR or /tmp when
    // empty).
    size_t pipe_memory = 16u << 20;
    std::string temp_dir;
    int pipe_fd = 1;
};

// A next cabinet of a set that could not be read.
struct next_cabinet {
    std::string name;     // as the cabinet before it stores it
    std::string after;    // that cabinet, as the library opened it (directory and name)
    int fdie = 0;         // the library's error (an FDIERROR code)
    int open_errno = 0;   // why opening it failed, when it was tried
    bool refused = false; // its name is not a plain file name: never opened
    bool ambiguous = false; // missing, and several names differ from it only in case
};

// Why a file did not come out.
enum class cause {
    create,          // it could not be created: err
    write,           // writing it failed: err
    hold,            // -p: it could not be held for its turn: err
    short_data,      // the library closed it after `written` of its `size` bytes
    damaged,         // the library lost it at damage: fdie (and `next` for a cabinet error)
    earlier_cabinet, // it starts in an earlier cabinet of the set: `next.name`
    stopped,         // the extraction ended while it was open
};

struct failure {
    std::string name; // as stored, in UTF-8
    cause why = cause::damaged;
    int err = 0;
    int fdie = 0;
    next_cabinet next;    // damaged by a cabinet error, or earlier_cabinet's cabinet
    // damaged: its own entry cannot be extracted (a folder the cabinet does
    // not have, a place outside its folder, a method that does not exist),
    // as opposed to its folder's data up to it.
    bool entry = false;
    uint64_t written = 0; // bytes the library had handed over
    uint32_t size = 0;
    std::string path;     // extract: the file created, now removed unless remove_errno
    int remove_errno = 0;
};

// Told as it happens; every call has a default that does nothing.
class listener {
  public:
    virtual ~listener() = default;
    // -l: a file, with its stored date and time (DOS format).
    virtual void listed(const std::string &name, uint32_t size, uint16_t date, uint16_t time) {}
    // -l: a file continued from the earlier cabinet `from`.
    virtual void listed_continued(const std::string &name, const std::string &from) {}
    // Extraction: `name` was created and is being written.
    virtual void creating(const std::string &name, uint32_t size) {}
    // -t: `name` decoded whole, its checksums and size right.
    virtual void intact(const std::string &name, uint32_t size) {}
    // Extraction: the data goes on in the next cabinet, `cabinet`.
    virtual void continued_in(const std::string &cabinet) {}
    virtual void failed(const failure &f) {}
    // A cabinet shorter than its header says: the usual reason for damage.
    virtual void cut_short(const std::string &cabinet, uint64_t header_size, uint64_t present) {}
};

// How a run ended.
enum class ending {
    complete,     // the library went through the whole set (files may have failed)
    refused_name, // a stored name the launcher refuses stopped it: name, name_error
    exists,       // a file to create exists: path
    cannot_read,  // the cabinet given cannot be read: fdie
    list_damaged, // a cabinet's header, folder table or file list (of `cabinet`) is damaged: fdie
    next_cabinet, // the set's next cabinet could not be read: next
    out_of_memory,
};

struct outcome {
    ending end = ending::complete;
    int fdie = 0;
    std::string name;        // refused_name: the stored name (UTF-8)
    unsigned name_error = 0; // refused_name: CheckPlainFileName's answer
    std::string path;        // exists
    std::string cabinet;     // list_damaged: the cabinet whose list
    std::string last_listed; // list_damaged: the last file announced before the damage, if any
    next_cabinet next;
    unsigned long long files_ok = 0, files_failed = 0, bytes_ok = 0;
    unsigned long long listed_files = 0, listed_bytes = 0;
    bool ok() const { return end == ending::complete && files_failed == 0; }
};

// Extracts (tests, pipes, lists) the cabinet at `cabinet` and the rest of
// its set beside it.
outcome run(const settings &s, const std::string &cabinet, listener &l);

// Where the cabinet starts in `path`: 0 for a cabinet, the stub's SfxSize
// for a Pellor package.
enum class found { cabinet, unknown, not_a_package, no_cabinet_at_sfxsize };
struct location {
    found what = found::unknown;
    uint32_t offset = 0;
    std::string why; // not_a_package: the stub reader's reason
};
location find_cabinet(const std::string &path);

// mkdir -p. False with errno and the part that failed; ENOTDIR when `dir`
// exists and is not a folder.
bool make_dirs(const std::string &dir, std::string &failed_part);

// From here on, each of these signals removes every partial file open at
// that moment before it ends the process.
void remove_partial_files_on(const std::vector<int> &signals);

// The partial files the signal handler would remove now: none between runs.
size_t partial_file_count();

} // namespace extractor

#endif
