// The pass driver: blocks into tasks, tasks over threads, partials through the tree.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engine.hpp"

namespace vantrel::engine {

namespace {

constexpr Index round_up(Index v, Index to) noexcept { return (v + to - 1) / to * to; }

constexpr Index thread_items = 8192;    // items of thread_entries entries a thread, at least
constexpr Index thread_entries = 11;

constexpr Index task_share = 8;

constexpr int pool_limit = 256;  // the persistent pool's helpers, at most

// The streaming form of the tree: level l holds the sum of the children of its open
// node so far; a node's children are added one after another, the first copied.
struct Counter {
    double* levels;  // (depth + 1) partials of `size`
    int counts[64];
    int depth;
    Index size;
    Index max_from = 0, max_to = 0;  // entries merged by their largest, not added

    static void merge(double* s, const double* x, Index from, Index to, Index size) noexcept
    {
        for (Index i = 0; i < from; ++i) {
            s[i] = s[i] + x[i];
        }
        for (Index i = from; i < to; ++i) {
            s[i] = x[i] > s[i] ? x[i] : s[i];
        }
        for (Index i = to; i < size; ++i) {
            s[i] = s[i] + x[i];
        }
    }

    void push(const double* x, int level) noexcept
    {
        for (;;) {
            double* s = levels + level * size;
            if (counts[level] == 0) {
                std::memcpy(s, x, sizeof(double) * static_cast<std::size_t>(size));
            }
            else {
                merge(s, x, max_from, max_to, size);
            }
            if (++counts[level] < tree_fanout || level == depth) {
                return;
            }
            counts[level] = 0;
            x = s;
            ++level;
        }
    }

