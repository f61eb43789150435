// fdi.h - Pellor's cabinet decompression library, FDI-style interface.
//
// The library reads cabinets ("MSCF", format 1.3) whose folders are stored or
// compressed with MSZIP, Quantum or LZX, and hands every file to the caller
// through callbacks. It never touches memory or files itself: all memory
// comes from the allocation callback and all I/O goes through the file
// callbacks, so the same code runs freestanding inside the Windows stub and
// natively in the host tools and tests.
//
// Portable C++ without exceptions, RTTI, global constructors or the C
// library (it needs only memcpy, memmove and memset).
//
// These calls are a thin layer over the library's own interface,
// fdi::extract (extract.h), whose callbacks get the caller's context and
// which can go on past damage and follow a whole set; FDICopy asks for
// neither. The stub's build (FDI_COPY_ONLY) carries FDICopy alone.
#ifndef PELLOR_FDI_H
#define PELLOR_FDI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Operation codes left in ERF::erfOper.
enum FDIERROR {
    FDIERROR_NONE = 0,
    FDIERROR_CABINET_NOT_FOUND = 1,       // the cabinet could not be opened
    FDIERROR_NOT_A_CABINET = 2,           // short header or bad signature
    FDIERROR_UNKNOWN_CABINET_VERSION = 3, // version other than 1.3
    FDIERROR_CORRUPT_CABINET = 4,         // short read, failed seek, bad checksum
    FDIERROR_ALLOC_FAIL = 5,
    FDIERROR_BAD_COMPR_TYPE = 6,
    FDIERROR_MDI_FAIL = 7,                // a data block did not decompress
    FDIERROR_TARGET_FILE = 8,             // short write, or close notification said 0
    FDIERROR_RESERVE_MISMATCH = 9,
    FDIERROR_WRONG_CABINET = 10,
    FDIERROR_USER_ABORT = 11              // a notification returned -1
};

// Error record: three 32-bit fields, in this order.
typedef struct ERF {
    int32_t erfOper; // FDIERROR code
    int32_t erfType; // extra detail (a platform error code where one applies)
    int32_t fError;  // non-zero once an error is recorded
} ERF;

// Notification codes handed to the notification callback.
enum FDINOTIFICATIONTYPE {
    fdintCABINET_INFO = 0,     // psz1 next cabinet, psz2 next disk, psz3 path
    fdintPARTIAL_FILE = 1,     // psz1 file continued from psz2 (disk psz3)
    fdintCOPY_FILE = 2,        // return a handle, 0 to skip, -1 to abort
    fdintCLOSE_FILE_INFO = 3,  // close hf, apply date/time; return TRUE
    fdintNEXT_CABINET = 4,     // psz1 next cabinet, psz2 disk, psz3 path (256)
    fdintENUMERATE = 5
};

typedef struct FDINOTIFICATION {
    int32_t cb;        // file size (copy), run-after-extract flag (close)
    char *psz1;
    char *psz2;
    char *psz3;
    void *pv;          // the caller's value given to FDICopy
    intptr_t hf;       // output handle (close)
    uint16_t date;     // DOS date
    uint16_t time;     // DOS time
    uint16_t attribs;
    uint16_t setID;
    uint16_t iCabinet;
    uint16_t iFolder;
    int32_t fdie;      // FDIERROR, with fdintNEXT_CABINET
} FDINOTIFICATION;

typedef void *(*PFNALLOC)(uint32_t cb);
typedef void (*PFNFREE)(void *pv);
typedef intptr_t (*PFNOPEN)(char *path, int oflag, int pmode);
typedef uint32_t (*PFNREAD)(intptr_t hf, void *pv, uint32_t cb);
typedef uint32_t (*PFNWRITE)(intptr_t hf, void *pv, uint32_t cb);
typedef int (*PFNCLOSE)(intptr_t hf);
typedef int32_t (*PFNSEEK)(intptr_t hf, int32_t dist, int seektype);
typedef intptr_t (*PFNFDINOTIFY)(int fdint, FDINOTIFICATION *pfdin);
typedef int (*PFNFDIDECRYPT)(void *pfdid);

typedef void *HFDI;

// Processor type for FDICreate; the value is accepted and not used.
enum { cpuUNKNOWN = -1, cpu80286 = 0, cpu80386 = 1 };

// Seek origins handed to the seek callback.
enum { FDI_SEEK_SET = 0, FDI_SEEK_CUR = 1, FDI_SEEK_END = 2 };

// Open flags handed to the open callback (read-only, binary).
enum { FDI_OPEN_READ_BINARY = 0x8000 };

HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen,
               PFNREAD pfnread, PFNWRITE pfnwrite, PFNCLOSE pfnclose,
               PFNSEEK pfnseek, int cpuType, ERF *perf);

// Extracts every file of cabinet path+name (plain concatenation), following
// a file into the next cabinets of its set. Returns 1 on success, 0 on
// failure with the error record filled.
//
// Each file gets fdintCOPY_FILE, then its data through the write callback,
// then fdintCLOSE_FILE_INFO. Files come by folder and offset, so that each
// folder is decoded once: a list in folder order is announced as listed,
// one file at a time; one that goes backwards, in offset order. Files
// whose ranges overlap (several names over the same bytes) are open at
// the same time, each written as the data passes it, so a caller may hold
// as many outputs open as names share a byte. A file that needs a cabinet
// before this one (continued from it, or starting in a folder that began
// there) gets fdintPARTIAL_FILE and is not extracted.
int FDICopy(HFDI hfdi, char *pszCabinet, char *pszCabPath, int flags,
            PFNFDINOTIFY pfnfdin, PFNFDIDECRYPT pfnfdid, void *pvUser);

int FDIDestroy(HFDI hfdi);

#ifdef __cplusplus
}
#endif

#endif
