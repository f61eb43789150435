// seeds.cpp - starting inputs for the fuzz targets.
//
// Good seeds matter more than fuzzing time: a mutation of a valid stream
// reaches deep decoder paths that random bytes never do. So every method
// gets folders made by our writers (with several window sizes and block
// sizes) next to the sample cabinets, and each cabinet also comes without
// checksums, so that its mutations reach the decoders through FDICopy.
#include "fuzz_targets.h"

#include <dirent.h>
#include <string.h>

#include <algorithm>

#include "cab_format.h"
#include "cabwriter.h"
#include "decoder.h"
#include "sfxsize.h"
#include "testfs.h"
#ifndef FDI_FUZZ_NO_EXTRACT
#include "shapes.h"
#endif
#if __has_include("qtmwriter.h")
#include "qtmwriter.h"
// Defined only when the Quantum writer header is found; it gates the quantum-* cabinets in
// builtin_cabinets, so without it those seeds and their -nosum copies are simply not produced.
#define FDI_FUZZ_HAVE_QTMWRITER 1
#endif
#if __has_include("lzxwriter.h")
#include "lzxwriter.h"
// Defined only when the LZX writer header is found; it gates the lzx-* cabinets in
// builtin_cabinets in the same way.
#define FDI_FUZZ_HAVE_LZXWRITER 1
#endif

