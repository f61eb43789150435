// shapes.cpp - see shapes.h.
#include "shapes.h"

#include <algorithm>

namespace shapes {

namespace {

// Text-like bytes with repeats near and far, so that MSZIP has matches to
// make, and a seed of its own per folder.
bytes pattern(size_t n, uint32_t seed) {
    bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        if (i % 64 == 0) x = x * 1103515245u + 12345u;
        out[i] = (uint8_t)('a' + (((x >> 16) + i % 7) % 26));
    }
    return out;
}

struct entry {
    const char *name;
    uint16_t folder;
    uint32_t offset, size;
};

// Each file its own date and time, so that a date applied to the wrong
// file shows; a file listed in several cabinets has the same in each.
void date_files(shape &s) {
    for (size_t i = 0; i < s.files.size(); i++) {
        expected_file &e = s.files[i];
        e.date = (uint16_t)((2024 - 1980) << 9 | (1 + i % 12) << 5 | (1 + i % 28));
        e.time = (uint16_t)((8 + i % 12) << 11 | (i * 7 % 60) << 5 | (i % 30));
        for (cabw::cabinet &c : s.cabinets) {
            for (cabw::file &f : c.files) {
                if (f.name == e.name) {
                    f.date = e.date;
                    f.time = e.time;
                }
            }
        }
    }
}

// One cabinet: folders of the given sizes (MSZIP, or stored where
// `stored` says), and files over their bytes as listed.
shape layout(const char *what, const std::vector<uint32_t> &folder_sizes, const std::vector<bool> &stored,
             const std::vector<entry> &entries) {
    shape s;
    s.name = what;
    s.names = {"a.cab"};
    cabw::cabinet cab;
    std::vector<bytes> data;
    for (size_t f = 0; f < folder_sizes.size(); f++) {
        data.push_back(pattern(folder_sizes[f], (uint32_t)f + 1));
        cab.folders.push_back(stored[f] ? cabw::stored_folder(data[f]) : cabw::mszip_folder(data[f]));
    }
    for (const entry &e : entries) {
        cabw::file f;
        f.name = e.name;
        f.folder = e.folder;
        f.offset = e.offset;
        f.size = e.size;
        cab.files.push_back(f);
        const bytes &d = data[e.folder];
        s.files.push_back({e.name, bytes(d.begin() + e.offset, d.begin() + e.offset + e.size), 0, 0});
    }
    s.cabinets = {cab};
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return entries[a].folder != entries[b].folder ? entries[a].folder < entries[b].folder
                                                      : entries[a].offset < entries[b].offset;
    });
    for (size_t i : order) s.stored_order.push_back(entries[i].name);
    date_files(s);
    return s;
}

// Two cabinets, each with folders and files of its own: the first ends
// on a folder boundary, so no data leads from it into the second.
shape set_on_folder_boundary() {
    shape s;
    s.name = "a set ending on a folder boundary";
    s.names = {"a.cab", "b.cab"};
    s.cabinets.resize(2);
    const bytes one = pattern(5000, 7), two = pattern(4100, 8);
    s.cabinets[0].folders = {cabw::mszip_folder(one)};
    s.cabinets[0].files = {cabw::file{"p.txt", 3000, 0, 0}, cabw::file{"q.txt", 2000, 3000, 0}};
    s.cabinets[1].folders = {cabw::mszip_folder(two)};
    s.cabinets[1].files = {cabw::file{"r.txt", 4000, 0, 0}, cabw::file{"s.txt", 100, 4000, 0}};
    cabw::chain(s.cabinets, s.names);
    s.files = {{"p.txt", bytes(one.begin(), one.begin() + 3000), 0, 0},
               {"q.txt", bytes(one.begin() + 3000, one.end()), 0, 0},
               {"r.txt", bytes(two.begin(), two.begin() + 4000), 0, 0},
               {"s.txt", bytes(two.begin() + 4000, two.end()), 0, 0}};
    s.stored_order = {"p.txt", "q.txt", "r.txt", "s.txt"};
    date_files(s);
    return s;
}

