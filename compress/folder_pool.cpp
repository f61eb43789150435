// folder_pool.cpp - see folder_pool.h.
#include "folder_pool.h"

#include <chrono>
#include <stdexcept>
#include <string>

#if PCOMP_THREADS && defined(__unix__)
#include <signal.h>
#endif

namespace pcomp {

void folder_pool::code(job &j, coder_slot &slot) {
    coded_folder &out = j.out;
    try {
        // Room for the blocks at once, so that they are never copied to a
        // larger buffer: pages are only taken as they are written.
        const size_t size = (size_t)j.size;
        // One entry more than the whole frames, for a last, shorter block: 100000 bytes gives
        // 100000 / 32768 = 3, so 4 entries are reserved.
        const size_t frames = size / frame_size + 1;
        // Payloads may come out larger than their bytes, so a sixteenth and 4096 bytes are added:
        // a 1 MiB folder reserves 1048576 + 65536 + 4096 = 1118208 bytes.
        out.payloads.reserve(size + size / 16 + 4096);
        out.sizes.reserve(frames);
        out.uncomps.reserve(frames);
        slot.out = &out;
        if (!slot.coder) {
            std::string error;
            // The sink captures the slot rather than this job's output, so the same coder, kept
            // from job to job, writes into whichever folder the slot is coding at the moment.
            coder_slot *to = &slot;
            slot.coder = make_folder_coder(
                method_,
                [to](const uint8_t *p, uint32_t size, uint32_t uncomp) {
                    to->out->payloads.insert(to->out->payloads.end(), p, p + size);
                    to->out->sizes.push_back(size);
                    to->out->uncomps.push_back(uncomp);
                },
                error);
            // The writer made a coder of this method before it made the pool.
            if (!slot.coder) throw std::runtime_error(error);
        }
        folder_coder *coder = slot.coder.get();
        const feed_fn feed = [&](const uint8_t *p, size_t n) {
#if PCOMP_THREADS
            // stopping_ is set by the destructor; the producer sees false and gives up, so a
            // thread part way through a folder returns without reading the rest.
            if (stopping_) return false;
#endif
            coder->feed(p, n);
            return true;
        };
        out.produced = j.produce(feed);
        // A folder ended leaves the coder as new, for the thread's next;
        // one left part way is dropped with its coder.
        if (out.produced)
            coder->finish_folder();
        else
            slot.coder.reset();
    } catch (...) {
        out.error = std::current_exception();
        slot.coder.reset();
    }
    // Clearing these drops the pointer into the job's output and releases the producer with
    // whatever it captured, once the folder is coded.
    slot.out = nullptr;
    j.produce = nullptr;
}

#if PCOMP_THREADS

// A new thread inherits its maker's signal mask. Masking every signal first, and restoring the old
// mask afterwards, also when the thread cannot be made, leaves the caller's mask as it was.
std::thread signal_free_thread(std::function<void()> f) {
#if defined(__unix__)
    // A thread starts with its maker's mask, and keeps it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t;
    try {
        t = std::thread(std::move(f));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
#else
    return std::thread(std::move(f));
#endif
}

folder_pool::folder_pool(const method &m, unsigned threads) : method_(m) {
    if (threads < 1) threads = 1;
    for (unsigned i = 0; i < threads; i++) threads_.push_back(signal_free_thread([this] { work(); }));
}

folder_pool::~folder_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
}

void folder_pool::submit(uint64_t size, producer produce) {
    std::shared_ptr<job> j = std::make_shared<job>();
    j->size = size;
    j->produce = std::move(produce);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A job sits in both deques. queue_ gives the workers their order and loses the job when
        // it starts; pending_ gives the take-back order. The shared_ptr keeps the job alive while
        // either deque, or a worker, holds it.
        queue_.push_back(j);
        pending_.push_back(j);
    }
    wake_.notify_one();
}

size_t folder_pool::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

coded_folder folder_pool::take_oldest(const std::function<void()> &tick) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_.empty()) return coded_folder();
    std::shared_ptr<job> j = pending_.front();
    if (tick) {
        // wait_for returns false when the tenth of a second runs out first. The lock is released
        // around tick so that workers can mark jobs done meanwhile.
        while (!finished_.wait_for(lock, std::chrono::milliseconds(100), [&] { return j->done; })) {
            lock.unlock();
            tick();
            lock.lock();
        }
    } else {
        finished_.wait(lock, [&] { return j->done; });
    }
    pending_.pop_front();
    return std::move(j->out);
}

void folder_pool::work() {
    coder_slot slot;
    for (;;) {
        std::shared_ptr<job> j;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping is checked before the queue, so queued jobs are left unstarted once the
            // pool stops.
            if (stopping_) return;
            j = queue_.front();
            queue_.pop_front();
        }
        code(*j, slot);
        {
            // done is set under the mutex so that the predicate in take_oldest sees it. notify_all
            // is needed because the waiter waits for one particular job.
            std::lock_guard<std::mutex> lock(mutex_);
            j->done = true;
        }
        finished_.notify_all();
    }
}

#else

folder_pool::folder_pool(const method &m, unsigned) : method_(m) {}
folder_pool::~folder_pool() {}

void folder_pool::submit(uint64_t size, producer produce) {
    std::shared_ptr<job> j = std::make_shared<job>();
    j->size = size;
    j->produce = std::move(produce);
    // Without threads the folder is coded here at once, so take_oldest never waits and never calls
    // tick.
    code(*j, slot_);
    j->done = true;
    pending_.push_back(j);
}

size_t folder_pool::pending() const { return pending_.size(); }

coded_folder folder_pool::take_oldest(const std::function<void()> &) {
    if (pending_.empty()) return coded_folder();
    std::shared_ptr<job> j = pending_.front();
    pending_.pop_front();
    return std::move(j->out);
}

#endif

} // namespace pcomp