namespace {

using cabfmt::load_le16;
using cabfmt::load_le32;

// Byte offsets into the cabinet blob, recorded by parse_cabinet. without_checksums writes into the
// header at header_at. decoder_seeds copies the in_len bytes that start at data_at.
struct parsed_block {
    size_t header_at; // of the block's header
    // Equals header_at plus data_header_size plus the cabinet's per-block reserve, so any reserved
    // bytes are already skipped.
    size_t data_at;
    uint32_t in_len;
    // Both values come from 16-bit fields. An uncomp of 0 marks a block cut across two cabinets,
    // as builtin_cabinets builds one, and decoder_seeds ends a seed there.
    uint32_t uncomp;
};

struct parsed_folder {
    // Holds the raw 16-bit field, including any bits above fdi::comp_mask. decoder_seeds compares
    // only the masked part but copies the whole value into the seed.
    uint16_t comp_type;
    std::vector<parsed_block> blocks;
};

// A bounded walk over one cabinet's folders and data blocks; stops at the
// first thing that does not fit.
std::vector<parsed_folder> parse_cabinet(const blob &b) {
    using namespace cabfmt;
    std::vector<parsed_folder> out;
    layout l;
    // An unreadable layout gives an empty result, which without_checksums treats as failure.
    if (!read_layout(b.data(), b.size(), l)) return out;
    for (uint32_t f = 0; f < l.n_folders; f++) {
        const uint8_t *e = folder_entry(b.data(), b.size(), l, f);
        // A null entry ends the walk; folders already read are kept.
        if (!e) break;
        parsed_folder pf;
        // Offset of the folder's first data block. The walk below assumes each further block
        // starts right after the previous payload.
        size_t data = load_le32(e + fol_data_at);
        uint32_t n_blocks = load_le16(e + fol_blocks);
        pf.comp_type = load_le16(e + fol_comp_type);
        for (uint32_t i = 0; i < n_blocks; i++) {
            // Includes the cabinet's data_reserve, so cabinets with reserved areas, like
            // reserves-2folders, are still walked correctly.
            const size_t header = data_header_size + l.data_reserve;
            // The header is checked to fit before its size fields are loaded. A truncated header
            // ends this folder's block list only.
            if (data + header > b.size()) break;
            parsed_block pb{data, data + header, load_le16(&b[data + dat_payload_size]),
                            load_le16(&b[data + dat_uncomp_size])};
            // A payload that runs past the end of the blob ends the list, so every recorded block
            // lies wholly inside b.
            if (pb.data_at + pb.in_len > b.size()) break;
            pf.blocks.push_back(pb);
            data = pb.data_at + pb.in_len;
        }
        // The folder is kept even with no blocks; decoder_seeds skips such folders.
        out.push_back(pf);
    }
    return out;
}

// Deterministic test data with what each method cares about: text with
// repeats (matches near and far), runs, incompressible stretches, and E8
// bytes (LZX's call translation).
blob sample_data(size_t n, uint32_t seed) {
    static const char *words[] = {"cabinet ", "folder ", "setup.exe ", "block ", "window ", "the ", "of ",
                                  "\r\n", "Quantum ", "deflate ", "0123456789 "};
    blob out;
    // Seeds the xorshift state from the seed; seed 0 maps to 1, so that seed cannot start from the
    // zero state, which the shifts never leave.
    uint32_t x = seed * 2654435761u + 1;
    // A 32-bit xorshift step with shifts 13, 17 and 5. It is the same for every call, so equal (n,
    // seed) pairs always give equal data.
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    while (out.size() < n) {
        uint32_t r = next();
        // Cases 4 to 7 all fall to the default, so about half the draws append a word.
        switch (r % 8) {
        case 0: // a run
            // Appends a run of 20 to 319 copies of one byte taken from the high bits of r.
            out.insert(out.end(), 20 + (r >> 8) % 300, (uint8_t)(r >> 20));
            break;
        case 1: // noise
            // Appends 16 to 215 bytes straight from the generator.
            for (uint32_t i = 0, k = 16 + (r >> 8) % 200; i < k; i++) out.push_back((uint8_t)next());
            break;
        case 2: { // an x86 call
            out.push_back(0xe8);
            uint32_t rel = next() % 65536;
            // Appends the 0xe8 byte and a little-endian 32-bit offset below 65536.
            for (int i = 0; i < 4; i++) out.push_back((uint8_t)(rel >> (8 * i)));
            break;
        }
        case 3: // a far repeat
            // Nothing is appended while the output is 4096 bytes or shorter; the loop just draws
            // again.
            if (out.size() > 4096) {
                // Sets from in [1, size - 1024], so the copy reaches at least 1024 bytes back. For
                // example, with size 5000 and (r >> 8) % 3976 = 100, from is 3876, which is 1124
                // back. The copy of 8 to 127 bytes stays inside the old data.
                size_t from = out.size() - 1024 - (r >> 8) % (out.size() - 1024);
                for (size_t i = 0, k = 8 + (r >> 4) % 120; i < k; i++) out.push_back(out[from + i]);
            }
            break;
        default: {
            const char *w = words[(r >> 8) % (sizeof words / sizeof *words)];
            out.insert(out.end(), w, w + strlen(w));
        }
        }
    }
    // The last item can overshoot n; trimming makes the length exactly n.
    out.resize(n);
    return out;
}

// Judging by how file entries are filled in here and below, their fields are name, length, offset
// into the folder's uncompressed data, and folder index.
cabw::cabinet one_file(const std::string &name, const cabw::folder &f, size_t size) {
    cabw::cabinet c;
    c.folders.push_back(f);
    c.files.push_back({name, (uint32_t)size, 0, 0});
    return c;
}

// Splits the folder's data at size / 3. For 20000 bytes, a.bin takes 6666 bytes at offset 0 and
// b.bin takes 13334 bytes at 6666, so a file boundary falls inside the data.
cabw::cabinet two_files(const cabw::folder &f, size_t size) {
    cabw::cabinet c;
    c.folders.push_back(f);
    c.files.push_back({"a.bin", (uint32_t)(size / 3), 0, 0});
    c.files.push_back({"b.bin", (uint32_t)(size - size / 3), (uint32_t)(size / 3), 0});
    return c;
}

void add(std::vector<named_blob> &v, const std::string &name, const blob &data) { v.push_back({name, data}); }

} // namespace

// Zeroes the 32-bit checksum of every block that parse_cabinet could walk and leaves everything
// else alone. Returns an empty blob when no folder is found, and callers read that as "no
// variant".
blob without_checksums(const blob &cab) {
    blob b = cab;
    std::vector<parsed_folder> folders = parse_cabinet(b);
    if (folders.empty()) return blob();
    for (const parsed_folder &f : folders)
        for (const parsed_block &pb : f.blocks) cabfmt::store_le32(&b[pb.header_at + cabfmt::dat_checksum], 0);
    return b;
}