    // Closes every open node from the bottom up; the root goes to `out`.
    void finish(double* out) noexcept
    {
        int top = 0;
        for (int l = 0; l <= depth; ++l) {
            if (counts[l] > 0) {
                top = l;
            }
        }
        for (int l = 0; l < top; ++l) {
            if (counts[l] > 0) {
                counts[l] = 0;
                push(levels + l * size, l + 1);
            }
        }
        std::memcpy(out, levels + top * size, sizeof(double) * static_cast<std::size_t>(size));
    }
};

}  // namespace

Layout layout_for(Index m, Index n, const Want& want) noexcept
{
    Layout lay;
    lay.P = m * n;
    lay.ld = round_up(lay.P, lanes);
    Index at = lanes;  // the objective, padded
    if (want.gradient) {
        lay.gradient = at;
        at += lay.ld;
    }
    if (want.magnitude) {
        lay.magnitude = at;
        at += lay.ld;
    }
    if (want.hessian) {
        lay.hessian = at;
        at += lay.P * lay.ld;
    }
    if (want.meat) {
        lay.meat = at;
        at += lay.P * lay.ld;
    }
    if (want.normal) {
        lay.normal = at;
        at += lay.P * lay.ld;
    }
    if (want.psi) {
        lay.psi = at;
        at += 2 * lanes;
    }
    if (want.facts) {
        lay.facts = at;
        at += 3 + 2 * lay.P;
        lay.maxima = at;
        lay.n_maxima = 2 + lay.P + 2 * m;
        at += lay.n_maxima;
    }
    lay.size = at;
    return lay;
}

Index block_scratch_size(Index m, Index n) noexcept
{
    const Index P = m * n;
    return block_items * (P + m + 12 + P + 2 * P * m + m);
}

PassPlan plan_pass(const Job& job, int n_threads) noexcept
{
    PassPlan plan;
    const Index N = job.items.n_items;
    plan.n_blocks = (N + block_items - 1) / block_items;
    // Waking a pooled thread costs some tens of microseconds: each takes at least
    // thread_items items, a few hundred microseconds of work (the sums do not depend on it).
    // An item's work grows with its entries: items of few (the targets alone) take more a
    // thread, so that a short pass is not all waking and joining.
    const Index entries = job.items.m * job.items.n;
    const Index per_thread = thread_items * (thread_entries + 4) / (std::min(entries, thread_entries) + 4);
    n_threads = static_cast<int>(std::min<Index>(n_threads, std::max<Index>(1, N / per_thread)));
    // Tasks are whole subtrees of 4^k blocks, claimed one by one: at least task_share of
    // them a thread, so that the last claims even the threads out (4 a thread left 1e6
    // items on 15 threads in 31 tasks of 256 blocks, three threads doing three).
    const Index most_tasks = n_threads <= 1 ? 1 : task_share * tree_fanout * static_cast<Index>(n_threads);
    while ((plan.n_blocks + plan.blocks_per_task - 1) / plan.blocks_per_task > most_tasks) {
        plan.blocks_per_task *= tree_fanout;
        ++plan.task_levels;
    }
    plan.n_tasks = std::max<Index>(1, (plan.n_blocks + plan.blocks_per_task - 1) / plan.blocks_per_task);
    plan.workers = static_cast<int>(std::min<Index>(std::max(1, n_threads), plan.n_tasks));
    const Index size = job.layout.size;
    plan.scratch_doubles = block_scratch_size(job.items.m, job.items.n) + size * (plan.task_levels + 2);
    for (Index t = plan.n_tasks; t > 1; t = (t + tree_fanout - 1) / tree_fanout) {
        ++plan.top_levels;
    }
    // The task results, then the stack that joins them.
    plan.task_doubles = size * (plan.n_tasks + plan.top_levels + 1);
    return plan;
}

namespace {

struct Shared {
    const Job* job;
    const PassPlan* plan;
    BlockFn block;
    double* task_memory;
    std::atomic<Index> next{0};
    std::atomic<bool> zero{false};
};

void work(Shared& sh, double* memory) noexcept
{
    const Job& job = *sh.job;
    const PassPlan& plan = *sh.plan;
    const Index size = job.layout.size;
    const Index N = job.items.n_items;
    double* scratch = memory;
    double* leaf = scratch + block_scratch_size(job.items.m, job.items.n);
    double* levels = leaf + size;
    for (Index task = sh.next.fetch_add(1); task < plan.n_tasks; task = sh.next.fetch_add(1)) {
        Counter counter{levels, {}, plan.task_levels, size, job.layout.maxima,
                        job.layout.maxima + job.layout.n_maxima};
        const Index b0 = task * plan.blocks_per_task;
        const Index b1 = std::min(plan.n_blocks, b0 + plan.blocks_per_task);
        bool ok = true;
        for (Index b = b0; b < b1; ++b) {
            const Index first = b * block_items;
            ok &= sh.block(job, first, std::min(block_items, N - first), scratch, leaf);
            if (job.companion != nullptr) {
                ok &= sh.block(*job.companion, first, std::min(block_items, N - first), scratch,
                               leaf + job.companion_at);
            }
            counter.push(leaf, 0);
        }
        double* out = sh.task_memory + task * size;
        if (b1 > b0) {
            counter.finish(out);
        }
        else {
            std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(size));
        }
        if (!ok) {
            sh.zero.store(true, std::memory_order_relaxed);
        }
    }
}

// The persistent workers: started when a pass first wants them, kept for the next ones,
// joined when the interpreter exits.  One pass uses them at a time; a pass that finds
// them busy (another Python thread's) starts threads of its own.
class Pool {
public:
    // Runs `sh` on `helpers` workers besides the calling thread; false when the pool is busy.
    [[nodiscard]] bool run(Shared& sh, int helpers, double* memory, Index stride) noexcept
    {
        std::unique_lock<std::mutex> own(busy_, std::try_to_lock);
        if (!own.owns_lock()) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_);
        // Threads kept for good: a pass that asks for more than pool_limit shares them.
        while (static_cast<int>(threads_.size()) < std::min(helpers, pool_limit) && !stop_) {
            try {
                threads_.emplace_back(&Pool::loop, this, static_cast<int>(threads_.size()), generation_);
            }
            catch (...) {
                break;  // fewer helpers: the tasks are claimed one by one
            }
        }
        helpers = std::min(helpers, static_cast<int>(threads_.size()));
        job_ = &sh;
        memory_ = memory;
        stride_ = stride;
        wanted_ = helpers;
        running_ = helpers;
        ++generation_;
        lock.unlock();
        if (helpers > 0) {
            wake_.notify_all();
        }
        work(sh, memory);
        lock.lock();
        done_.wait(lock, [this] { return running_ == 0; });
        job_ = nullptr;
        return true;
    }

