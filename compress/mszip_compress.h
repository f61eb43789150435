// mszip_compress.h - MSZIP folders: each data block "CK" and one complete
// deflate stream of a frame, primed with the frame before it, so matches
// reach back across block boundaries as the decoders allow.
#ifndef PELLOR_COMPRESS_MSZIP_COMPRESS_H
#define PELLOR_COMPRESS_MSZIP_COMPRESS_H

#include "folder_coder.h"

namespace pcomp {

std::unique_ptr<folder_coder> make_mszip_coder(block_sink sink);

} // namespace pcomp

#endif