std::vector<named_blob> builtin_cabinets() {
    std::vector<named_blob> cabs;
    // Three sizes of sample data with distinct seeds, reused by the cabinets below so the seeds
    // stay deterministic.
    blob small = sample_data(3000, 1), medium = sample_data(20000, 2), big = sample_data(40000, 3);

    add(cabs, "stored-1", cabw::write(one_file("a.txt", cabw::stored_folder(small), small.size())));
    add(cabs, "stored-2files", cabw::write(two_files(cabw::stored_folder(medium, 7000), medium.size())));

    // Covers MSZIP levels 0, 1, 6 and 9 on the same data.
    for (int level : {0, 1, 6, 9}) {
        cabw::folder f = cabw::mszip_folder(medium, level);
        add(cabs, "mszip-l" + std::to_string(level), cabw::write(two_files(f, medium.size())));
    }
    add(cabs, "mszip-small-blocks", cabw::write(two_files(cabw::mszip_folder(medium, 6, 2500), medium.size())));
    add(cabs, "mszip-big", cabw::write(two_files(cabw::mszip_folder(big, 6), big.size())));
    // Only the first 40 bytes, so the folder holds one very short block.
    add(cabs, "mszip-tiny", cabw::write(one_file("t", cabw::mszip_folder(blob(small.begin(), small.begin() + 40)), 40)));

    {
        // Reserved areas everywhere, two folders, a file in each.
        cabw::cabinet c;
        c.header_reserve = blob(6, 0x11);
        c.folder_reserve = 3;
        // The 5-byte data reserve matches the 5-byte reserve given to each block below;
        // parse_cabinet uses this cabinet-level size to find each payload.
        c.data_reserve = 5;
        c.folders.push_back(cabw::stored_folder(small, 1000));
        c.folders.push_back(cabw::mszip_folder(medium));
        for (auto &f : c.folders)
            for (auto &b : f.blocks) b.reserve = blob(5, 0x22);
        c.files.push_back({"s.txt", (uint32_t)small.size(), 0, 0});
        c.files.push_back({"m.txt", (uint32_t)medium.size(), 0, 1});
        // A second file in folder 1, 100 bytes at offset 5000, so it lies inside the range m.txt
        // already covers.
        c.files.push_back({"m2.txt", 100, 5000, 1});
        add(cabs, "reserves-2folders", cabw::write(c));
    }
    {
        // A stored folder split over two cabinets, one block cut in half.
        cabw::folder whole = cabw::stored_folder(small, 1000);
        cabw::cabinet a, b;
        a.folders.push_back(cabw::folder{});
        a.folders[0].blocks.push_back(whole.blocks[0]);
        cabw::block first_half = whole.blocks[1];
        // Cabinet a ends with the first 400 bytes of block 1 and an uncompressed size of 0, the
        // marker for a block that goes on in the next cabinet.
        first_half.data.resize(400);
        first_half.uncomp = 0;
        a.folders[0].blocks.push_back(first_half);
        a.next_cab = "b.cab";
        a.next_disk = "disk 2";
        a.files.push_back({"head.bin", 300, 0, 0});
        // x.bin starts at offset 300 and covers the rest of the folder; the marker in the folder
        // field says it goes on in the next cabinet.
        a.files.push_back({"x.bin", (uint32_t)small.size() - 300, 300, cabw::continued_to_next});
        b.index = 1;
        b.prev_cab = "a.cab";
        b.prev_disk = "disk 1";
        b.folders.push_back(cabw::folder{});
        cabw::block second_half = whole.blocks[1];
        // Cabinet b opens with the remaining bytes of block 1, which keep that block's full
        // uncompressed size, then block 2.
        second_half.data.erase(second_half.data.begin(), second_half.data.begin() + 400);
        b.folders[0].blocks.push_back(second_half);
        b.folders[0].blocks.push_back(whole.blocks[2]);
        // The same file is listed again in b, this time marked as coming from the previous
        // cabinet.
        b.files.push_back({"x.bin", (uint32_t)small.size() - 300, 300, cabw::continued_from_prev});
        blob joined = cabw::write(a);
        // Both cabinets are joined into one seed with cab_separator between them.
        joined.insert(joined.end(), cab_separator, cab_separator + sizeof cab_separator);
        blob second = cabw::write(b);
        joined.insert(joined.end(), second.begin(), second.end());
        add(cabs, "set-stored-split", joined);

        // The same set with a folder before the one that runs on, whose
        // file is listed after the continued one: extracting it sends the
        // reader back from the second cabinet to the first.
        cabw::folder early = cabw::mszip_folder(blob(small.begin(), small.begin() + 500));
        // The new folder takes index 0, so the split folder moves to index 1. Only entries that
        // named folder 0 are renumbered; x.bin keeps its continuation marker.
        a.folders.insert(a.folders.begin(), early);
        for (auto &f : a.files)
            if (f.folder == 0) f.folder = 1;
        // early.txt is listed after x.bin. The second cabinet was written before these changes and
        // is reused as it is.
        a.files.push_back({"early.txt", 500, 0, 0});
        joined = cabw::write(a);
        joined.insert(joined.end(), cab_separator, cab_separator + sizeof cab_separator);
        joined.insert(joined.end(), second.begin(), second.end());
        add(cabs, "set-back-to-first", joined);
    }

#ifdef FDI_FUZZ_HAVE_QTMWRITER
    for (unsigned bits : {10u, 12u, 15u, 16u, 21u}) {
        qtmw::options o;
        o.window_bits = bits;
        // Window 16 gets the 40000-byte data, windows 10 and 12 the 3000-byte data, and windows 15
        // and 21 the 20000-byte data.
        const blob &d = bits == 16 ? big : bits < 15 ? small : medium;
        add(cabs, "quantum-w" + std::to_string(bits), cabw::write(two_files(qtmw::quantum_folder(d, o), d.size())));
    }
    {
        qtmw::options o;
        o.kinds = 0; // literals only
        add(cabs, "quantum-literals", cabw::write(one_file("q", qtmw::quantum_folder(small, o), small.size())));
    }
#endif
#ifdef FDI_FUZZ_HAVE_LZXWRITER
    {
        // One row per LZX cabinet; each field is copied into lzxw::options below.
        struct {
            const char *name;
            unsigned bits;
            std::vector<lzxw::kind> kinds;
            std::vector<uint32_t> block_sizes;
            bool e8;
            bool pad_in_next;
        } cases[] = {
            {"verbatim-w15", 15, {lzxw::verbatim}, {32768}, false, false},
            {"small-w15", 15, {lzxw::aligned, lzxw::verbatim}, {1000}, true, false},
            {"aligned-w16-e8", 16, {lzxw::aligned}, {20000}, true, false},
            {"mixed-w17", 17, {lzxw::verbatim, lzxw::uncompressed, lzxw::aligned}, {7001, 32768, 3333}, true, false},
            {"uncompressed-odd-w18", 18, {lzxw::uncompressed, lzxw::verbatim}, {32767}, false, true},
            {"verbatim-w21", 21, {lzxw::verbatim, lzxw::aligned}, {65536}, true, false},
        };
        for (const auto &c : cases) {
            lzxw::options o;
            o.window_bits = c.bits;
            o.kinds = c.kinds;
            o.block_sizes = c.block_sizes;
            o.e8 = c.e8;
            // The same E8 translation size is used for every case.
            o.e8_size = 12000000;
            o.pad_in_next = c.pad_in_next;
            // Window 16 gets big data; a first block size under 2000 (only small-w15) gets small
            // data; all others get medium data.
            const blob &d = c.bits == 16 ? big : c.block_sizes[0] < 2000 ? small : medium;
            add(cabs, std::string("lzx-") + c.name, cabw::write(two_files(lzxw::folder(d, o), d.size())));
        }
    }
#endif

    // n is taken before the loop, so the -nosum entries appended inside it are not visited again.
    size_t n = cabs.size();
    for (size_t i = 0; i < n; i++) {
        // Not the split set: its separator would confuse the block walk.
        if (cabs[i].name.compare(0, 4, "set-") == 0) continue;
        blob b = without_checksums(cabs[i].data);
        // An empty result means the walk found no folder, and no variant is added.
        if (!b.empty()) add(cabs, cabs[i].name + "-nosum", b);
    }
    return cabs;
}