// One MSZIP folder over three cabinets, two of its blocks cut between
// them: head.txt in the first cabinet, span.txt from the first through the
// second into the third, tail.txt starting in the third within the same
// folder, and last.txt in a folder of the third's own.
shape file_across_three_cabinets() {
    shape s;
    s.name = "a file continued across three cabinets";
    s.names = {"a.cab", "b.cab", "c.cab"};
    const bytes data = pattern(110000, 9), last = pattern(3000, 10);
    const cabw::folder whole = cabw::mszip_folder(data); // 4 blocks of 32 KiB
    auto first_part = [](cabw::block b) {
        b.data.resize(b.data.size() / 2);
        b.uncomp = 0;
        return b;
    };
    auto second_part = [](cabw::block b) {
        b.data.erase(b.data.begin(), b.data.begin() + b.data.size() / 2);
        return b;
    };
    s.cabinets.resize(3);
    for (cabw::cabinet &c : s.cabinets) {
        c.folders.resize(1);
        c.folders[0].comp_type = whole.comp_type;
    }
    s.cabinets[0].folders[0].blocks = {whole.blocks[0], first_part(whole.blocks[1])};
    s.cabinets[1].folders[0].blocks = {second_part(whole.blocks[1]), first_part(whole.blocks[2])};
    s.cabinets[2].folders[0].blocks = {second_part(whole.blocks[2]), whole.blocks[3]};
    s.cabinets[2].folders.push_back(cabw::mszip_folder(last));
    s.cabinets[0].files = {cabw::file{"head.txt", 1000, 0, 0},
                           cabw::file{"span.txt", 99000, 1000, cabw::continued_to_next}};
    s.cabinets[1].files = {cabw::file{"span.txt", 99000, 1000, cabw::continued_prev_and_next}};
    s.cabinets[2].files = {cabw::file{"span.txt", 99000, 1000, cabw::continued_from_prev},
                           cabw::file{"tail.txt", 10000, 100000, 0}, cabw::file{"last.txt", 3000, 0, 1}};
    cabw::chain(s.cabinets, s.names);
    s.files = {{"head.txt", bytes(data.begin(), data.begin() + 1000), 0, 0},
               {"span.txt", bytes(data.begin() + 1000, data.begin() + 100000), 0, 0},
               {"tail.txt", bytes(data.begin() + 100000, data.end()), 0, 0},
               {"last.txt", last, 0, 0}};
    s.stored_order = {"head.txt", "span.txt", "tail.txt", "last.txt"};
    s.cabextract_leaves_out = {"tail.txt"};
    date_files(s);
    return s;
}

} // namespace

std::vector<shape> legal_shapes() {
    return {
        // An empty file at the offset of the file listed before it: open
        // while that one is.
        layout("in order with a co-located empty file", {3000}, {false},
               {{"a.txt", 0, 0, 2000}, {"empty", 0, 0, 0}, {"b.txt", 0, 2000, 1000}}),
        layout("a 1-byte file at the start of a larger one", {70000}, {false},
               {{"big.bin", 0, 0, 70000}, {"one.bin", 0, 0, 1}}),
        layout("reversed list order", {9000}, {false},
               {{"c.txt", 0, 6000, 3000}, {"b.txt", 0, 3000, 3000}, {"a.txt", 0, 0, 3000}}),
        layout("interleaved folders", {8000, 8000}, {true, false},
               {{"f0a", 0, 0, 4000}, {"f1a", 1, 0, 3000}, {"f0b", 0, 4000, 4000}, {"f1b", 1, 3000, 5000}}),
        layout("three names over one range", {70100}, {false},
               {{"x.dat", 0, 0, 70000}, {"y.dat", 0, 0, 70000}, {"z.dat", 0, 0, 70000}, {"after", 0, 70000, 100}}),
        layout("nested ranges", {80500}, {false},
               {{"outer", 0, 0, 80000}, {"mid", 0, 10000, 40000}, {"inner", 0, 20000, 1000}, {"after", 0, 80000, 500}}),
        set_on_folder_boundary(),
        file_across_three_cabinets(),
    };
}

shape with_bad_block(shape s, size_t folder, size_t block) {
    s.cabinets[0].folders.at(folder).blocks.at(block).checksum_xor = 1;
    return s;
}

} // namespace shapes
