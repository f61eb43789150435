// folder_pool.h - whole folders compressed on several threads at once.
//
// The cabinet writer gathers a folder's bytes, submits the folder, and later
// takes the folders back in the order they were submitted, each as the data
// blocks its own coder made: every folder starts with a fresh coder, so its
// blocks depend on its bytes alone, not on the thread or the timing, and the
// cabinet comes out the same on every run. Where the C++ library has no
// threads (MinGW's win32 flavour, which builds the fuzz driver), submit()
// codes the folder itself, to the same blocks.
#ifndef PELLOR_COMPRESS_FOLDER_POOL_H
#define PELLOR_COMPRESS_FOLDER_POOL_H

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#if !defined(__GLIBCXX__) || defined(_GLIBCXX_HAS_GTHREADS)
#define PCOMP_THREADS 1
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#define PCOMP_THREADS 0
#endif

#include "folder_coder.h"

namespace pcomp {

// A folder's data blocks: payloads back to back, with each one's size and
// uncompressed size.
struct coded_folder {
    std::vector<uint8_t> payloads;
    std::vector<uint32_t> sizes, uncomps;
    std::string error; // set when the coder failed
};

class folder_pool {
public:
    // Threads that code with method m (at least one).
    folder_pool(const method &m, unsigned threads);
    ~folder_pool();

    // Hands a folder's bytes to the next free thread.
    void submit(std::vector<uint8_t> bytes);
    // Folders submitted and not yet taken back.
    size_t pending() const;
    // Waits for the oldest folder not yet taken back and returns it.
    coded_folder take_oldest();

private:
    struct job {
        std::vector<uint8_t> bytes;
        coded_folder out;
        bool done = false;
    };
    void code(job &j) const;

    method method_;
    std::deque<std::shared_ptr<job>> pending_; // submitted, not yet taken back
#if PCOMP_THREADS
    void work();
    mutable std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<std::shared_ptr<job>> queue_; // submitted, not yet started
    bool stopping_ = false;
    std::vector<std::thread> threads_;
#endif
};

} // namespace pcomp

#endif
