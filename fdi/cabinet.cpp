// cabinet.cpp - the cabinet reader behind fdi::extract (extract.h), and
// FDICreate, FDICopy and FDIDestroy over it.
//
// Layout of a cabinet, as read here (all fields little-endian):
//   CFHEADER  36 bytes, then optional reserve sizes and area, then the
//             previous/next cabinet and disk names (NUL-terminated)
//   CFFOLDER  cFolders entries: first data block, block count, type word
//   CFFILE    cFiles entries at coffFiles: size, folder offset, folder
//             index, DOS date, time, attributes, NUL-terminated name
//   CFDATA    per folder: checksum, payload size, output size, reserve, payload
//
// In a cabinet set, a cabinet that names a next one ends inside its last
// folder, which goes on as folder 0 of the next cabinet; a data block may be
// split there too, its output size given with its last part. File offsets
// count from the start of the folder in the cabinet where it began.
//
// FDICopy has two parts, each with its own handle on a cabinet:
//  - the listing reads one cabinet's header, folder table and file list,
//    sorts the files to extract by folder and offset, and announces them
//    in that order, a folder at a time (sweep()); a list damaged part way
//    ends at the damage, and FDICopy fails after extracting the files
//    listed before it;
//  - the folder stream decodes one folder, front to back, a data block at a
//    time, and hands out byte ranges of the output. When its folder runs on,
//    it moves to the next cabinet (fdintNEXT_CABINET).
// A folder is named by where it begins (folder_origin). The stream starts a
// folder from its first block when the listing turns to it, so each folder
// of a cabinet is decoded once, whatever order the list gives its files in:
// files in folder order come out as listed, one at a time; out of order,
// by offset; files sharing bytes are open together (see sweep()).
//
// Once the listing has finished its cabinet, and while the stream has
// reached a later one, the listing moves on to the next cabinet, whose
// folder 0 continues the folder that ran on into it, and announces the
// files that start there. Files continued from an earlier cabinet were
// extracted with the folder they began in; only the cabinet FDICopy was
// called on announces them (fdintPARTIAL_FILE). When that cabinet is a later
// one of its set, the files that start in its folder 0 are announced so
// too: that folder began in a cabinet FDICopy never reads.
//
// Within one FDICopy, each cabinet after the first has the index of the one
// before it plus one, in the same set, and an index never wraps, so the
// index names a cabinet: same_cabinet() is the one place that compares two
// cabinets.
//
// Two flags of fdi::extract change this, and FDICopy asks for neither.
// With go_on_past_damage, an error of the folder stream (damaged data, a
// cabinet of the folder that cannot be opened or is the wrong one) loses
// the folder rather than ending the extraction: the outputs open over the
// damage and the folder's files not yet opened are reported lost
// (lose_folder()), the stream lets go of its cabinet, and the sweep goes on
// with the next folder; a file entry that reads whole but cannot be
// extracted is reported lost as the list is read, and the list goes on.
// With follow_whole_set, a listing that has finished a cabinet naming a
// next one moves on to it even when the stream never got there
// (next_listing_alone()); its folder 0 continues the last folder only when
// the list just read marks a file as running on.
//
// Positions are always absolute from the start of the cabinet; nothing is
// ever positioned from the end, so bytes appended after a cabinet are
// harmless.
//
// Hostile input: every count and offset read from the cabinet is checked
// before it is used. Names must end within 256 bytes, a next-cabinet name
// must be a plain file name, data blocks must fit the container limits of
// decoder.h, a file must lie inside its folder's blocks, and decoders are
// driven by output size. Within a cabinet each folder is decoded at most
// once. The one way back is in a set: the listing of a later cabinet goes
// on with the folder that ran on into it, and a file listed there that
// overlaps what an earlier cabinet's files took the stream past (names
// sharing bytes across cabinets) starts that folder again in the cabinet
// it began in. Those restarts are bounded by a work budget: one FDICopy
// reads at most twice the data blocks of the cabinets it reached (each
// counted once) plus work_slack, then fails as a damaged cabinet; nothing
// else comes near it. So no input can make the reader loop, overflow a
// buffer, allocate without bound (besides the decoder state its method and
// window fix, the largest allocations are the listing's file table with
// room for every file to be open at once, 24 bytes a file (32 on 64-bit),
// at most 2 MiB, and its folder table, 8 bytes a folder) or decode more
// than a small multiple of its blocks.
#include "extract.h"

#include "bitreader.h"
#include "cab_format.h"
#include "checksum.h"
#include "decoder.h"
#include "safename.h"

