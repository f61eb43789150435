// pellor_version.h - the version the tools show (--version).
#ifndef PELLOR_TOOLS_VERSION_H
#define PELLOR_TOOLS_VERSION_H

#ifndef PELLOR_VERSION
#define PELLOR_VERSION "1.0.0"
#endif

#endif