    // Waits for the pass under way, if any, then stops and joins every worker.
    void shut() noexcept
    {
        const std::lock_guard<std::mutex> own(busy_);
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

private:
    void loop(int index, std::uint64_t seen) noexcept
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) {
                return;
            }
            seen = generation_;
            if (index >= wanted_) {
                continue;
            }
            Shared* sh = job_;
            double* memory = memory_ + static_cast<Index>(index + 1) * stride_;
            lock.unlock();
            work(*sh, memory);
            lock.lock();
            if (--running_ == 0) {
                done_.notify_one();
            }
        }
    }

    std::mutex busy_;  // held for a whole pass
    std::mutex m_;     // guards what follows
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    std::uint64_t generation_ = 0;
    Shared* job_ = nullptr;
    double* memory_ = nullptr;
    Index stride_ = 0;
    int wanted_ = 0, running_ = 0;
    bool stop_ = false;
};

// The process's pool, made on first use.  A child after fork has none of the parent's
// threads and may hold copies of locked mutexes: it forgets the old pool (left unfreed,
// since its threads cannot be joined there) and makes its own.
std::atomic<Pool*> the_pool{nullptr};

void forget_pool_in_child() noexcept { the_pool.store(nullptr); }

[[nodiscard]] Pool* pool() noexcept
{
    Pool* p = the_pool.load();
    if (p != nullptr) {
        return p;
    }
    Pool* fresh = new (std::nothrow) Pool;
    if (fresh == nullptr) {
        return nullptr;
    }
    if (!the_pool.compare_exchange_strong(p, fresh)) {
        delete fresh;
        return p;
    }
    return fresh;
}

// Threads of this pass alone, started and joined here.
void run_fresh(Shared& sh, int helpers, double* memory, Index stride) noexcept
{
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(helpers));
        for (int k = 1; k <= helpers; ++k) {
            double* mine = memory + static_cast<Index>(k) * stride;
            threads.emplace_back([&sh, mine] { work(sh, mine); });
        }
    }
    catch (...) {
        // Fewer threads: the tasks are claimed one by one, so those running take the rest.
    }
    work(sh, memory);
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace

bool start_pool() noexcept
{
    static const bool registered = pthread_atfork(nullptr, nullptr, &forget_pool_in_child) == 0;
    return registered;
}

void stop_pool() noexcept
{
    Pool* p = the_pool.exchange(nullptr);
    if (p != nullptr) {
        p->shut();
        delete p;
    }
}

bool run_pass(const Job& job, const PassPlan& plan, BlockFn block, double* worker_memory, double* task_memory,
              double* result) noexcept
{
    Shared sh{&job, &plan, block, task_memory};
    const int helpers = plan.workers - 1;
    if (helpers == 0) {
        work(sh, worker_memory);
    }
    else {
        Pool* p = pool();
        if (p == nullptr || !p->run(sh, helpers, worker_memory, plan.scratch_doubles)) {
            run_fresh(sh, helpers, worker_memory, plan.scratch_doubles);
        }
    }
    // The tasks are whole subtrees of the same tree: push them at their level.
    const Index size = job.layout.size;
    if (plan.n_tasks == 1) {
        std::memcpy(result, task_memory, sizeof(double) * static_cast<std::size_t>(size));
    }
    else {
        Counter counter{task_memory + plan.n_tasks * size, {}, plan.top_levels, size, job.layout.maxima,
                        job.layout.maxima + job.layout.n_maxima};
        for (Index t = 0; t < plan.n_tasks; ++t) {
            counter.push(task_memory + t * size, 0);
        }
        counter.finish(result);
    }
    return !sh.zero.load();
}

int available_cores() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

namespace {
BlockFn pick() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &avx2::process_block : &baseline::process_block;
}
const BlockFn chosen = pick();
}  // namespace

BlockFn block_function() noexcept { return chosen; }

const char* block_target() noexcept { return chosen == &avx2::process_block ? "avx2" : "baseline"; }

}  // namespace vantrel::engine
