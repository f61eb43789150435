// cabnames.h - stored file names as UTF-8, the way the launcher reads them.
//
// A cabinet stores a name either as UTF-8, when the file's attributes carry
// 0x80, or in the ANSI code page of the system that made it. The launcher
// reads the latter through the code page of the Windows it runs on; on
// Linux there is none, so the host tools read it as Windows-1252, the code
// page of most such cabinets, as other cabinet tools on Linux do.
#ifndef PELLOR_TOOLS_CABNAMES_H
#define PELLOR_TOOLS_CABNAMES_H

#include <stdint.h>

#include <string>

// `stored` as UTF-8: unchanged when `attribs` has cabfmt::attr_name_is_utf8
// (whether it is well-formed is CheckPlainFileName's to say), otherwise
// each byte above 0x7f read as Windows-1252.
std::string StoredNameToUtf8(const char *stored, uint16_t attribs);

#endif
