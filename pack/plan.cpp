// plan.cpp - gathering the files, their order and dates, and the checks on
// sizes and the output (see pack.h).
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "pack.h"
#include "posix_io.h"
#include "safename.h"

namespace pack {

// Works from the right of the decimal digits: for 1000 the loop puts a comma at 1, giving "1,000";
// for 999 it starts at 0 and adds none.
std::string thousands(uint64_t v) {
    std::string s = std::to_string(v);
    for (int at = (int)s.size() - 3; at > 0; at -= 3) s.insert((size_t)at, ",");
    return s;
}

// A lone "/" is kept by the loop, so it gives an empty name; "a/b//" gives "b".
std::string base_name(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool to_utf16(const std::string &text, std::u16string &out) {
    out.clear();
    const char *p = text.c_str(), *end = p + text.size();
    while (p < end) {
        uint32_t code;
        unsigned n = Utf8Sequence(p, &code);
        if (n == 0) return false; // a bad sequence, or a NUL inside the text
        // Code points above the BMP become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // giving 0xD83D (0xd800 + 0x3D) then 0xDE00 (0xdc00 + 0x200).
        if (code >= 0x10000) {
            out.push_back((char16_t)(0xd800 + ((code - 0x10000) >> 10)));
            out.push_back((char16_t)(0xdc00 + ((code - 0x10000) & 0x3ff)));
        } else {
            out.push_back((char16_t)code);
        }
        p += n;
    }
    return true;
}

// Reads in 64 KiB chunks until read() gives 0, retrying on EINTR, and closes the descriptor on
// both the error and the success path; `out` holds partial bytes after a read error.
bool read_whole(const std::string &path, std::vector<uint8_t> &out, std::string &error) {
    struct stat st;
    int fd = posix_io::open_regular(path.c_str(), &st);
    if (fd < 0) {
        error = path + ": " + posix_io::open_error(errno);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

const char temp_prefix[] = ".pellor-pack-";

// Matches only the prefix followed by exactly six ASCII letters or digits, so with the 13-byte
// prefix the name is 19 bytes; a longer or shorter name, or any other byte there, is not one.
bool is_temp_name(const std::string &name) {
    const size_t prefix = strlen(temp_prefix);
    if (name.size() != prefix + 6 || name.compare(0, prefix, temp_prefix) != 0) return false;
    return std::all_of(name.begin() + prefix, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

namespace {

// A link in a folder given that leads out of it: packed as it stands (what
// it points to), with a warning naming both, since whoever packs a folder
// may not expect a file from elsewhere in the package.
void warn_outside_link(const std::string &dir, const std::string &name, findings &f) {
    struct stat st;
    const std::string path = dir + name;
    // lstat, not stat, so only the link itself is tested; a name that is not a link gives no
    // warning.
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    char *target = realpath(path.c_str(), nullptr);
    char *home = realpath(dir.c_str(), nullptr);
    // A dangling link or an unreadable folder makes realpath fail and gives no warning; free takes
    // the null pointers it returns.
    if (target && home) {
        std::string t = target, h = home;
        // The trailing slash keeps "/a/bc" from counting as inside "/a/b"; the root is already its
        // own prefix.
        if (h != "/") h += '/';
        if (t.compare(0, h.size(), h) != 0)
            f.warnings.push_back(path + " is a link to " + t + ", outside " + dir +
                                 ": that file is packed; copy it in, or leave the link out, if that is not meant");
    }
    free(target);
    free(home);
}

} // namespace

void gather(const std::vector<std::string> &args, std::vector<entry> &out, findings &f) {
    auto add = [&](const std::string &path, const std::string &name, const char *inside) {
        entry e;
        e.path = path;
        if (stat(path.c_str(), &e.st) != 0) {
            // `inside` is null only for names from the command line, which get the hint to give
            // existing files.
            f.errors.push_back(path + ": " + strerror(errno) + (inside ? "" : "; give files or folders that exist"));
            return;
        }
        if (S_ISDIR(e.st.st_mode)) {
            f.errors.push_back(path + " is a folder inside " + inside +
                               ": the package extracts into one flat folder, so its files would be left out; "
                               "move them up into " + inside + " or leave the folder out");
            return;
        }
        if (!S_ISREG(e.st.st_mode)) {
            f.errors.push_back(path + " is not a regular file (a device, pipe or socket); leave it out");
            return;
        }
        e.stored.name = name;
        out.push_back(e);
    };
    for (const std::string &a : args) {
        struct stat st;
        // stat follows links, so a link to a folder is read as a folder; a name stat cannot find
        // falls to the last branch, where add reports it.
        if (stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR *d = opendir(a.c_str());
            if (!d) {
                f.errors.push_back(a + ": " + strerror(errno));
                continue;
            }
            std::string dir = a;
            if (dir.back() != '/') dir += '/';
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            }
            closedir(d);
            // Sorting the names makes the warnings and errors come out the same whatever order
            // readdir returns.
            std::sort(names.begin(), names.end());
            for (const std::string &n : names) {
                // Another run writing its package into this folder, or one
                // that was killed: never content. Left out, so the package
                // does not depend on what else runs at the time.
                if (is_temp_name(n)) {
                    f.warnings.push_back(dir + n + ": a temporary file of pellor-pack (a run still writing its "
                                                   "package here, or one that was killed): left out");
                    continue;
                }
                warn_outside_link(dir, n, f);
                // The stored name is the name within the folder, never the folder's path.
                add(dir + n, n, a.c_str());
            }
        } else if (is_temp_name(base_name(a))) {
            f.errors.push_back(a + ": a temporary file of pellor-pack, never a whole file; leave it out");
        } else {
            // A file on the command line is stored under its last path part, so "x/a.txt" and
            // "y/a.txt" both become "a.txt".
            add(a, base_name(a), nullptr);
        }
    }
}

void order(std::vector<entry> &entries) {
    auto ext = [](const std::string &n) {
        size_t dot = n.rfind('.');
        std::string e = dot == std::string::npos ? "" : n.substr(dot + 1);
        for (char &c : e) c = (char)tolower((unsigned char)c);
        return e;
    };
    // Extensions compare lower-cased, full names byte for byte: "b.DLL", "a.exe", "c.dll" order as
    // b.DLL, c.dll, a.exe; a name without a dot has an empty extension and sorts first.
    std::sort(entries.begin(), entries.end(), [&](const entry &a, const entry &b) {
        std::string ea = ext(a.stored.name), eb = ext(b.stored.name);
        if (ea != eb) return ea < eb;
        return a.stored.name < b.stored.name;
    });
}

void dos_stamp(const struct tm &t, uint16_t &date, uint16_t &time) {
    int year = t.tm_year + 1900;
    // Earlier years get the earliest stamp the fields hold (year field 0, month 1, day 1,
    // midnight); later years the last (year field 127, month 12, day 31, 23:59:58).
    if (year < 1980) {
        date = (uint16_t)(1 << 5 | 1);
        time = 0;
        return;
    }
    if (year > 2107) {
        date = (uint16_t)(127 << 9 | 12 << 5 | 31);
        time = (uint16_t)(23 << 11 | 59 << 5 | 29);
        return;
    }
    date = (uint16_t)((year - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    // Seconds halve: 14:30:45 gives 14<<11 | 30<<5 | 22 = 29654, read back as 14:30:44.
    time = (uint16_t)(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
}

void set_dates(std::vector<entry> &entries, const dating &d) {
    for (entry &e : entries) {
        // The cast keeps the low 32 bits; check_sizes, run before this in make_plan, reports
        // larger files as errors.
        e.stored.size = (uint32_t)e.st.st_size;
        struct tm t;
        // A fixed time gives every entry the same stamp, and UTC makes it independent of the
        // host's time zone.
        if (d.fixed)
            gmtime_r(&d.when, &t);
        else
            localtime_r(&e.st.st_mtime, &t);
        dos_stamp(t, e.stored.date, e.stored.time);
    }
}

void check_sizes(const std::vector<entry> &entries, findings &f) {
    if (entries.size() > cabfmt::max_files)
        f.errors.push_back(thousands(entries.size()) +
                           " files: a cabinet holds at most 65,535; make several packages, or pack files together "
                           "into an archive setup.exe unpacks");
    for (const entry &e : entries) {
        uint64_t size = (uint64_t)e.st.st_size;
        // folder_limit is 65,535 × 32,768 = 2,147,450,880, below 4 GiB - 1, so a file over 4 GiB
        // gets only the first message.
        if (size > 0xffffffffu)
            f.errors.push_back(e.path + ": " + thousands(size) +
                               " bytes, over the 4 GiB - 1 a cabinet records for a file; split it into parts "
                               "setup.exe joins");
        else if (size > folder_limit)
            f.errors.push_back(e.path + ": " + thousands(size) + " bytes, over the " + thousands(folder_limit) +
                               " one cabinet folder holds (65,535 blocks of 32 KiB); split it into parts setup.exe "
                               "joins");
    }
}

void check_output(const std::string &output, const std::vector<source> &sources, bool force, findings &f) {
    struct stat st;
    // stat follows links, so an output that is a link is compared, and refused, as the file it
    // leads to.
    if (stat(output.c_str(), &st) != 0) {
        // Missing is the usual case; a name too long for the file system
        // or a folder that cannot be searched would fail only at the end.
        if (errno != ENOENT) f.errors.push_back(output + ": " + strerror(errno) + "; give another output name");
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        f.errors.push_back(output + " is a folder; give the package's file name, such as " + output +
                           "/app-setup.exe");
        return;
    }
    bool input = false;
    for (const source &s : sources) {
        // The loop does not stop at the first match: an output that is both an input and the stub
        // is named once for each.
        if (s.st.st_dev == st.st_dev && s.st.st_ino == st.st_ino) {
            f.errors.push_back(output + " is also an input (" + s.path +
                               "): writing the package would replace it; give another output name");
            input = true;
        }
    }
    // `force` replaces only an existing file that is no source; it never overrides the errors
    // above.
    if (!input && !force)
        f.errors.push_back(output + " exists; give -f (--force) to replace it, or another output name");
}

plan make_plan(const request &r) {
    plan p;
    // A copy, so that check_entry_names can set the program to its stored name without changing
    // the request.
    p.run = r.run;
    gather(r.inputs, p.entries, p.found);
    // Ordered before the name checks, so their findings come in the order the files will be
    // stored.
    order(p.entries);
    check_entry_names(p.entries, p.found, &p.run);
    check_sizes(p.entries, p.found);
    std::vector<source> sources;
    // Each source keeps the stat taken by gather, which followed links, so an output reached
    // through a link to an input is still caught.
    for (const entry &e : p.entries) sources.push_back({e.path, e.st});
    sources.insert(sources.end(), r.also_sources.begin(), r.also_sources.end());
    check_output(r.output, sources, r.force, p.found);
    // Last, after the checks; it reads only the stat values gather took, not the files again.
    set_dates(p.entries, r.dates);
    return p;
}

} // namespace pack