namespace fdi {
namespace {

using namespace cabfmt;

constexpr uint32_t max_data_header = data_header_size + 255; // a data block's header with the largest reserve
// The block buffer's room after a block: the decoders' zero slack, or the
// next block's header read with the payload.
constexpr uint32_t in_tail = max_data_header > input_slack ? max_data_header : input_slack;
// The cabinet directory. Callers on Windows may hand it over as UTF-8, where
// a path of 260 UTF-16 units takes up to 780 bytes; a callback that rewrites
// it (fdintNEXT_CABINET) writes at most 256.
constexpr uint32_t path_max = 1024;

// Data blocks one FDICopy may read beyond twice those of its cabinets:
// room for a small set whose later cabinets list files over bytes already
// passed.
constexpr uint64_t work_slack = 64;

constexpr intptr_t bad_handle = -1;

// FDI's context: the callbacks FDICreate was given and its error record.
struct fdi_context {
    PFNALLOC alloc;
    PFNFREE free;
    PFNOPEN open;
    PFNREAD read;
    PFNWRITE write;
    PFNCLOSE close;
    PFNSEEK seek;
    ERF *erf;
};

#if defined(FDI_COPY_ONLY)
// FDICopy's callbacks, called as they are: the context FDICreate made,
// with the notification callback and value of the FDICopy under way.
struct context : fdi_context {
    PFNFDINOTIFY notify_fn;
    void *user;
    __attribute__((always_inline)) void *alloc(uint32_t n) const { return fdi_context::alloc(n); }
    __attribute__((always_inline)) void free(void *p) const { fdi_context::free(p); }
    intptr_t open(const char *path) const { return fdi_context::open(const_cast<char *>(path), FDI_OPEN_READ_BINARY, 0); }
    uint32_t read(intptr_t hf, void *buf, uint32_t n) const { return fdi_context::read(hf, buf, n); }
    uint32_t write(intptr_t hf, const void *buf, uint32_t n) const {
        return fdi_context::write(hf, const_cast<void *>(buf), n);
    }
    int close(intptr_t hf) const { return fdi_context::close(hf); }
    int32_t seek(intptr_t hf, int32_t distance, int origin) const { return fdi_context::seek(hf, distance, origin); }
    intptr_t notify(int code, FDINOTIFICATION *n) const {
        n->pv = user;
        return notify_fn(code, n);
    }
};
#else
// The caller's callbacks, each handed its context.
struct context {
    const callbacks *cb;
    void *alloc(uint32_t n) const { return cb->alloc(cb->ctx, n); }
    void free(void *p) const { cb->release(cb->ctx, p); }
    intptr_t open(const char *path) const { return cb->open(cb->ctx, path); }
    uint32_t read(intptr_t hf, void *buf, uint32_t n) const { return cb->read(cb->ctx, hf, buf, n); }
    uint32_t write(intptr_t hf, const void *buf, uint32_t n) const { return cb->write(cb->ctx, hf, buf, n); }
    int close(intptr_t hf) const { return cb->close(cb->ctx, hf); }
    int32_t seek(intptr_t hf, int32_t distance, int origin) const { return cb->seek(cb->ctx, hf, distance, origin); }
    intptr_t notify(int code, FDINOTIFICATION *n) const { return cb->notify(cb->ctx, code, n); }
};
#endif

struct folder_entry {
    uint32_t data_offset;
    uint16_t n_blocks;
    uint16_t comp_type;
};

// What FDICopy keeps of one cabinet's header.
struct cab_header {
    uint16_t n_folders;
    uint16_t n_files;
    uint16_t flags;
    uint16_t set_id;
    uint16_t index;
    uint16_t header_reserve;
    uint8_t folder_reserve;
    uint8_t data_reserve;
    uint32_t folders_at; // the folder table, right after the header
    uint32_t files_at;
    char prev_cab[name_max];
    char prev_disk[name_max];
    char next_cab[name_max];
    char next_disk[name_max];
};

// Buffered reads of a cabinet from a given position: headers, folder
// tables, file lists.
struct cab_reader {
    intptr_t hf;
    uint32_t pos; // cabinet offset of buf[0]
    uint32_t at;  // next byte in buf
    uint32_t len; // bytes in buf
    uint8_t buf[512];
};

// A cabinet open on a handle of its own.
struct cab_file {
    cab_reader rd;
    cab_header hdr;
};

// Where a folder begins: folder `folder` of the cabinet with index `cab`,
// named `cab_name` in the cabinet directory.
struct folder_origin {
    uint16_t cab;
    uint16_t folder;
    char cab_name[name_max];
};

// A file entry of a cabinet's file list, without its name.
struct file_entry {
    uint32_t size;
    uint32_t offset;
    uint16_t folder;
    uint16_t date;
    uint16_t time;
    uint16_t attribs;
};

// A file of the listing cabinet to extract: where its entry is, to read its
// name, date, time and attributes again when it is announced, and where
// its bytes are.
struct file_slot {
    uint32_t entry_at; // cabinet offset of its entry in the file list
    uint32_t offset;   // in its folder
    uint32_t size;
    uint16_t folder;   // in this cabinet
    uint16_t index;    // its place in the list
};

// The cabinet whose files are announced.
struct listing {
    cab_file cab;
    folder_origin here;       // its own folders (`folder` set per file)
    bool continues;           // its folder 0 goes on with the folder `cont`
    folder_origin cont;
    folder_entry *folders;    // its folder table
    uint32_t folders_cap;
    file_slot *files;         // its files to extract, in extraction order
    uint32_t files_cap;
    char file_name[name_max]; // the current file's name, as psz1
    const file_slot *named;   // the file whose entry was read last, if any,
    file_entry named_entry;   // and that entry, its name in file_name
    bool to_next;             // a file of its last folder is marked as running on
};

// An output the caller opened at fdintCOPY_FILE, still to be written.
struct open_file {
    intptr_t hf;
    const file_slot *file;
};

// The folder being decoded.
struct folder_stream {
    cab_file cab;             // the cabinet data blocks are read from
    bool active;              // a folder has been started
    folder_origin origin;     // the folder being decoded, now read from
    uint16_t folder;          // this folder of `cab`,
    uint32_t blocks_left;     // which has these blocks left
    uint16_t comp_type;
    const decoder_ops *ops;
    void *dec;
    uint32_t dec_size;
    uint8_t *in;              // max_block_in + in_tail bytes
    uint8_t ahead[max_data_header]; // the next block's header, read with this one
    uint32_t ahead_len;       // bytes of it in `ahead`
    uint64_t out_pos;         // folder offset of out[0]
    const uint8_t *out;
    uint32_t out_len;

