// folder_pool.h - whole folders compressed on several threads at once.
//
// The cabinet writer submits each folder as a producer that reads its
// bytes on the thread that codes them, and takes the folders back in the
// order they were submitted, each as the data blocks
// its own coder made. Every folder starts with a coder as new (each thread
// keeps one, which ending a folder resets), so its blocks depend on its
// bytes and the method alone, not on the thread or the timing: the cabinet
// comes out the same on every run and every machine.
//
// The threads take no signals (the process's signals reach the thread that
// made the pool, which can hold them off), and a coder's exception is
// carried back and thrown again where the folder is taken back, as if the
// folder had been coded there. Where the C++ library has no threads
// (MinGW's win32 flavour, which builds the Windows fuzz driver), submit()
// codes the folder itself, to the same blocks.
#ifndef PELLOR_COMPRESS_FOLDER_POOL_H
#define PELLOR_COMPRESS_FOLDER_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#if !defined(__GLIBCXX__) || defined(_GLIBCXX_HAS_GTHREADS)
#define PCOMP_THREADS 1
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#define PCOMP_THREADS 0
#endif

#include "folder_coder.h"

namespace pcomp {

#if PCOMP_THREADS
// A thread that runs f with every signal held off, so that the process's
// signals reach the threads that can hold them off themselves.
std::thread signal_free_thread(std::function<void()> f);
#endif

// Hands a folder's next bytes to its coder; false when the pool is
// stopping and the producer should give up.
typedef std::function<bool(const uint8_t *p, size_t n)> feed_fn;
// Passes a folder's bytes to `feed` in pieces, in order; false when it could
// not pass them all (why is the producer's to keep).
typedef std::function<bool(const feed_fn &feed)> producer;

// A folder's data blocks: payloads back to back, with each one's size and
// uncompressed size.
struct coded_folder {
    std::vector<uint8_t> payloads;
    std::vector<uint32_t> sizes, uncomps;
    std::exception_ptr error; // what the coder threw, if it did
    bool produced = true;     // false: the producer failed
};

class folder_pool {
public:
    // `threads` threads (at least one) that code with method m.
    folder_pool(const method &m, unsigned threads);
    // Drops the folders not yet started and stops the others at the next
    // piece their producers feed: a pack that failed does not wait for them.
    ~folder_pool();

    // Hands the next free thread a folder of about `size` bytes that
    // `produce` passes to its coder there: read on the thread that codes
    // it, the bytes are never copied from one thread to another.
    void submit(uint64_t size, producer produce);
    // Folders submitted and not yet taken back.
    size_t pending() const;
    // Waits for the oldest folder not yet taken back and returns it;
    // calls `tick`, if given, every tenth of a second while waiting.
    coded_folder take_oldest(const std::function<void()> &tick = nullptr);

private:
    struct job {
        producer produce;
        uint64_t size = 0;
        coded_folder out;
        bool done = false;
    };
    // A thread's coder, kept from folder to folder (making one clears
    // megabytes), and the folder it codes into.
    struct coder_slot {
        std::unique_ptr<folder_coder> coder;
        coded_folder *out = nullptr;
    };
    void code(job &j, coder_slot &slot);

    method method_;
    std::deque<std::shared_ptr<job>> pending_; // submitted, not yet taken back
#if PCOMP_THREADS
    void work();
    mutable std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<std::shared_ptr<job>> queue_; // submitted, not yet started
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
#else
    coder_slot slot_;
#endif
};

} // namespace pcomp

#endif