#ifndef FDI_FUZZ_NO_EXTRACT
// Writes each legal shape as its cabinets joined with cab_separator, plus a copy with one damaged
// block. Single-cabinet shapes also get a copy without checksums; for the others the separator
// would stop the block walk. Finally it adds the set- entries from builtin_cabinets.
std::vector<named_blob> shape_seeds() {
    std::vector<named_blob> seeds;
    auto joined = [](const shapes::shape &s) {
        blob b;
        for (size_t i = 0; i < s.cabinets.size(); i++) {
            if (i) b.insert(b.end(), cab_separator, cab_separator + sizeof cab_separator);
            blob c = cabw::write(s.cabinets[i]);
            b.insert(b.end(), c.begin(), c.end());
        }
        return b;
    };
    int n = 0;
    for (const shapes::shape &s : shapes::legal_shapes()) {
        std::string name = "shape-" + std::to_string(n++);
        add(seeds, name, joined(s));
        // A damaged block in the middle of the first cabinet's first
        // folder: the files open over it are lost, the next folder goes on.
        const cabw::folder &f = s.cabinets[0].folders[0];
        // Picks the middle block of the first folder; with 5 blocks that is block 2, and with 1
        // block it is block 0. This needs a first cabinet with a first folder.
        add(seeds, name + "-damaged", joined(shapes::with_bad_block(s, 0, f.blocks.size() / 2)));
        // Without checksums, so that mutations reach the data.
        if (s.cabinets.size() == 1) {
            blob b = without_checksums(joined(s));
            if (!b.empty()) add(seeds, name + "-nosum", b);
        }
    }
    // builtin_cabinets rebuilds every built-in cabinet here, and only the set- entries are kept.
    for (const named_blob &c : builtin_cabinets())
        if (c.name.compare(0, 4, "set-") == 0) seeds.push_back(c);
    return seeds;
}
#endif

