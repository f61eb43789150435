// tempdir.h - which temporary directory the stub will work under.
//
// The work directory is protected (dacl.h), but everything above it is the
// temporary directory's: a folder another user made first (a machine-wide
// TEMP such as C:\Temp), or a path through a link or mount point someone
// can turn elsewhere, lets that someone swap the work directory's parents
// while the stub works. So the stub works only under a temporary directory
// that no step of its path reaches through a reparse point someone else
// owns, and whose owner is the user it runs as, SYSTEM, TrustedInstaller or
// the Administrators.
//
// The checks are plain functions over bytes and callbacks, so the host unit
// tests run them. Portable (no windows.h).
#ifndef PELLOR_TEMPDIR_H
#define PELLOR_TEMPDIR_H

#include <stdint.h>

// The owner SID of a self-relative security descriptor of `size` bytes,
// with its length in *length; null when the descriptor has none or it
// does not lie whole inside those bytes.
const uint8_t *DescriptorOwner(const uint8_t *descriptor, uint32_t size, uint32_t *length);

// Whether `owner` (`owner_length` bytes) may own the temporary directory:
// the user (`user`, `user_length` bytes), SYSTEM, TrustedInstaller or the
// Administrators.
bool TrustedOwner(const uint8_t *owner, uint32_t owner_length, const uint8_t *user, uint32_t user_length);

// Whether a step of `path` (UTF-16, NUL-terminated, at most 259 units), from
// the first directory under its root to the path itself, is a reparse
// point to refuse, as `is_reparse_point` says of each such prefix
// (NUL-terminated; one that does not exist is none).
bool PassesReparsePoint(const uint16_t *path, bool (*is_reparse_point)(const uint16_t *prefix, void *context),
                        void *context);

#endif
