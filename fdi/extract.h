// extract.h - the cabinet library's own interface.
//
// FDICreate/FDICopy/FDIDestroy (fdi.h) are a thin layer over this one. Here
// every callback gets the caller's context pointer, so a caller keeps its
// state in one object of its own instead of in globals or in the handles
// and names it hands the library; and a caller may ask the library to go on
// past a damaged folder and to follow a whole cabinet set, so that one call
// settles every file.
//
// The library reaches memory and files only through these callbacks, and
// like the rest of it this interface is portable and freestanding.
#ifndef PELLOR_FDI_EXTRACT_H
#define PELLOR_FDI_EXTRACT_H

#include <stddef.h>
#include <stdint.h>

#include "fdi.h"

namespace fdi {

// The caller's side of an extraction. `ctx` is handed back as the first
// argument of every call. Handles are the caller's own values; -1 is never
// a handle. The notifications are FDI's (fdi.h), with the same fields and
// answers, plus notify_lost_file below; the library leaves FDINOTIFICATION's
// `pv` null.
struct callbacks {
    void *ctx;
    void *(*alloc)(void *ctx, uint32_t size);     // null when out of memory
    void (*release)(void *ctx, void *block);
    intptr_t (*open)(void *ctx, const char *path); // a cabinet, for reading; -1 on failure
    uint32_t (*read)(void *ctx, intptr_t hf, void *buf, uint32_t count);
    uint32_t (*write)(void *ctx, intptr_t hf, const void *buf, uint32_t count);
    int (*close)(void *ctx, intptr_t hf);
    int32_t (*seek)(void *ctx, intptr_t hf, int32_t distance, int origin);
    intptr_t (*notify)(void *ctx, int code, FDINOTIFICATION *n);
};

enum extract_flags : uint32_t {
    // A folder whose data is damaged (or lies in a cabinet that cannot be
    // opened) loses the files not yet finished in it, each reported with
    // notify_lost_file, and the extraction goes on with the next folder.
    // So does a file entry that reads whole but cannot be extracted (its
    // folder does not exist or has an unknown method, it lies outside its
    // folder). Without the flag the first such error ends the extraction,
    // as FDICopy does.
    go_on_past_damage = 1u << 0,
    // After the last file of a cabinet that names a next one, the listing
    // goes on to it even when no data led there (a set whose cabinet ends
    // on a folder boundary, or whose files running on were all skipped), so
    // that every file of the set is announced. Without the flag, as
    // FDICopy: a cabinet is listed only once the data of a file reached it.
    follow_whole_set = 1u << 1,
};

// A file that will not be extracted, with go_on_past_damage: psz1 its name,
// cb its size, date, time, attribs and iFolder from its entry, fdie the
// error that lost it (an FDIERROR code). hf is its output when fdintCOPY_FILE
// had opened one, 0 otherwise: the library neither writes nor closes that
// handle again, so the caller closes it (and removes what it wrote). The
// answer -1 ends the extraction (FDIERROR_USER_ABORT); any other goes on.
constexpr int notify_lost_file = 6;

// When the extraction ends on an error (an abort, a write that came up
// short, running out of memory, and any error without go_on_past_damage),
// the outputs still open are closed through the close callback, as FDICopy
// closes them; they are not reported lost.
//
// Extracts cabinet `cabinet` of directory `dir` (joined as dir + cabinet;
// later cabinets of a set are opened as dir + their stored names), with
// `flags` from extract_flags. Returns the error that ended the extraction
// before its end (an FDIERROR code), or FDIERROR_NONE when it ran to the
// end. With go_on_past_damage, the files lost on the way are counted into
// *lost when it is given; when it is not, an extraction that lost files
// returns the first loss's error, so that no caller can take it for whole.
int extract(const callbacks *cb, const char *cabinet, const char *dir, uint32_t flags, uint32_t *lost = nullptr);

} // namespace fdi

#endif
