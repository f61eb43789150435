// cabwriter.cpp - see cabwriter.h.
#include "cabwriter.h"

#include <string.h>
#include <zlib.h>

#include <stdexcept>

namespace cabw {

namespace {

using namespace cabfmt;

// Appends the string and a terminating zero byte, so an empty string still takes one byte.
void put_str(bytes &b, const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

} // namespace

// XORs each full 4-byte group into the seed as a little-endian word, then XORs in the 1 to 3
// leftover bytes with the first leftover byte highest. For six bytes a b c d e f the result is
// seed ^ (a | b<<8 | c<<16 | d<<24) ^ (e<<8 | f). The seed lets write() chain a payload pass into
// a header pass.
uint32_t checksum(const uint8_t *p, size_t n, uint32_t seed) {
    uint32_t sum = seed;
    size_t words = n / 4;
    for (size_t i = 0; i < words; i++, p += 4)
        sum ^= (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    uint32_t tail = 0;
    // Each case falls into the next, so three leftover bytes land at shifts 16, 8 and 0, and two
    // at 8 and 0.
    switch (n & 3) {
    case 3: tail |= (uint32_t)*p++ << 16; // fall through
    case 2: tail |= (uint32_t)*p++ << 8;  // fall through
    case 1: tail |= *p;
    }
    return sum ^ tail;
}

// Lays out the fixed header, optional reserve, neighbour names, folder entries, file entries and
// data blocks in that order. The file-table offset, each folder's first-block offset and the
// cabinet size are stored into already-written bytes once the layout reaches them.
bytes write(const cabinet &cab) {
    uint16_t flags = 0;
    if (!cab.prev_cab.empty() || !cab.prev_disk.empty()) flags |= flag_prev_cabinet;
    if (!cab.next_cab.empty() || !cab.next_disk.empty()) flags |= flag_next_cabinet;
    // Any reserve size set forces the flag, and the flag writes all reserve size fields, even when
    // every size is zero.
    bool reserve = cab.reserve_present || !cab.header_reserve.empty() || cab.folder_reserve || cab.data_reserve;
    if (reserve) flags |= flag_reserve_present;

    // The sizes and offsets are filled in once known.
    bytes out(header_size, 0);
    for (int i = 0; i < 4; i++) out[hdr_signature + i] = signature[i];
    out[hdr_version_minor] = cab.version_minor;
    out[hdr_version_major] = cab.version_major;
    store_le16(&out[hdr_folders], (uint32_t)cab.folders.size());
    store_le16(&out[hdr_files], (uint32_t)cab.files.size());
    store_le16(&out[hdr_flags], flags);
    store_le16(&out[hdr_set_id], cab.set_id);
    store_le16(&out[hdr_index], cab.index);
    if (reserve) {
        // The put_ helpers append at the end of out, while store_ helpers overwrite bytes already
        // there.
        put_le16(out, (uint32_t)cab.header_reserve.size());
        out.push_back(cab.folder_reserve);
        out.push_back(cab.data_reserve);
        out.insert(out.end(), cab.header_reserve.begin(), cab.header_reserve.end());
    }
    if (flags & flag_prev_cabinet) {
        put_str(out, cab.prev_cab);
        put_str(out, cab.prev_disk);
    }
    if (flags & flag_next_cabinet) {
        put_str(out, cab.next_cab);
        put_str(out, cab.next_disk);
    }
    // Each folder entry's start is recorded so its data offset can be patched once the file table
    // has been laid out.
    std::vector<size_t> folder_at;
    for (const folder &f : cab.folders) {
        folder_at.push_back(out.size());
        put_le32(out, 0); // the first data block's offset
        put_le16(out, (uint32_t)f.blocks.size());
        put_le16(out, f.comp_type);
        bytes r = f.reserve;
        // The folder's reserve is padded with zeros or cut to the size the header declares, so
        // every entry has the same length.
        r.resize(cab.folder_reserve, 0);
        out.insert(out.end(), r.begin(), r.end());
    }
    store_le32(&out[hdr_files_at], (uint32_t)out.size());
    for (const file &f : cab.files) {
        put_le32(out, f.size);
        put_le32(out, f.offset);
        put_le16(out, f.folder);
        put_le16(out, f.date);
        put_le16(out, f.time);
        put_le16(out, f.attribs);
        put_str(out, f.name);
    }
    // Blocks are laid out folder by folder, so folder i's first block starts at whatever
    // out.size() is when its turn comes.
    for (size_t i = 0; i < cab.folders.size(); i++) {
        store_le32(&out[folder_at[i] + fol_data_at], (uint32_t)out.size());
        for (const block &b : cab.folders[i].blocks) {
            bytes hdr(data_header_size, 0);
            store_le16(&hdr[dat_payload_size], (uint32_t)b.data.size());
            store_le16(&hdr[dat_uncomp_size], b.uncomp);
            bytes r = b.reserve;
            r.resize(cab.data_reserve, 0);
            hdr.insert(hdr.end(), r.begin(), r.end());
            // The sum covers the payload first, then the header bytes from the payload-size field
            // through the reserve. With checksum off, the field keeps the zero it was created
            // with.
            if (b.checksum) {
                uint32_t sum = checksum(b.data.data(), b.data.size(), 0);
                sum = checksum(hdr.data() + dat_payload_size, hdr.size() - dat_payload_size, sum) ^
                      (uint32_t)b.checksum_xor;
                store_le32(&hdr[dat_checksum], sum);
            }
            out.insert(out.end(), hdr.begin(), hdr.end());
            out.insert(out.end(), b.data.begin(), b.data.end());
        }
    }
    // The total size is written last because every part above adds to it.
    store_le32(&out[hdr_cabinet_size], (uint32_t)out.size());
    return out;
}

// Cuts data into pieces of at most block_size. 70000 bytes with the default size give 32768, 32768
// and 4464. Empty data gives a folder with no blocks.
folder stored_folder(const bytes &data, size_t block_size) {
    folder f;
    f.comp_type = comp_none;
    for (size_t at = 0; at < data.size(); at += block_size) {
        size_t n = data.size() - at < block_size ? data.size() - at : block_size;
        block b;
        b.data.assign(data.begin() + at, data.begin() + at + n);
        b.uncomp = (uint16_t)n;
        f.blocks.push_back(b);
    }
    return f;
}

// Each block is its own raw deflate stream, since -15 asks zlib for no wrapper. That keeps blocks
// independent apart from the preset dictionary.
folder mszip_folder(const bytes &data, int level, size_t block_size) {
    folder f;
    f.comp_type = comp_mszip;
    for (size_t at = 0; at < data.size(); at += block_size) {
        size_t n = data.size() - at < block_size ? data.size() - at : block_size;
        z_stream z;
        memset(&z, 0, sizeof z);
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        if (at > 0) {
            // The dictionary is the up to 32768 bytes just before this block. With block_size
            // 16384, the second block gets 16384 bytes.
            size_t dict = at < 32768 ? at : 32768;
            deflateSetDictionary(&z, data.data() + at - dict, (uInt)dict);
        }
        // The deflateBound size lets one Z_FINISH call complete. Any other outcome throws.
        bytes comp(deflateBound(&z, (uLong)n) + 16);
        z.next_in = const_cast<uint8_t *>(data.data() + at);
        z.avail_in = (uInt)n;
        z.next_out = comp.data();
        z.avail_out = (uInt)comp.size();
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
        comp.resize(z.total_out);
        deflateEnd(&z);
        block b;
        // Every compressed block starts with the two signature bytes before its deflate data.
        b.data = {'C', 'K'};
        b.data.insert(b.data.end(), comp.begin(), comp.end());
        b.uncomp = (uint16_t)n;
        f.blocks.push_back(b);
    }
    return f;
}

// names needs an entry for every neighbour looked up, or at() throws. The first cabinet gets empty
// previous fields and the last empty next fields, so write() leaves those flags clear. For three
// cabinets, cabinet 1 gets names[0], "disk 0", names[2] and "disk 2".
void chain(std::vector<cabinet> &set, const std::vector<std::string> &names) {
    for (size_t i = 0; i < set.size(); i++) {
        set[i].index = (uint16_t)i;
        set[i].prev_cab = i > 0 ? names.at(i - 1) : "";
        set[i].prev_disk = i > 0 ? "disk " + std::to_string(i - 1) : "";
        set[i].next_cab = i + 1 < set.size() ? names.at(i + 1) : "";
        set[i].next_disk = i + 1 < set.size() ? "disk " + std::to_string(i + 1) : "";
    }
}

// Each file's offset is the total size of the files before it, and all files use folder 0. Sizes
// 10 and 5 give offsets 0 and 10. Without make, the data is split by stored_folder's default block
// size.
cabinet single_folder(const std::vector<std::pair<std::string, bytes>> &files, folder (*make)(const bytes &)) {
    cabinet cab;
    bytes all;
    for (const auto &nf : files) {
        file f;
        f.name = nf.first;
        f.size = (uint32_t)nf.second.size();
        f.offset = (uint32_t)all.size();
        cab.files.push_back(f);
        all.insert(all.end(), nf.second.begin(), nf.second.end());
    }
    cab.folders.push_back(make ? make(all) : stored_folder(all));
    return cab;
}

} // namespace cabw
