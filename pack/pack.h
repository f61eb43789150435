// pack.h - the packer: makes a package (a Pellor stub followed by a
// cabinet of an installation's files) on the host, for pellor-pack and any
// other front end.
//
// Everything that would fail on the user's machine is caught before a byte
// is written, and nothing is put in place before it has been read back. A
// pack goes in steps, each a plain function of what the step before gave,
// so that a front end can report between them and tests can take any of
// them alone:
//   plan     the files named and those at the top of each folder named,
//            gathered into entries (gather) in the order they are stored
//            (order), their dates (set_dates)
//   check    findings: errors refuse the pack, warnings do not (the
//            names, the sizes, the output, the stub)
//   write    the stub, then the cabinet, through an output sink: each file
//            read once, its CRC-32 and the set ID's digest taken on the way
//   verify   the package read back through our cabinet library and
//            compared with the entries
// The older form appends a cabinet made by another tool to a stub, with
// the same checks on its names.
//
// No state lives outside the values passed in: two packs may run side by
// side. Messages are whole sentences naming the file and what to do; the
// front end adds its name and turns a failure's kind into its exit status.
#ifndef PELLOR_PACK_PACK_H
#define PELLOR_PACK_PACK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "cab_writer.h"

namespace stubres {
struct branding;
}

namespace pack {

// ------------------------------------------------------------- outcomes

// What the checks found. Errors stop the pack before anything is written;
// warnings are shown and the pack goes on.
struct findings {
    std::vector<std::string> errors, warnings;
};

// How a step ended: done, or why not.
enum class failure {
    none,
    refused, // a check: nothing was written
    io,      // a file could not be read, changed while it was read, or the package could not be written
    verify,  // the package did not read back as packed
};

struct outcome {
    failure kind = failure::none;
    std::string message;