// Loads every *.cab file in dir under its base name, plus a -nosum copy when zeroing checksums
// changes it. All multi_basic_* files are also joined, in sorted order, into one set seed.
std::vector<named_blob> directory_cabinets(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".cab") == 0) names.push_back(n);
        }
        closedir(d);
    }
    // readdir gives no fixed order, so sorting keeps both seed order and the order inside the
    // joined set stable.
    std::sort(names.begin(), names.end());
    std::vector<named_blob> cabs;
    blob set;
    for (const std::string &n : names) {
        blob b = testfs::read_all(dir + "/" + n);
        // Empty or unreadable files are skipped entirely.
        if (b.empty()) continue;
        if (n.compare(0, 12, "multi_basic_") == 0) {
            if (!set.empty()) set.insert(set.end(), cab_separator, cab_separator + sizeof cab_separator);
            set.insert(set.end(), b.begin(), b.end());
        }
        std::string base = n.substr(0, n.size() - 4);
        blob nosum = without_checksums(b);
        add(cabs, base, b);
        // No -nosum copy is added when the walk fails, or when every checksum was already zero and
        // the copy would equal the original.
        if (!nosum.empty() && nosum != b) add(cabs, base + "-nosum", nosum);
    }
    if (!set.empty()) add(cabs, "multi_basic-set", set);
    return cabs;
}

// Builds decoder inputs from cabinet folders of the given method. Each seed is the folder's 2-byte
// comp_type, then up to 6 frames of le16 in_len, le16 uncomp - 1, and the payload. For example, a
// block with 1200 input bytes and 32768 output bytes becomes 1200, 32767 and then the 1200 bytes.
// -nosum cabinets are skipped because their payloads equal the originals.
std::vector<named_blob> decoder_seeds(int method, const std::vector<named_blob> &cabinets) {
    std::vector<named_blob> seeds;
    for (const named_blob &c : cabinets) {
        if (c.name.size() > 6 && c.name.compare(c.name.size() - 6, 6, "-nosum") == 0) continue;
        std::vector<parsed_folder> folders = parse_cabinet(c.data);
        for (size_t f = 0; f < folders.size(); f++) {
            const parsed_folder &pf = folders[f];
            if ((pf.comp_type & fdi::comp_mask) != method || pf.blocks.empty()) continue;
            blob in;
            cabfmt::put_le16(in, pf.comp_type);
            // A few frames show how state carries over; more only slow the
            // fuzzer down.
            for (size_t i = 0; i < pf.blocks.size() && i < 6; i++) {
                const parsed_block &pb = pf.blocks[i];
                // Blocks claiming more output than fdi::max_block_out also end the seed.
                if (pb.uncomp == 0 || pb.uncomp > fdi::max_block_out) break; // split blocks end the seed
                cabfmt::put_le16(in, pb.in_len);
                cabfmt::put_le16(in, pb.uncomp - 1);
                in.insert(in.end(), c.data.begin() + pb.data_at, c.data.begin() + pb.data_at + pb.in_len);
            }
            // Only seeds with at least one frame are kept, so a folder whose first block is split
            // yields nothing.
            if (in.size() > 2) add(seeds, c.name + "-f" + std::to_string(f), in);
        }
    }
    return seeds;
}

// Compressor seeds -----------------------------------------------------------

