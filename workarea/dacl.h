// dacl.h - the security descriptor the work directory is created with.
//
// The temporary directory may be shared with every local user (C:\Windows\Temp
// when the package runs elevated or as SYSTEM), and a directory created with
// no security attributes inherits its rights from there. The work directory
// is created instead with a protected DACL (nothing inherited) of exactly
// three entries, each allowing full control and passed on to the files and
// subdirectories made inside it: SYSTEM, the Administrators group and the
// user the stub runs as. Nobody else gets any right, and since the
// descriptor goes into the call that creates the directory, there is no
// moment in which its rights are looser.
//
// The descriptor is built here as plain bytes in the self-relative form
// (header, then the DACL with its entries, all offsets from the start), so
// it needs no system call and the host unit tests check it byte for byte.
// Portable (no windows.h).
#ifndef PELLOR_DACL_H
#define PELLOR_DACL_H

#include <stdint.h>

// The longest SID the system gives: revision, count, authority and 15
// subauthorities (SECURITY_MAX_SID_SIZE).
#define DACL_MAX_SID_BYTES 68
// Header (20), ACL header (8), three entry headers and masks (8 each), the
// SIDs of SYSTEM (12) and Administrators (16) and the longest user SID.
#define DACL_DESCRIPTOR_BYTES (20 + 8 + 3 * 8 + 12 + 16 + DACL_MAX_SID_BYTES)

// The rights each entry allows: FILE_ALL_ACCESS, the same value for files
// and directories. A generic right (GENERIC_ALL) in an inheritable entry is
// not stored as given: the system splits it into an entry with the mapped
// rights for the directory and an inherit-only one keeping GENERIC_ALL for
// its children, so the DACL would read back with six entries.
#define DACL_FULL_CONTROL 0x001F01FFu

// The SIDs of SYSTEM (S-1-5-18) and the Administrators (S-1-5-32-544), as
// the system stores them.
extern const uint8_t SYSTEM_SID[12];
extern const uint8_t ADMINISTRATORS_SID[16];

// Writes the descriptor into `out` (DACL_DESCRIPTOR_BYTES bytes, 4-byte
// aligned for the system call) for the user SID at `user`, of which
// `available` bytes may be read. Returns the descriptor's length, or 0
// when `user` is not a well-formed SID within those bytes.
//
// With `user` null, for an elevated run, the descriptor has the entries
// for SYSTEM and the Administrators alone. The user's own processes that
// are not elevated carry the same user SID, but the Administrators group
// only for denial: an entry for the user would let any of them plant a DLL
// beside the elevated setup.exe; without it, only elevated processes (and
// SYSTEM) can reach in. A mandatory label would do the same only where
// integrity levels are enforced, and costs a SACL and a privilege check.
uint32_t BuildWorkDirDescriptor(uint8_t *out, const uint8_t *user, uint32_t available);

#endif