    bool ok() const { return kind == failure::none; }
    static outcome fail(failure k, std::string m) { return outcome{k, std::move(m)}; }
};

// 1234567 as "1,234,567", as sizes are shown.
std::string thousands(uint64_t v);

// The last part of a path, trailing slashes ignored.
std::string base_name(std::string path);

// The UTF-16 units of a UTF-8 text; false when it is not well-formed UTF-8
// or holds a NUL.
bool to_utf16(const std::string &text, std::u16string &out);

// A file's bytes, whole; false with "PATH: why" when it cannot be read.
bool read_whole(const std::string &path, std::vector<uint8_t> &out, std::string &error);

// ----------------------------------------------------------------- plan

// One file of the package.
struct entry {
    std::string path;        // where its bytes are read
    struct stat st = {};     // as gathered: its size, times and identity
    pcomp::cab_entry stored; // as stored: name, size, date, time, attributes
    uint32_t crc = 0;        // CRC-32 of its bytes, once written
};

// The files named in `args` and those at the top of each folder named.
// Anything else in a folder (a subfolder, a device, a pipe), a name that
// cannot be found, and another run's temporary file named on the command
// line are findings; another run's temporary file in a folder is left out
// with a warning.
void gather(const std::vector<std::string> &args, std::vector<entry> &out, findings &f);

// Extension (lower case) then name: similar files side by side pack
// better, and the order depends on nothing but the names.
void order(std::vector<entry> &entries);

// The files' dates: each one's modification time as local time, which the
// stub applies as local time, or one fixed time (SOURCE_DATE_EPOCH) as UTC.
struct dating {
    bool fixed = false;
    time_t when = 0;
};

// DOS date and time (2-second steps) of a calendar time, clamped to the
// years the fields hold (1980-2107).
void dos_stamp(const struct tm &t, uint16_t &date, uint16_t &time);

// Sets each entry's stored size, date and time from what was gathered.
void set_dates(std::vector<entry> &entries, const dating &d);

// The package is written under this name beside the output, followed by
// mkstemp's six letters and digits: short whatever the output's name, so
// that an output name of NAME_MAX bytes still works, and the same for
// every run, so that any run's temporary file is known by its name.
extern const char temp_prefix[];
bool is_temp_name(const std::string &name);

// ---------------------------------------------------------------- checks

// A name to check: where it came from, for messages, and the name as it
// will be stored, with its attributes.
struct named {
    std::string where;
    std::string name;
    uint16_t attribs = cabfmt::attr_archive;
};

// Where names come from: files, whose names are UTF-8, or a cabinet made
// elsewhere, whose unflagged names are in its maker's code page.
enum class origin { files, cabinet };

// What the package runs and how, as its author chose at pack time
// (pellor-pack's --run, --args, --pass-args, --exit-code,
// --no-message-boxes, --start-in-work-dir, --wait-all). Written into the
// stub as one resource (launcher/settings.h) when any of them is given; a
// package made without them carries the stub exactly as before, which
// runs setup.exe with no arguments.
struct run_settings {
    bool given = false;    // any of the options: the stub carries the resource
    std::string program;   // --run; empty for setup.exe. The checks set it to the name as the stub sees it
    std::string arguments; // --args as given (UTF-8), put after the program as they are
    bool has_program = false, has_arguments = false;
    uint16_t flags = 0; // SETTING_*
};

// True for the seven options; `takes_value` for --run and --args.
bool is_run_option(const std::string &option, bool &takes_value);

// One of them and its value (none for the flags). False with a message
// for --run or --args given twice, or an empty --run.
bool add_run_option(run_settings &s, const std::string &option, const std::string &value, std::string &error);

// The settings against the package's names as the stub sees them (UTF-8,
// each once). --run must name one of them, found as Windows finds a file
// (ASCII case ignored), end in .exe or .msi and pass the stub's name rule;
// a batch file or a script is refused, since the stub starts programs and
// msiexec.exe only. --args must be UTF-8 without NUL and fit the stub.
// Sets `program` to the name as stored. A stop that nobody would see nor
// read in the exit status gets a warning.
void check_run(run_settings &s, const std::vector<std::string> &names, origin from, findings &f);

// The resource's bytes, as launcher/settings.h lays them out, for checked
// settings.
std::vector<uint8_t> settings_bytes(const run_settings &s);

// Everything about the stored names: the stub's own check, what Windows
// cannot create, UTF-8, names equal but for case, the length of the path
// they extract to, and the program the package runs: setup.exe, or with
// `run`, check_run's. Sets the UTF-8 attribute on file names outside
// ASCII.
void check_names(std::vector<named> &items, findings &f, origin from, run_settings *run = nullptr);

// check_names over the entries' stored names.
void check_entry_names(std::vector<entry> &entries, findings &f, run_settings *run = nullptr);

// The largest file a folder holds: 65,535 data blocks of 32 KiB.
constexpr uint64_t folder_limit = (uint64_t)cabfmt::max_folder_blocks * cabfmt::frame_size;

// Files a cabinet cannot record (4 GiB or more) or a folder cannot hold,
// and more files than a cabinet holds. Reads the sizes gathered.
void check_sizes(const std::vector<entry> &entries, findings &f);

// A file that may not be the output: its path and what stat() said of it.
struct source {
    std::string path;
    struct stat st;
};

// An output that is a folder, that cannot be looked up (a name too long),
// or that is one of the sources, which writing it would replace: compared
// by device and inode, so another name for the same file is caught too,
// even with `force`. Any other existing output is replaced only with
// `force`.
void check_output(const std::string &output, const std::vector<source> &sources, bool force, findings &f);

// Reads a stub file whole (failure::refused when it cannot be read).
outcome load_stub_file(const std::string &path, std::vector<uint8_t> &stub);

// The stub must be a Pellor stub exactly as its build made it: the stub
// reads its cabinet at SfxSize, so a stub signed or changed afterwards is
// refused. `shown` names it in messages.
outcome check_stub(const std::vector<uint8_t> &stub, const std::string &shown);

// The stub with the package's icon, version information and manifest
// (stub_resources.h) and its settings when they were given; untouched when
// nothing was asked (failure::refused when its resources cannot be
// rebuilt).
outcome dress_stub(std::vector<uint8_t> &stub, const stubres::branding &b, const run_settings &run,
                   const std::string &shown);

// What a pack of files needs to know before anything is written.
struct request {
    std::vector<std::string> inputs; // files and folders
    std::string output;
    std::vector<source> also_sources; // besides the inputs, files the output may not be (the stub)
    bool force = false;               // an existing output may be replaced
    dating dates;
    run_settings run;
};

// gather, order, the checks on names (the settings among them), sizes and
// the output, set_dates.
struct plan {
    std::vector<entry> entries;
    findings found;
    run_settings run; // as checked: the program under its stored name
};
plan make_plan(const request &r);

// ----------------------------------------------------------------- sinks

// Bytes to be read at any position.
class readable {
public:
    virtual ~readable() {}
    // Up to n bytes at `pos` into buf: fewer only at the end; 0 past it or
    // on an error (errno then says which).
    virtual size_t read_at(uint64_t pos, uint8_t *buf, size_t n) const = 0;
};

// Where a package goes: appended in order, the cabinet's tables written back
// over the room left for them, everything read back to verify. Calls say
// false with errno set when they fail.
class output_sink : public pcomp::cab_sink, public readable {
public:
    // How messages name what is being written.
    virtual const std::string &name() const = 0;
};

// Bytes in memory, read as a cabinet.
class memory : public readable {
public:
    explicit memory(const std::vector<uint8_t> &b) : b_(b) {}
    size_t read_at(uint64_t pos, uint8_t *buf, size_t n) const override;

private:
    const std::vector<uint8_t> &b_;
};

// ----------------------------------------------------------------- write

// Called as the files are read: bytes read so far, those of them whose
// blocks are written (on threads, folders are written whole and in order,
// behind the reading), and the package's cabinet bytes written so far.
typedef std::function<void(uint64_t read, uint64_t coded, uint64_t written)> progress_fn;

struct written {
    uint64_t in_bytes = 0;      // the files' bytes
    uint64_t package_bytes = 0; // the stub and the cabinet
};

// Writes the stub and then a cabinet of the entries, in their order, with
// the method: each file read once, exactly the size gathered. A file whose
// size, modification or change time moves while it is read, or that
// another took the name of, stops the pack (failure::io), since it would
// go in torn. Sets each entry's CRC-32. The set ID is a digest of what is
// packed: the same inputs give the same package. With more than one
// thread (pcomp::parallel), large inputs are coded in folders of about
// equal size at once: the package then depends on the number of threads
// too, and one thread gives the package of one.
outcome write_package(const std::vector<uint8_t> &stub, std::vector<entry> &entries, const pcomp::method &m,
                      output_sink &out, const progress_fn &progress, written &result,
                      const pcomp::parallel &threads = pcomp::parallel());

// The processors this process may run on: -j's default.
unsigned processor_count();

// The set ID write_package gives: a digest of the method's name and of each
// entry's name, CRC-32, size, date, time and attributes, in order.
uint16_t set_id(const pcomp::method &m, const std::vector<entry> &entries);

// ---------------------------------------------------------------- verify

// A cabinet as our library reads it: each file's entry as handed out, and,
// when decoded, the CRC-32 and count of its bytes.
struct read_back {
    struct file {
        std::string name;
        uint32_t size = 0;
        uint16_t date = 0, time = 0, attribs = 0;
        uint16_t folder = 0;
        uint32_t crc = 0;
        uint64_t got = 0;
        bool closed = false;
    };
    std::vector<file> files;
    bool decode = true; // false: entries only
};

// Reads the cabinet `base` bytes into `from` through the library, every
// position seeked to bounded as the stub bounds it (folder_reachable).
// False with the library's code in `error`. With more than one thread and
// more than one folder, each thread reads the whole list and decodes its
// share of the folders; the result is the same.
bool read_cabinet(const readable &from, uint64_t base, read_back &out, std::string &error, unsigned threads = 1);

// The entries as packed against the cabinet as read back; empty when equal.
std::string compare(const std::vector<entry> &packed, const read_back &got);

// Reads the package back, on up to `threads` threads, and compares it,
// and its settings when given (failure::verify).
outcome verify_package(const output_sink &out, uint64_t stub_size, const std::vector<entry> &entries,
                       unsigned threads = 1, const run_settings &run = run_settings());

// The stub's settings resource as the stub will read it (ReadSettings),
// byte for byte the one `run` gives; nothing to check when none was given.
outcome verify_settings(const readable &from, uint64_t stub_size, const run_settings &run);

// ------------------------------------------------------------ older form

// A cabinet made by another tool, held in memory, with its entries as our
// library reads them.
struct given_cabinet {
    std::string path;
    std::vector<uint8_t> bytes;
    read_back names;
};

// Reads the cabinet at `path` for a stub of `stub_size` bytes: refused
// when it is not a cabinet of the format the stub reads, when a folder
// starts where the stub cannot seek, or when our library cannot list it.
outcome load_cabinet(const std::string &path, uint64_t stub_size, given_cabinet &cab);

// check_names over the cabinet's names, as the stub will read them.
void check_cabinet_names(const given_cabinet &cab, findings &f, run_settings *run = nullptr);

// Writes the stub and the cabinet as it is.
outcome write_appended(const std::vector<uint8_t> &stub, const given_cabinet &cab, output_sink &out);

// Reads every file of the appended cabinet back whole, and the settings
// when given (failure::verify).
outcome verify_appended(const output_sink &out, uint64_t stub_size, const given_cabinet &cab,
                        const run_settings &run = run_settings());

} // namespace pack

#endif