namespace {

// Packs an 8-byte header ahead of the data: options, pieces, cut as le16, and e8_size as le32.
blob compress_input(uint8_t options, uint8_t pieces, uint16_t cut, uint32_t e8_size, const blob &data) {
    blob in = {options, pieces, (uint8_t)cut, (uint8_t)(cut >> 8)};
    for (int i = 0; i < 4; i++) in.push_back((uint8_t)(e8_size >> (8 * i)));
    in.insert(in.end(), data.begin(), data.end());
    return in;
}

blob noise(size_t n, uint32_t seed) {
    blob b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto &c : b) {
        // A linear congruential step; bits 23 to 30 of the state become the byte.
        x = x * 1103515245u + 12345u;
        c = (uint8_t)(x >> 23);
    }
    return b;
}

} // namespace

std::vector<named_blob> compress_seeds(bool lzx) {
    std::vector<named_blob> seeds;
    if (lzx) {
        // Every window with both levels; E8 translation on the odd ones.
        for (unsigned w = 15; w <= 21; w++) {
            for (unsigned best = 0; best < 2; best++) {
                bool e8 = (w & 1) != 0;
                // Bit 0 is best, bit 1 is E8, and bits 2 and up hold w - 15. For w = 17 with best
                // set, that is 1 | 2 | 8 = 11.
                uint8_t options = (uint8_t)(best | (e8 ? 2 : 0) | (w - 15) << 2);
                // Sizes run from 2000 bytes at w = 15 to 17000 at w = 21; the seed w * 2 + best
                // differs for every case.
                blob data = sample_data(2000 + 2500 * (w - 15), w * 2 + best);
                add(seeds, "lzx-w" + std::to_string(w) + (best ? "-best" : "-fast"),
                    compress_input(options, best ? 0 : 3, 0, 0, data));
            }
        }
        // Past a 32 KiB window in two folders, fed in pieces, a small E8 size.
        add(seeds, "lzx-w15-wrap-2folders",
            compress_input(1 | 2 | 0x20, 0x80 | 17, 40000 / 7, 30000, sample_data(70000, 99)));
        add(seeds, "lzx-noise", compress_input(1, 0, 0, 0, noise(9000, 1)));
        // With the packing used above, 4 << 2 selects window 19 with both best and E8 clear.
        add(seeds, "lzx-zeros-fast", compress_input(4 << 2, 0, 0, 0, blob(50000, 0)));
        add(seeds, "lzx-empty-folder", compress_input(1, 0x80, 0, 0, sample_data(500, 5)));
    } else {
        add(seeds, "mszip-text", compress_input(0, 0, 0, 0, sample_data(3000, 11)));
        // The same pieces and cut bytes as the LZX two-folder seed, but with options 0 and 45000
        // bytes of sample data.
        add(seeds, "mszip-2folders", compress_input(0, 0x80 | 9, 40000 / 7, 0, sample_data(45000, 12)));
        add(seeds, "mszip-noise", compress_input(0, 0, 0, 0, noise(5000, 2)));
        add(seeds, "mszip-zeros", compress_input(0, 0, 0, 0, blob(70000, 0)));
    }
    return seeds;
}

// Name seeds -------------------------------------------------------------------