    uint16_t reach;               // the furthest cabinet reached
    folder_origin reach_origin;   // the folder that ran on into it (past the first)
    uint64_t work_left;           // data blocks it may still read
};

struct copy_state {
    context *ctx;
    char path[path_max];            // the cabinet directory, as psz3
    char full[path_max + name_max]; // directory + name for the open callback
    listing list;
    folder_stream stream;
    open_file *open;                // the outputs being written, after the listing's table
    uint32_t open_count;
    uint32_t flags;                 // extract_flags
    uint32_t lost;                  // files lost past damage
    int first_loss;                 // the error that lost the first of them
};

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

void zero(void *p, size_t n) {
    uint8_t *b = static_cast<uint8_t *>(p);
    while (n--) *b++ = 0;
}

uint32_t str_len(const char *s) {
    uint32_t n = 0;
    while (s[n]) n++;
    return n;
}

// Copies a string whose length the caller has bounded by dst's size.
void str_copy(char *dst, const char *src) {
    while ((*dst++ = *src++) != 0) {
    }
}

// The decoder for a folder's type word and the size of its state, or null
// for a method or window size it does not support.
const decoder_ops *decoder_for(uint16_t comp_type, uint32_t *state_size) {
    const decoder_ops *ops = nullptr;
    switch (comp_type & comp_mask) {
    case comp_none: ops = &stored_ops; break;
    case comp_mszip: ops = &mszip_ops; break;
    case comp_quantum: ops = &quantum_ops; break;
    case comp_lzx: ops = &lzx_ops; break;
    }
    *state_size = ops ? ops->state_size(comp_type) : 0;
    return *state_size ? ops : nullptr;
}

// Whether the caller asked for `flag` (extract_flags). The stub extracts
// through FDICopy alone, which asks for none; its build (FDI_COPY_ONLY)
// leaves out the code only the flags reach.
bool wants(const copy_state *st, uint32_t flag) {
#if defined(FDI_COPY_ONLY)
    (void)st;
    (void)flag;
    return false;
#else
    return (st->flags & flag) != 0;
#endif
}

bool same_cabinet(uint16_t a, uint16_t b) { return a == b; }

bool same_folder(const folder_origin *a, const folder_origin *b) {
    return same_cabinet(a->cab, b->cab) && a->folder == b->folder;
}

// Whether folder `folder` of a cabinet goes on in the next cabinet.
bool runs_on(const cab_header *h, uint32_t folder) {
    return (h->flags & flag_next_cabinet) && folder == h->n_folders - 1u;
}

// Reads exactly n bytes; anything less is a damaged cabinet.
bool read_exact(context *ctx, intptr_t hf, void *buf, uint32_t n) {
    return n == 0 || ctx->read(hf, buf, n) == n;
}

bool seek_to(context *ctx, intptr_t hf, uint32_t pos) {
    if (pos > 0x7fffffffu) return false;
    return ctx->seek(hf, (int32_t)pos, FDI_SEEK_SET) == (int32_t)pos;
}

intptr_t notify(copy_state *st, int code, FDINOTIFICATION *n) { return st->ctx->notify(code, n); }

int notify_cabinet_info(copy_state *st, const cab_header *h) {
    FDINOTIFICATION n;
    zero(&n, sizeof n);
    n.psz1 = const_cast<char *>(h->next_cab);
    n.psz2 = const_cast<char *>(h->next_disk);
    n.psz3 = st->path;
    n.setID = h->set_id;
    n.iCabinet = h->index;
    if (notify(st, fdintCABINET_INFO, &n) == -1) return FDIERROR_USER_ABORT;
    return FDIERROR_NONE;
}

// ---------------------------------------------------------------------------
// The cabinet reader: buffered reads from a position
// ---------------------------------------------------------------------------

bool rd_start(context *ctx, cab_reader *rd, uint32_t pos) {
    rd->pos = pos;
    rd->at = rd->len = 0;
    return seek_to(ctx, rd->hf, pos);
}

// Refills the buffer once it is used up.
bool rd_fill(context *ctx, cab_reader *rd) {
    uint32_t got = ctx->read(rd->hf, rd->buf, sizeof rd->buf);
    if (got == 0 || got > sizeof rd->buf) return false;
    rd->pos += rd->len;
    rd->at = 0;
    rd->len = got;
    return true;
}

// Copies n bytes or fails on a short read.
bool rd_get(context *ctx, cab_reader *rd, uint8_t *dst, uint32_t n) {
    while (n) {
        if (rd->at == rd->len && !rd_fill(ctx, rd)) return false;
        uint32_t take = rd->len - rd->at;
        if (take > n) take = n;
        for (uint32_t i = 0; i < take; i++) dst[i] = rd->buf[rd->at + i];
        rd->at += take;
        dst += take;
        n -= take;
    }
    return true;
}

// Skips n bytes (n < 2^16): through the buffer when they are near, with a
// seek when they are not. Skipping past the end shows at the next read.
bool rd_skip(context *ctx, cab_reader *rd, uint32_t n) {
    while (n > rd->len - rd->at) {
        n -= rd->len - rd->at;
        rd->at = rd->len;
        if (n >= sizeof rd->buf) return rd_start(ctx, rd, rd->pos + rd->len + n);
        if (!rd_fill(ctx, rd)) return false;
    }
    rd->at += n;
    return true;
}

// A NUL-terminated string of at most name_max - 1 characters.
bool rd_string(context *ctx, cab_reader *rd, char *dst) {
    for (uint32_t i = 0; i < name_max; i++) {
        uint8_t c;
        if (!rd_get(ctx, rd, &c, 1)) return false;
        dst[i] = (char)c;
        if (c == 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Opening cabinets
// ---------------------------------------------------------------------------

void close_handle(copy_state *st, intptr_t *hf) {
    if (*hf != bad_handle) st->ctx->close(*hf);
    *hf = bad_handle;
}

int read_header(copy_state *st, cab_file *c) {
    context *ctx = st->ctx;
    cab_reader *rd = &c->rd;
    cab_header *h = &c->hdr;
    uint8_t b[header_size];
    if (!rd_start(ctx, rd, 0) || !rd_get(ctx, rd, b, header_size)) return FDIERROR_NOT_A_CABINET;
    if (load_le32(b + hdr_signature) != signature_word) return FDIERROR_NOT_A_CABINET;
    if (b[hdr_version_major] != version_major || b[hdr_version_minor] != version_minor)
        return FDIERROR_UNKNOWN_CABINET_VERSION;
    h->files_at = load_le32(b + hdr_files_at);
    h->n_folders = load_le16(b + hdr_folders);
    h->n_files = load_le16(b + hdr_files);
    h->flags = load_le16(b + hdr_flags);
    h->set_id = load_le16(b + hdr_set_id);
    h->index = load_le16(b + hdr_index);
    h->header_reserve = 0;
    h->folder_reserve = h->data_reserve = 0;
    h->prev_cab[0] = h->prev_disk[0] = h->next_cab[0] = h->next_disk[0] = 0;
    if (h->flags & flag_reserve_present) {
        uint8_t r[reserve_sizes_size];
        if (!rd_get(ctx, rd, r, reserve_sizes_size)) return FDIERROR_CORRUPT_CABINET;
        h->header_reserve = load_le16(r + rsv_header);
        h->folder_reserve = r[rsv_folder];
        h->data_reserve = r[rsv_data];
        if (!rd_skip(ctx, rd, h->header_reserve)) return FDIERROR_CORRUPT_CABINET;
    }
    if (h->flags & flag_prev_cabinet) {
        if (!rd_string(ctx, rd, h->prev_cab) || !rd_string(ctx, rd, h->prev_disk))
            return FDIERROR_CORRUPT_CABINET;
    }
    if (h->flags & flag_next_cabinet) {
        if (!rd_string(ctx, rd, h->next_cab) || !rd_string(ctx, rd, h->next_disk))
            return FDIERROR_CORRUPT_CABINET;
    }
    h->folders_at = rd->pos + rd->at;
    // A cabinet without folders or files cannot be written by a packer and
    // leaves nothing to extract; it is refused as damaged.
    if (h->n_folders == 0 || h->n_files == 0) return FDIERROR_CORRUPT_CABINET;
    return FDIERROR_NONE;
}

// Opens cabinet `name` of the cabinet directory as c and reads its header.
// `name` may be c's own header field: it is used before the header is read.
int cab_open(copy_state *st, cab_file *c, const char *name) {
    close_handle(st, &c->rd.hf);
    uint32_t a = str_len(st->path), b = str_len(name);
    if (a + b >= sizeof st->full) return FDIERROR_CABINET_NOT_FOUND;
    str_copy(st->full, st->path);
    str_copy(st->full + a, name);
    c->rd.hf = st->ctx->open(st->full);
    if (c->rd.hf == bad_handle) return FDIERROR_CABINET_NOT_FOUND;
    return read_header(st, c);
}

// Whether the cabinet after h may be opened: indices never wrap within a
// set, and the name, joined to the cabinet directory, must be a plain file
// name.
int check_next(const cab_header *h) {
    if (h->index == 0xffff) return FDIERROR_WRONG_CABINET;
    if (CheckPlainFileName(h->next_cab) != 0) return FDIERROR_CABINET_NOT_FOUND;
    return FDIERROR_NONE;
}

// Moves c to the cabinet its header names as the next one (after
// check_next) and checks that this one follows it in the same set.
int cab_open_next(copy_state *st, cab_file *c) {
    const cab_header *h = &c->hdr;
    uint16_t set_id = h->set_id, index = h->index, res_h = h->header_reserve;
    uint8_t res_f = h->folder_reserve, res_d = h->data_reserve;
    int err = cab_open(st, c, h->next_cab);
    if (err) return err;
    if (h->set_id != set_id || h->index != (uint16_t)(index + 1) || !(h->flags & flag_prev_cabinet))
        return FDIERROR_WRONG_CABINET;
    if (h->header_reserve != res_h || h->folder_reserve != res_f || h->data_reserve != res_d)
        return FDIERROR_RESERVE_MISMATCH;
    return FDIERROR_NONE;
}

void parse_folder(const uint8_t *b, folder_entry *f) {
    f->data_offset = load_le32(b + fol_data_at);
    f->n_blocks = load_le16(b + fol_blocks);
    f->comp_type = load_le16(b + fol_comp_type);
}

// Reads c's folder table into `table` when given, and its data block count
// into *blocks when given.
int read_folders(copy_state *st, cab_file *c, folder_entry *table, uint64_t *blocks) {
    context *ctx = st->ctx;
    uint64_t sum = 0;
    if (!rd_start(ctx, &c->rd, c->hdr.folders_at)) return FDIERROR_CORRUPT_CABINET;
    for (uint32_t i = 0; i < c->hdr.n_folders; i++) {
        uint8_t b[folder_size];
        folder_entry f;
        if (!rd_get(ctx, &c->rd, b, sizeof b) || !rd_skip(ctx, &c->rd, c->hdr.folder_reserve))
            return FDIERROR_CORRUPT_CABINET;
        parse_folder(b, &f);
        sum += f.n_blocks;
        if (table) table[i] = f;
    }
    if (blocks) *blocks = sum;
    return FDIERROR_NONE;
}

// Reads entry i of c's folder table alone.
int read_folder(copy_state *st, cab_file *c, uint32_t i, folder_entry *f) {
    uint8_t b[folder_size];
    if (i >= c->hdr.n_folders) return FDIERROR_CORRUPT_CABINET;
    uint32_t at = c->hdr.folders_at + i * (folder_size + c->hdr.folder_reserve);
    if (!seek_to(st->ctx, c->rd.hf, at) || !read_exact(st->ctx, c->rd.hf, b, sizeof b))
        return FDIERROR_CORRUPT_CABINET;
    parse_folder(b, f);
    return FDIERROR_NONE;
}

// ---------------------------------------------------------------------------
// The folder stream
// ---------------------------------------------------------------------------

// Reads the header and payload of the folder's next data block, appending
// the payload at s->in + have. Returns its output size through *uncomp.
//
// When this cabinet holds another block of the folder, the payload read
// also takes that block's header, which follows it: one read per block
// instead of two. A short read-ahead is no error here; the next call reads
// the rest of the header and fails there, as it would have without it.
int read_block(copy_state *st, uint32_t have, uint32_t *got, uint32_t *uncomp) {
    context *ctx = st->ctx;
    folder_stream *s = &st->stream;
    if (s->work_left == 0) return FDIERROR_CORRUPT_CABINET; // too many restarts in a set
    s->work_left--;
    s->blocks_left--;
    uint8_t h[max_data_header];
    const uint32_t hlen = data_header_size + s->cab.hdr.data_reserve;
    const uint32_t early = s->ahead_len;
    for (uint32_t i = 0; i < early; i++) h[i] = s->ahead[i];
    s->ahead_len = 0;
    if (!read_exact(ctx, s->cab.rd.hf, h + early, hlen - early)) return FDIERROR_CORRUPT_CABINET;
    uint32_t sum = load_le32(h + dat_checksum), n = load_le16(h + dat_payload_size);
    *uncomp = load_le16(h + dat_uncomp_size);
    if (n > max_block_in - have || *uncomp > max_block_out) return FDIERROR_CORRUPT_CABINET;
    uint8_t *dst = s->in + have;
    const uint32_t want = n + (s->blocks_left ? hlen : 0);
    const uint32_t r = ctx->read(s->cab.rd.hf, dst, want);
    if (r < n || r > want) return FDIERROR_CORRUPT_CABINET; // short, or the callback's -1
    s->ahead_len = r - n;
    for (uint32_t i = 0; i < s->ahead_len; i++) s->ahead[i] = dst[n + i];
    if (sum != 0) {
        // The checksum covers the payload, then the header from the size
        // fields through the reserved area. Some writers leave the reserved
        // area out; both forms are accepted.
        uint32_t data_sum = block_checksum(dst, n, 0);
        const uint8_t *sizes = h + dat_payload_size;
        if (block_checksum(sizes, hlen - dat_payload_size, data_sum) != sum && block_checksum(sizes, 4, data_sum) != sum)
            return FDIERROR_CORRUPT_CABINET;
    }
    *got = n;
    return FDIERROR_NONE;
}

// The folder runs on: asks for the next cabinet, opens it, checks that it
// continues this one, and goes on with its folder 0. The first time the
// stream gets this far, the new cabinet's blocks join the work budget.
int next_cabinet(copy_state *st) {
    folder_stream *s = &st->stream;
    const cab_header *h = &s->cab.hdr;
    int err = check_next(h);
    if (err) return err;
    FDINOTIFICATION n;
    zero(&n, sizeof n);
    // The callback may rewrite the path; the names are copied so that
    // reading the next header cannot change them under it.
    char next[name_max], disk[name_max];
    str_copy(next, h->next_cab);
    str_copy(disk, h->next_disk);
    n.psz1 = next;
    n.psz2 = disk;
    n.psz3 = st->path;
    n.setID = h->set_id;
    n.iCabinet = (uint16_t)(h->index + 1);
    if (notify(st, fdintNEXT_CABINET, &n) == -1) return FDIERROR_USER_ABORT;
    st->path[path_max - 1] = 0;

    bool first_visit = same_cabinet(h->index, s->reach);
    err = cab_open_next(st, &s->cab);
    if (err) return err;
    err = notify_cabinet_info(st, &s->cab.hdr);
    if (err) return err;
    if (first_visit) {
        uint64_t blocks;
        err = read_folders(st, &s->cab, nullptr, &blocks);
        if (err) return err;
        s->work_left += 2 * blocks;
        s->reach = s->cab.hdr.index;
        s->reach_origin = s->origin;
    }
    folder_entry f;
    err = read_folder(st, &s->cab, 0, &f);
    if (err) return err;
    if ((f.comp_type & comp_mask) != (s->comp_type & comp_mask)) return FDIERROR_CORRUPT_CABINET;
    if (!seek_to(st->ctx, s->cab.rd.hf, f.data_offset)) return FDIERROR_CORRUPT_CABINET;
    s->ahead_len = 0;
    s->folder = 0;
    s->blocks_left = f.n_blocks;
    return FDIERROR_NONE;
}

// Decodes the folder's next data block, joining the parts of a block split
// across cabinets first.
int next_block(copy_state *st) {
    folder_stream *s = &st->stream;
    uint32_t n = 0, uncomp;
    do {
        if (s->blocks_left == 0) {
            // A file reaches past its folder, or a split block past the
            // cabinet its folder ends in.
            if (!runs_on(&s->cab.hdr, s->folder)) return FDIERROR_CORRUPT_CABINET;
            int err = next_cabinet(st);
            if (err) return err;
            if (s->blocks_left == 0) return FDIERROR_CORRUPT_CABINET;
        }
        uint32_t part;
        int err = read_block(st, n, &part, &uncomp);
        if (err) return err;
        n += part;
        // Only a folder's last block in a cabinet may go on in the next.
        if (uncomp == 0 && s->blocks_left != 0) return FDIERROR_CORRUPT_CABINET;
    } while (uncomp == 0);
    for (uint32_t i = 0; i < input_slack; i++) s->in[n + i] = 0;
    s->out_pos += s->out_len;
    s->out_len = 0;
    if (s->ops->decode(s->dec, s->in, n, uncomp, &s->out) != decode_ok) return FDIERROR_MDI_FAIL;
    s->out_len = uncomp;
    return FDIERROR_NONE;
}

// Starts folder o from its first block, in the cabinet it begins in.
int start_folder(copy_state *st, const folder_origin *o) {
    context *ctx = st->ctx;
    folder_stream *s = &st->stream;
    s->active = false;
    // A stream left by damage has no cabinet open (see lose_folder()).
    if ((wants(st, go_on_past_damage) && s->cab.rd.hf == bad_handle) || !same_cabinet(s->cab.hdr.index, o->cab)) {
        int err = cab_open(st, &s->cab, o->cab_name);
        if (err) return err;
        // Not the cabinet read before under that name: the directory was
        // changed at fdintNEXT_CABINET, or the file itself.
        if (!same_cabinet(s->cab.hdr.index, o->cab)) return FDIERROR_WRONG_CABINET;
    }
    folder_entry f;
    int err = read_folder(st, &s->cab, o->folder, &f);
    if (err) return err;
    uint32_t size;
    const decoder_ops *ops = decoder_for(f.comp_type, &size);
    if (!ops) return FDIERROR_BAD_COMPR_TYPE;
    if (size > s->dec_size) {
        if (s->dec) ctx->free(s->dec);
        s->dec_size = 0;
        s->dec = ctx->alloc(size);
        if (!s->dec) return FDIERROR_ALLOC_FAIL;
        s->dec_size = size;
    }
    ops->reset(s->dec, f.comp_type);
    if (!seek_to(ctx, s->cab.rd.hf, f.data_offset)) return FDIERROR_CORRUPT_CABINET;
    s->ahead_len = 0;
    s->origin = *o;
    s->folder = o->folder;
    s->blocks_left = f.n_blocks;
    s->comp_type = f.comp_type;
    s->ops = ops;
    s->out_pos = 0;
    s->out_len = 0;
    s->active = true;
    return FDIERROR_NONE;
}

// Starts folder o over when the stream cannot go on to byte `pos` of it:
// another folder, none yet, or one already decoded past the block holding
// `pos`.
int stream_to(copy_state *st, const folder_origin *o, uint64_t pos) {
    folder_stream *s = &st->stream;
    if (s->active && same_folder(&s->origin, o) && pos >= s->out_pos) return FDIERROR_NONE;
    return start_folder(st, o);
}

// ---------------------------------------------------------------------------
// The listing
// ---------------------------------------------------------------------------

// Reads the listing cabinet's folder table; *blocks, when given, gets its
// data block count.
int load_folders(copy_state *st, uint64_t *blocks) {
    context *ctx = st->ctx;
    listing *l = &st->list;
    uint32_t n = l->cab.hdr.n_folders;
    if (n > l->folders_cap) {
        if (l->folders) ctx->free(l->folders);
        l->folders_cap = 0;
        l->folders = static_cast<folder_entry *>(ctx->alloc(n * sizeof(folder_entry)));
        if (!l->folders) return FDIERROR_ALLOC_FAIL;
        l->folders_cap = n;
    }
    return read_folders(st, &l->cab, l->folders, blocks);
}

// Whether folder `folder` of the listing cabinet began in an earlier one.
bool continued(const listing *l, uint32_t folder) { return folder == 0 && l->continues; }

const folder_origin *origin_of(listing *l, uint16_t folder) {
    if (continued(l, folder)) return &l->cont;
    l->here.folder = folder;
    return &l->here;
}

// Moves the listing to the next cabinet, which the stream has reached: its
// folder 0 goes on with the folder that ran on into the furthest cabinet
// reached, which runs through every cabinet in between.
int next_listing(copy_state *st) {
    listing *l = &st->list;
    int err = check_next(&l->cab.hdr);
    if (err) return err;
    str_copy(l->here.cab_name, l->cab.hdr.next_cab);
    err = cab_open_next(st, &l->cab);
    if (err) return err;
    l->here.cab = l->cab.hdr.index;
    l->continues = true;
    l->cont = st->stream.reach_origin;
    return load_folders(st, nullptr);
}

// Moves the listing on to the next cabinet when no data led there
// (follow_whole_set), as the stream enters one: the caller is told and may
// change the directory (fdintNEXT_CABINET), and the new cabinet's blocks
// join the work budget. Its folder 0 goes on with this cabinet's last
// folder when this cabinet's list says a file runs on into it; otherwise
// the set ends on a folder boundary and folder 0 starts afresh there.
int next_listing_alone(copy_state *st) {
    listing *l = &st->list;
    folder_stream *s = &st->stream;
    const cab_header *h = &l->cab.hdr;
    int err = check_next(h);
    if (err) return err;
    const folder_origin last = *origin_of(l, (uint16_t)(h->n_folders - 1));
    const bool runs_on = l->to_next;
    FDINOTIFICATION n;
    zero(&n, sizeof n);
    char next[name_max], disk[name_max];
    str_copy(next, h->next_cab);
    str_copy(disk, h->next_disk);
    n.psz1 = next;
    n.psz2 = disk;
    n.psz3 = st->path;
    n.setID = h->set_id;
    n.iCabinet = (uint16_t)(h->index + 1);
    if (notify(st, fdintNEXT_CABINET, &n) == -1) return FDIERROR_USER_ABORT;
    st->path[path_max - 1] = 0;
    str_copy(l->here.cab_name, next);
    err = cab_open_next(st, &l->cab);
    if (err) return err;
    err = notify_cabinet_info(st, h);
    if (err) return err;
    uint64_t blocks;
    err = load_folders(st, &blocks);
    if (err) return err;
    s->work_left += 2 * blocks;
    s->reach = l->here.cab = h->index;
    s->reach_origin = last;
    l->continues = runs_on;
    l->cont = last;
    return FDIERROR_NONE;
}

// Reads the file entry at the listing reader's position, its name into
// the listing's name buffer.
int read_file_entry(copy_state *st, file_entry *fe) {
    cab_reader *rd = &st->list.cab.rd;
    uint8_t b[file_size];
    if (!rd_get(st->ctx, rd, b, file_size) || !rd_string(st->ctx, rd, st->list.file_name))
        return FDIERROR_CORRUPT_CABINET;
    fe->size = load_le32(b + file_bytes);
    fe->offset = load_le32(b + file_offset);
    fe->folder = load_le16(b + file_folder);
    fe->date = load_le16(b + file_date);
    fe->time = load_le16(b + file_time);
    fe->attribs = load_le16(b + file_attribs);
    return FDIERROR_NONE;
}

// The order files are extracted in: by folder, then by offset, then as
// listed. Each folder is then decoded once, front to back, however the
// list orders its files.
bool slot_before(const file_slot *a, const file_slot *b) {
    if (a->folder != b->folder) return a->folder < b->folder;
    if (a->offset != b->offset) return a->offset < b->offset;
    return a->index < b->index;
}

// Heap sort: n log n on any input, in place, no recursion.
void sift_down(file_slot *v, uint32_t i, uint32_t n) {
    file_slot top = v[i];
    for (;;) {
        uint32_t c = 2 * i + 1;
        if (c >= n) break;
        if (c + 1 < n && slot_before(&v[c], &v[c + 1])) c++;
        if (!slot_before(&top, &v[c])) break;
        v[i] = v[c];
        i = c;
    }
    v[i] = top;
}

void sort_slots(file_slot *v, uint32_t n) {
    for (uint32_t i = n / 2; i-- > 0;) sift_down(v, i, n);
    while (n > 1) {
        file_slot t = v[0];
        v[0] = v[--n];
        v[n] = t;
        sift_down(v, 0, n);
    }
}

// Reads the entry of a file of the table again, its name into the
// listing's name buffer. Entries in list order are mostly still in the
// reader's buffer; one that is not is read with the entries just before it
// too, so a list that runs backwards is also read a buffer at a time.
int reread(copy_state *st, const file_slot *f, file_entry *fe) {
    constexpr uint32_t behind = sizeof st->list.cab.rd.buf - (file_size + name_max); // the largest entry still fits
    listing *l = &st->list;
    cab_reader *rd = &l->cab.rd;
    const uint32_t at = f->entry_at, list = l->cab.hdr.files_at;
    if (l->named == f) {
        // Closing the file just opened: its entry is at hand.
        *fe = l->named_entry;
        return FDIERROR_NONE;
    }
    l->named = nullptr;
    if (at < rd->pos || at - rd->pos >= rd->len) {
        if (!rd_start(st->ctx, rd, at - list > behind ? at - behind : list) || !rd_fill(st->ctx, rd) ||
            at - rd->pos >= rd->len)
            return FDIERROR_CORRUPT_CABINET;
    }
    rd->at = at - rd->pos;
    int err = read_file_entry(st, fe);
    if (err) return err;
    l->named = f;
    l->named_entry = *fe;
    return FDIERROR_NONE;
}

// Announces file f with `code`: fdintPARTIAL_FILE (a file not extracted,
// which needs a cabinet before this one), fdintCOPY_FILE, or
// fdintCLOSE_FILE_INFO for its output hf. *answer gets the caller's answer.
// The notification for entry fe, its name in the listing's name buffer;
// `folder` is its folder in this cabinet.
int announce_entry(copy_state *st, const file_entry *fe, uint16_t folder, int code, intptr_t hf, intptr_t *answer,
                   int cause) {
    const cab_header *h = &st->list.cab.hdr;
    FDINOTIFICATION n;
    zero(&n, sizeof n);
    n.psz1 = st->list.file_name;
    n.hf = hf;
    n.date = fe->date;
    n.time = fe->time;
    n.attribs = fe->attribs;
    n.iFolder = folder;
    n.cb = (int32_t)fe->size;
    if (code == fdintPARTIAL_FILE) {
        n.psz2 = const_cast<char *>(h->prev_cab);
        n.psz3 = const_cast<char *>(h->prev_disk);
        n.iFolder = fe->folder;
    }
    if (code == fdintCLOSE_FILE_INFO) n.cb = (fe->attribs & attr_run_after_extract) ? 1 : 0;
    if (wants(st, go_on_past_damage) && code == notify_lost_file) {
        n.fdie = cause;
        st->lost++;
        if (!st->first_loss) st->first_loss = cause;
    }
    *answer = notify(st, code, &n);
    return *answer == -1 ? FDIERROR_USER_ABORT : FDIERROR_NONE;
}

int announce(copy_state *st, const file_slot *f, int code, intptr_t hf, intptr_t *answer, int cause = FDIERROR_NONE) {
    file_entry fe;
    int err = reread(st, f, &fe);
    if (err) return err;
    return announce_entry(st, &fe, f->folder, code, hf, answer, cause);
}

// A folder index no file can have: marks the table's files continued from
// an earlier cabinet.
constexpr uint16_t from_earlier = 0xffff;

// Reads the listing cabinet's file list into its table of files to
// extract, checking each entry, and announces the files that cannot be
// extracted from here. *count gets the number of files in the table.
//
// A list damaged at some entry (cut short, a name that does not end, a
// folder that does not exist or has no known method, a file outside its
// folder) ends there: the entries before it were read whole and checked,
// so their files are still extracted, and *damage gets the entry's error
// for FDICopy to fail with after them. The entries after it are unknown;
// in a cabinet that names a previous one, one of them may be continued
// from there, so folder 0 is then taken as begun in that cabinet (below).
// What leaves no entry to trust (the header, the folder table, the table
// allocation) and the caller's abort are returned at once.
int load_files(copy_state *st, uint32_t *count, int *damage) {
    context *ctx = st->ctx;
    listing *l = &st->list;
    const cab_header *h = &l->cab.hdr;
    uint32_t n_files = h->n_files;
    *count = 0;
    *damage = FDIERROR_NONE;
    if (n_files > l->files_cap) {
        // The table and room for every file to be open at once.
        if (l->files) ctx->free(l->files);
        l->files_cap = 0;
        l->files = static_cast<file_slot *>(ctx->alloc(n_files * (sizeof(file_slot) + sizeof(open_file))));
        if (!l->files) return FDIERROR_ALLOC_FAIL;
        l->files_cap = n_files;
        st->open = reinterpret_cast<open_file *>(l->files + n_files);
    }
    cab_reader *rd = &l->cab.rd;
    l->named = nullptr;
    if (wants(st, follow_whole_set)) l->to_next = false;
    if (!rd_start(ctx, rd, h->files_at)) return FDIERROR_CORRUPT_CABINET;
    uint32_t k = 0;
    bool from_prev = false; // a file is continued from an earlier cabinet
    int bad = FDIERROR_NONE; // the error of the entry the list ends at
    for (uint32_t i = 0; i < n_files; i++) {
        const uint32_t at = rd->pos + rd->at;
        file_entry fe;
        bad = read_file_entry(st, &fe);
        if (bad) break;
        uint16_t folder = fe.folder;
        if (wants(st, follow_whole_set) && (folder == folder_continued_to_next || folder == folder_continued_prev_and_next))
            l->to_next = true;
        if (folder == folder_continued_from_prev || folder == folder_continued_prev_and_next) {
            // It begins in an earlier cabinet: announced by the cabinet the
            // caller asked for, extracted with its folder otherwise.
            from_prev = true;
            if (l->continues) continue;
            folder = from_earlier;
        } else {
            if (folder == folder_continued_to_next) folder = (uint16_t)(h->n_folders - 1);
            int lost = FDIERROR_NONE;
            if (folder >= h->n_folders) {
                lost = FDIERROR_CORRUPT_CABINET;
            } else if (fe.size) {
                const folder_entry *f = &l->folders[folder];
                uint32_t state_size;
                // A file must fit in its folder's blocks. A folder with
                // blocks in other cabinets is bounded as it is decoded.
                bool whole = !runs_on(h, folder) && !continued(l, folder);
                if (!decoder_for(f->comp_type, &state_size))
                    lost = FDIERROR_BAD_COMPR_TYPE;
                else if (whole && (uint64_t)fe.offset + fe.size > (uint64_t)f->n_blocks * max_block_out)
                    lost = FDIERROR_CORRUPT_CABINET;
            }
            if (lost) {
                // The entry is whole, so the list goes on past it when the
                // caller asked to go on past damage.
                bad = lost;
                if (!wants(st, go_on_past_damage)) break;
                intptr_t answer;
                int err = announce_entry(st, &fe, fe.folder, notify_lost_file, 0, &answer, lost);
                if (err) return err;
                bad = FDIERROR_NONE;
                continue;
            }
        }
        l->files[k++] = file_slot{at, fe.offset, fe.size, folder, (uint16_t)i};
    }
    if (bad && (h->flags & flag_prev_cabinet)) from_prev = true;
    // The files that need an earlier cabinet, in list order. When FDICopy
    // was called on a later cabinet of a set, its folder 0 began in an
    // earlier one, and offsets in a folder count from where it began: a
    // file starting here in folder 0 cannot be found without the earlier
    // cabinets, which FDICopy never goes back to. Such files are announced
    // like those continued from there, and never decoded from the wrong
    // place. (A cabinet that names a previous one but lists no file
    // continued from it is read as standing alone, as cabextract reads it,
    // unless its list ends in damage before showing it all.)
    uint32_t kept = 0;
    for (uint32_t j = 0; j < k; j++) {
        const file_slot *f = &l->files[j];
        if (f->folder == from_earlier || (f->folder == 0 && from_prev && !l->continues)) {
            intptr_t answer;
            int err = announce(st, f, fdintPARTIAL_FILE, 0, &answer);
            if (err) return err;
        } else {
            l->files[kept++] = *f;
        }
    }
    sort_slots(l->files, kept);
    l->named = nullptr;
    *count = kept;
    *damage = bad;
    return FDIERROR_NONE;
}

// Closes every output still open through the close callback, after a
// failure.
void drop_open(copy_state *st) {
    while (st->open_count) st->ctx->close(st->open[--st->open_count].hf);
}

uint64_t end_of(const file_slot *f) { return (uint64_t)f->offset + f->size; }

// Writes bytes [pos, end) of folder o to every open output.
int write_span(copy_state *st, const folder_origin *o, uint64_t pos, uint64_t end) {
    folder_stream *s = &st->stream;
    int err = stream_to(st, o, pos);
    while (!err && pos < end) {
        uint64_t stop = s->out_pos + s->out_len;
        if (pos >= stop) {
            err = next_block(st);
            continue;
        }
        if (stop > end) stop = end;
        uint32_t n = (uint32_t)(stop - pos);
        uint8_t *src = const_cast<uint8_t *>(s->out + (pos - s->out_pos));
        for (uint32_t i = 0; i < st->open_count; i++)
            if (st->ctx->write(st->open[i].hf, src, n) != n) return FDIERROR_TARGET_FILE;
        pos = stop;
    }
    return err;
}

// Whether error `err` of the folder stream loses the folder rather than
// ends the extraction: damaged data, or a cabinet of the folder that cannot
// be opened or is not the one expected. Running out of memory, a write
// that comes up short and the caller's abort end it.
bool damages_folder(const copy_state *st, int err) {
    return wants(st, go_on_past_damage) && err != FDIERROR_ALLOC_FAIL && err != FDIERROR_TARGET_FILE &&
           err != FDIERROR_USER_ABORT;
}

// The folder is damaged at the stream's position: every output open over
// it and every file of files[i, last) not yet opened is lost, in that
// order. The stream lets go of its cabinet, whose handle and header may be
// anything after the failure, so that the next folder starts afresh.
int lose_folder(copy_state *st, const file_slot *files, uint32_t i, uint32_t last, int cause) {
    close_handle(st, &st->stream.cab.rd.hf);
    st->stream.active = false;
    int err = FDIERROR_NONE;
    intptr_t answer;
    for (uint32_t k = 0; k < st->open_count && !err; k++)
        err = announce(st, st->open[k].file, notify_lost_file, st->open[k].hf, &answer, cause);
    st->open_count = 0; // handed over to the caller, closed or not
    for (; i < last && !err; i++) err = announce(st, &files[i], notify_lost_file, 0, &answer, cause);
    return err;
}

// Extracts files[first, last) of the table, all in folder o and sorted by
// offset, in one pass over the folder: each file is opened
// (fdintCOPY_FILE) when the pass reaches its first byte and closed
// (fdintCLOSE_FILE_INFO) after its last, and every decoded byte goes to
// each file open over it.
//
// Files in folder order get their notifications exactly as listed: open,
// data, close, then the next. Where the list goes backwards, the files come
// out in offset order instead; the alternative, decoding in offset order
// while announcing in list order, would hold everything decoded before a
// file's turn, up to a whole folder, where this holds nothing. Files whose
// ranges overlap (names sharing bytes) are open together, so a shared
// byte is decoded once however many names it has: the work is the folder's
// blocks once plus the bytes written, and no file order can make the
// stream go back.
int sweep(copy_state *st, const folder_origin *o, uint32_t first, uint32_t last) {
    const file_slot *files = st->list.files;
    uint32_t i = first;
    uint64_t pos = 0;
    int err = FDIERROR_NONE;
    while (!err) {
        if (st->open_count == 0) {
            if (i == last) break;
            pos = files[i].offset; // the stream skips to the next file's start
        }
        // Open every file that starts here; an empty one closes at once.
        while (!err && i < last && files[i].offset == pos) {
            const file_slot *f = &files[i++];
            intptr_t hf, answer = 1;
            err = announce(st, f, fdintCOPY_FILE, 0, &hf);
            if (err || hf == 0) continue;
            if (f->size) st->open[st->open_count++] = open_file{hf, f};
            else err = announce(st, f, fdintCLOSE_FILE_INFO, hf, &answer);
            if (!err && answer == 0) err = FDIERROR_TARGET_FILE;
        }
        if (err || st->open_count == 0) continue;
        // Write up to where the next file opens or the first open one ends,
        // then close those that end there.
        uint64_t next = i < last ? files[i].offset : ~(uint64_t)0;
        for (uint32_t k = 0; k < st->open_count; k++)
            if (end_of(st->open[k].file) < next) next = end_of(st->open[k].file);
        err = write_span(st, o, pos, next);
        if (err && damages_folder(st, err)) return lose_folder(st, files, i, last, err);
        pos = next;
        uint32_t kept = 0;
        for (uint32_t k = 0; k < st->open_count; k++) {
            open_file of = st->open[k];
            if (err || end_of(of.file) != pos) {
                st->open[kept++] = of;
                continue;
            }
            intptr_t answer;
            err = announce(st, of.file, fdintCLOSE_FILE_INFO, of.hf, &answer);
            if (!err && answer == 0) err = FDIERROR_TARGET_FILE;
        }
        st->open_count = kept;
    }
    drop_open(st);
    return err;
}

// Announces the files of the listing cabinet and extracts those the caller
// asks for, a folder at a time; a list damaged part way fails after the
// files listed before the damage.
int list_files(copy_state *st) {
    listing *l = &st->list;
    uint32_t count;
    int damage;
    int err = load_files(st, &count, &damage);
    for (uint32_t first = 0; !err && first < count;) {
        uint16_t folder = l->files[first].folder;
        uint32_t last = first + 1;
        while (last < count && l->files[last].folder == folder) last++;
        err = sweep(st, origin_of(l, folder), first, last);
        first = last;
    }
    return err ? err : damage;
}

int copy(copy_state *st, const char *cabinet) {
    listing *l = &st->list;
    folder_stream *s = &st->stream;
    if (str_len(cabinet) >= name_max) return FDIERROR_CABINET_NOT_FOUND;
    str_copy(l->here.cab_name, cabinet);
    int err = cab_open(st, &l->cab, cabinet);
    if (err) return err;
    err = cab_open(st, &s->cab, cabinet);
    if (err) return err;
    err = notify_cabinet_info(st, &l->cab.hdr);
    if (err) return err;
    uint64_t blocks;
    err = load_folders(st, &blocks);
    if (err) return err;
    l->here.cab = s->reach = l->cab.hdr.index;
    s->work_left = 2 * blocks + work_slack;

    err = list_files(st);
    while (!err) {
        if (!same_cabinet(l->cab.hdr.index, s->reach))
            err = next_listing(st);
        else if (wants(st, follow_whole_set) && (l->cab.hdr.flags & flag_next_cabinet))
            err = next_listing_alone(st);
        else
            break;
        if (!err) err = list_files(st);
    }
    return err;
}

} // namespace

// The XOR of 64-bit words folds to the XOR of their 32-bit halves. Four
// words a step, in two lanes so consecutive loads do not wait on one XOR
// chain, then a word at a time.
uint32_t block_checksum(const uint8_t *p, uint32_t n, uint32_t seed) {
    auto word = [](const uint8_t *q) { return (uint64_t)load_le32(q) | ((uint64_t)load_le32(q + 4) << 32); };
    uint64_t wide = 0, wide2 = 0;
    for (; n >= 32; p += 32, n -= 32) {
        wide ^= word(p) ^ word(p + 16);
        wide2 ^= word(p + 8) ^ word(p + 24);
    }
    for (wide ^= wide2; n >= 8; p += 8, n -= 8) wide ^= word(p);
    uint32_t sum = seed ^ (uint32_t)wide ^ (uint32_t)(wide >> 32);
    if (n >= 4) {
        sum ^= load_le32(p);
        p += 4;
        n -= 4;
    }
    uint32_t tail = 0;
    switch (n) {
    case 3: tail |= (uint32_t)*p++ << 16; // fall through
    case 2: tail |= (uint32_t)*p++ << 8;  // fall through
    case 1: tail |= *p;
    }
    return sum ^ tail;
}

namespace {

// extract(), for FDICopy too.
int run_extract(context *ctx, const char *cabinet, const char *dir, uint32_t flags, uint32_t *lost) {
    (void)lost;
    copy_state *st = static_cast<copy_state *>(ctx->alloc(sizeof(copy_state)));
    if (!st) return FDIERROR_ALLOC_FAIL;
    zero(st, sizeof *st);
    st->ctx = ctx;
    st->flags = flags;
    st->list.cab.rd.hf = st->stream.cab.rd.hf = bad_handle;

    int err;
    if (str_len(dir) >= path_max) {
        err = FDIERROR_CABINET_NOT_FOUND;
    } else {
        str_copy(st->path, dir);
        st->stream.in = static_cast<uint8_t *>(ctx->alloc(max_block_in + in_tail));
        err = st->stream.in ? copy(st, cabinet) : FDIERROR_ALLOC_FAIL;
    }
    close_handle(st, &st->list.cab.rd.hf);
    close_handle(st, &st->stream.cab.rd.hf);
    if (st->stream.in) ctx->free(st->stream.in);
    if (st->stream.dec) ctx->free(st->stream.dec);
    if (st->list.folders) ctx->free(st->list.folders);
    if (st->list.files) ctx->free(st->list.files);
#if !defined(FDI_COPY_ONLY)
    if (lost) *lost = st->lost;
    else if (!err) err = st->first_loss;
#endif
    ctx->free(st);
    return err;
}

} // namespace

#if !defined(FDI_COPY_ONLY)
int extract(const callbacks *cb, const char *cabinet, const char *dir, uint32_t flags, uint32_t *lost) {
    context ctx{cb};
    return run_extract(&ctx, cabinet, dir, flags, lost);
}
#endif

} // namespace fdi

using namespace fdi;

namespace {

#if !defined(FDI_COPY_ONLY)
// One FDICopy: its context, and the notification callback and value, with
// the library's own callbacks over them.
struct fdi_call {
    const fdi_context *c;
    PFNFDINOTIFY notify;
    void *user;
};

const fdi_context *of(void *call) { return static_cast<fdi_call *>(call)->c; }

void *fdi_alloc(void *call, uint32_t n) { return of(call)->alloc(n); }
void fdi_release(void *call, void *p) { of(call)->free(p); }
intptr_t fdi_open(void *call, const char *path) {
    return of(call)->open(const_cast<char *>(path), FDI_OPEN_READ_BINARY, 0);
}
uint32_t fdi_read(void *call, intptr_t hf, void *buf, uint32_t n) { return of(call)->read(hf, buf, n); }
uint32_t fdi_write(void *call, intptr_t hf, const void *buf, uint32_t n) {
    return of(call)->write(hf, const_cast<void *>(buf), n);
}
int fdi_close(void *call, intptr_t hf) { return of(call)->close(hf); }
int32_t fdi_seek(void *call, intptr_t hf, int32_t distance, int origin) { return of(call)->seek(hf, distance, origin); }
intptr_t fdi_notify(void *call, int code, FDINOTIFICATION *n) {
    const fdi_call *k = static_cast<fdi_call *>(call);
    n->pv = k->user;
    return k->notify(code, n);
}
#endif

void set_error(ERF *erf, int code) {
    erf->erfOper = code;
    erf->erfType = 0;
    erf->fError = 1;
}

} // namespace

extern "C" HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread,
                          PFNWRITE pfnwrite, PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpuType, ERF *perf) {
    (void)cpuType;
    if (!perf) return nullptr;
    perf->erfOper = FDIERROR_NONE;
    perf->erfType = 0;
    perf->fError = 0;
#if defined(FDI_COPY_ONLY)
    typedef context made; // with room for FDICopy's notification callback
#else
    typedef fdi_context made;
#endif
    made *c = nullptr;
    if (pfnalloc && pfnfree && pfnopen && pfnread && pfnwrite && pfnclose && pfnseek)
        c = static_cast<made *>(pfnalloc(sizeof(made)));
    if (!c) {
        set_error(perf, FDIERROR_ALLOC_FAIL);
        return nullptr;
    }
    fdi_context *f = c;
    f->alloc = pfnalloc;
    f->free = pfnfree;
    f->open = pfnopen;
    f->read = pfnread;
    f->write = pfnwrite;
    f->close = pfnclose;
    f->seek = pfnseek;
    f->erf = perf;
    return c;
}

extern "C" int FDICopy(HFDI hfdi, char *pszCabinet, char *pszCabPath, int flags, PFNFDINOTIFY pfnfdin,
                       PFNFDIDECRYPT pfnfdid, void *pvUser) {
    (void)flags;
    (void)pfnfdid;
    const fdi_context *c = static_cast<fdi_context *>(hfdi);
    if (!c) return 0;
    if (!pszCabinet || !pszCabPath || !pfnfdin) {
        set_error(c->erf, FDIERROR_CABINET_NOT_FOUND);
        return 0;
    }
#if defined(FDI_COPY_ONLY)
    context *ctx = static_cast<context *>(hfdi);
    ctx->notify_fn = pfnfdin;
    ctx->user = pvUser;
    int err = run_extract(ctx, pszCabinet, pszCabPath, 0, nullptr);
#else
    fdi_call call{c, pfnfdin, pvUser};
    const callbacks cb{&call, fdi_alloc, fdi_release, fdi_open, fdi_read, fdi_write, fdi_close, fdi_seek, fdi_notify};
    context ctx{&cb};
    int err = run_extract(&ctx, pszCabinet, pszCabPath, 0, nullptr);
#endif
    if (err) {
        set_error(c->erf, err);
        return 0;
    }
    return 1;
}

extern "C" int FDIDestroy(HFDI hfdi) {
    fdi_context *c = static_cast<fdi_context *>(hfdi);
    if (!c) return 0;
    c->free(c);
    return 1;
}