std::vector<named_blob> name_seeds() {
    static const std::vector<std::vector<std::string>> lists = {
        {"setup.exe", "readme.txt", "a", "..a", "a..", "name with spaces.txt", "trailing.", "trailing ",
         "\xc3\xa9t\xc3\xa9.txt", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80.txt"},
        {"sub\\x.txt", "sub/x.txt", "..\\evil.exe", "../evil.exe", "\\\\server\\share\\x", "C:\\x", "C:x.txt",
         "file.txt:stream", ".", "..", "...", ".. "},
        {"CON", "con.txt", "CON .txt", "nul.", "aux.tar.gz", "PRN", "COM1", "lpt9.log", "COM0", "LPT10",
         "COM\xc2\xb9", "lpt\xc2\xb3.txt", "COM\xe2\x81\xb4", "CONSOLE", "CONIN$", "xcon"},
        {"a\tb", "\x01", "end\x1f", "a\x7f", "a*b", "a?b", "a<b", "a>b", "a\"b", "a|b", "\xc2\x80", "\xc2\x9f"},
        {"\xe9t\xe9.txt", "\x80", "a\xc3", "a\xe4\xb8", "\xc0\xae", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
         "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\x81\x8d\x8f\x90\x9d"},
    };
    std::vector<named_blob> seeds;
    // Each list becomes one seed: its names joined by single NUL bytes, with no NUL after the last
    // one.
    for (size_t i = 0; i < lists.size(); i++) {
        blob b;
        for (const std::string &n : lists[i]) {
            if (!b.empty()) b.push_back(0);
            b.insert(b.end(), n.begin(), n.end());
        }
        add(seeds, "names-" + std::to_string(i), b);
    }
    return seeds;
}

// Stub image seeds --------------------------------------------------------------

namespace {

// Both helpers write little-endian at a fixed offset; the 16-bit one keeps only the low half of v.
void put_at16(blob &b, size_t at, uint32_t v) { cabfmt::store_le16(&b[at], v); }
void put_at32(blob &b, size_t at, uint32_t v) { cabfmt::store_le32(&b[at], v); }

// A small stub-like image: .text, .rdata (imports, the SfxSize tag) and
// .rsrc (an icon and its group), file alignment 512.
blob make_image(bool plus, const std::vector<std::string> &dlls, uint32_t sfx_value, bool set_to_size) {
    // 0x800 bytes: headers in the first 0x200, then the raw data of the three sections at 0x200,
    // 0x400 and 0x600.
    blob b(0x800, 0);
    b[0] = 'M', b[1] = 'Z';
    // e_lfanew points to the PE signature at 0x40, so the COFF header starts at 0x44.
    put_at32(b, 0x3c, 0x40);
    memcpy(&b[0x40], "PE\0\0", 4);
    size_t coff = 0x44, opt = coff + 20;
    // 96 or 112 bytes of fixed optional-header fields plus 16 data directories of 8 bytes each:
    // 224 for PE32 and 240 for PE32+.
    uint32_t opt_size = (plus ? 112 : 96) + 16 * 8;
    put_at16(b, coff, plus ? 0x8664 : 0x014c);
    put_at16(b, coff + 2, 3);
    put_at16(b, coff + 16, opt_size);
    // Characteristics: an executable image for a 32-bit machine.
    put_at16(b, coff + 18, 0x0102);
    put_at16(b, opt, plus ? 0x20b : 0x10b);
    put_at32(b, opt + 16, 0x1000); // entry point
    // Subsystem sits at offset 68 in both PE32 and PE32+.
    put_at16(b, opt + 68, 2);      // GUI
    size_t dirs = opt + (plus ? 112 : 96);
    // NumberOfRvaAndSizes, the last field before the directories, set to 16.
    put_at32(b, dirs - 4, 16);
    put_at32(b, dirs + 8, 0x2000); // imports
    // One 20-byte import descriptor per DLL plus an all-zero one that ends the list.
    put_at32(b, dirs + 12, 20 * (uint32_t)(dlls.size() + 1));
    put_at32(b, dirs + 16, 0x3000); // resources
    put_at32(b, dirs + 20, 0x100);
    struct {
        const char *name;
        uint32_t rva, raw, flags;
    } sections[] = {{".text", 0x1000, 0x200, 0x60000020}, {".rdata", 0x2000, 0x400, 0x40000040},
                    {".rsrc", 0x3000, 0x600, 0x40000040}};
    size_t table = opt + opt_size;
    for (int i = 0; i < 3; i++) {
        size_t at = table + 40 * i;
        memcpy(&b[at], sections[i].name, strlen(sections[i].name));
        // Virtual size 0x1f0 and raw size 0x200. Each section maps its RVA to its raw offset, so
        // .rdata RVA 0x2100 is file offset 0x500.
        put_at32(b, at + 8, 0x1f0);
        put_at32(b, at + 12, sections[i].rva);
        put_at32(b, at + 16, 0x200);
        put_at32(b, at + 20, sections[i].raw);
        put_at32(b, at + 36, sections[i].flags);
    }
    // A single 0xc3 (x86 ret) at the entry point, raw 0x200.
    b[0x200] = 0xc3;
    // Imports: descriptors at 0x2000, one lookup entry each at 0x2080,
    // names from 0x2100.
    for (size_t i = 0; i < dlls.size(); i++) {
        size_t d = 0x400 + 20 * i;
        uint32_t name_rva = 0x2100 + 0x20 * (uint32_t)i;
        // The descriptor's lookup and address tables both point to the same 8-byte slot. Any
        // 32-bit entry is followed by zeros, which end the list in both formats.
        put_at32(b, d, 0x2080 + 8 * (uint32_t)i);
        put_at32(b, d + 12, name_rva);
        put_at32(b, d + 16, 0x2080 + 8 * (uint32_t)i);
        put_at32(b, 0x480 + 8 * i, 0x21f0);
        // Names sit 0x20 apart from file offset 0x500, so they stay apart and NUL-terminated only
        // for names under 32 bytes and at most four DLLs, before the tag at 0x580.
        memcpy(&b[name_rva - 0x2000 + 0x400], dlls[i].c_str(), dlls[i].size());
    }
    memcpy(&b[0x580], PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH);
    // With set_to_size, the value is the image length, 0x800, which is where appended data would
    // begin.
    put_at32(b, 0x580 + PELLOR_SFXSIZE_TAG_LENGTH, set_to_size ? (uint32_t)b.size() : sfx_value);
    // Resources: root with RT_ICON and RT_GROUP_ICON, one name and one
    // language each, data entries at 0x80 and 0x90, data at 0xa0 and 0xd0.
    size_t r = 0x600;
    // Root directory with two ID entries, types 3 (RT_ICON) and 14 (RT_GROUP_ICON). The high bit
    // in each offset marks a subdirectory, relative to the section start.
    put_at16(b, r + 14, 2);
    put_at32(b, r + 16, 3), put_at32(b, r + 20, 0x80000020);
    put_at32(b, r + 24, 14), put_at32(b, r + 28, 0x80000038);
    // Each type directory has one entry, ID 1, pointing to its language directory at 0x50 or 0x68.
    for (uint32_t dir : {0x20u, 0x38u}) {
        put_at16(b, r + dir + 14, 1);
        put_at32(b, r + dir + 16, 1), put_at32(b, r + dir + 20, 0x80000000u | (dir == 0x20 ? 0x50 : 0x68));
    }
    // Each language directory has one entry, 0x409, whose offset has no high bit, so it points to
    // a data entry.
    for (uint32_t dir : {0x50u, 0x68u}) {
        put_at16(b, r + dir + 14, 1);
        put_at32(b, r + dir + 16, 0x409), put_at32(b, r + dir + 20, dir == 0x50 ? 0x80 : 0x90);
    }
    // Data entries give RVAs 0x30a0 and 0x30d0, which are section offsets 0xa0 and 0xd0, with
    // sizes 40 and 20.
    put_at32(b, r + 0x80, 0x30a0), put_at32(b, r + 0x84, 40);
    put_at32(b, r + 0x90, 0x30d0), put_at32(b, r + 0x94, 20);
    put_at32(b, r + 0xa0, 40); // an icon's bitmap header starts with its size
    // Group header: type 1 and a count of 1; the 6-byte header plus one 14-byte entry gives the 20
    // bytes declared above.
    put_at16(b, r + 0xd2, 1), put_at16(b, r + 0xd4, 1);
    return b;
}

} // namespace

std::vector<named_blob> pe_seeds() {
    const std::vector<std::string> plain = {"KERNEL32.dll", "USER32.dll"};
    std::vector<named_blob> seeds;
    add(seeds, "pe32-placeholder", make_image(false, plain, PELLOR_SFXSIZE_PLACEHOLDER, false));
    add(seeds, "pe32plus-placeholder", make_image(true, plain, PELLOR_SFXSIZE_PLACEHOLDER, false));
    add(seeds, "pe32-finished", make_image(false, plain, 0, true));
    add(seeds, "pe32-other-import", make_image(false, {"kernel32.dll", "SHELL32.dll"}, PELLOR_SFXSIZE_PLACEHOLDER, false));
    {
        // A package: the finished stub and a small cabinet after it.
        blob p = make_image(true, plain, 0, true);
        blob small = sample_data(300, 4);
        blob cab = cabw::write(one_file("setup.exe", cabw::stored_folder(small), small.size()));
        // The cabinet starts at 0x800, the value the finished image's tag holds.
        p.insert(p.end(), cab.begin(), cab.end());
        add(seeds, "pe32plus-package", p);
    }
    for (const char *var : {"PELLOR_STUB_X86", "PELLOR_STUB_X64"}) {
        const char *path = getenv(var);
        // Unset or empty variables are skipped, as are files that read back empty.
        if (!path || !*path) continue;
        blob b = testfs::read_all(path);
        // Index 12 is the X and index 13 the first digit, so PELLOR_STUB_X86 is named x86 and the
        // other x64.
        if (!b.empty()) add(seeds, std::string("stub-") + (var[12] == 'X' && var[13] == '8' ? "x86" : "x64"), b);
    }
    return seeds;
}
