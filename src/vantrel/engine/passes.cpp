// The pass driver: blocks into tasks, tasks over threads, partials through the tree.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "engine.hpp"

namespace vantrel::engine {

namespace {

constexpr Index round_up(Index v, Index to) noexcept { return (v + to - 1) / to * to; }

constexpr Index thread_items = 16384;

// The streaming form of the tree: level l holds the sum of the children of its open
// node so far; a node's children are added one after another, the first copied.
struct Counter {
    double* levels;  // (depth + 1) partials of `size`
    int counts[64];
    int depth;
    Index size;

    void push(const double* x, int level) noexcept
    {
        for (;;) {
            double* s = levels + level * size;
            if (counts[level] == 0) {
                std::memcpy(s, x, sizeof(double) * static_cast<std::size_t>(size));
            }
            else {
                for (Index i = 0; i < size; ++i) {
                    s[i] = s[i] + x[i];
                }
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
    lay.size = at;
    return lay;
}

Index block_scratch_size(Index m, Index n) noexcept
{
    const Index P = m * n;
    return block_items * (P + m + 12 + P + 2 * P * m);
}

PassPlan plan_pass(const Job& job, int n_threads) noexcept
{
    PassPlan plan;
    const Index N = job.items.n_items;
    plan.n_blocks = (N + block_items - 1) / block_items;
    // A thread is worth its start only for a few hundred microseconds of work: at least
    // thread_items items each (the sums do not depend on it).
    n_threads = static_cast<int>(std::min<Index>(n_threads, std::max<Index>(1, N / thread_items)));
    const Index most_tasks = n_threads <= 1 ? 1 : 4 * static_cast<Index>(n_threads);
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
        Counter counter{levels, {}, plan.task_levels, size};
        const Index b0 = task * plan.blocks_per_task;
        const Index b1 = std::min(plan.n_blocks, b0 + plan.blocks_per_task);
        bool ok = true;
        for (Index b = b0; b < b1; ++b) {
            const Index first = b * block_items;
            ok &= sh.block(job, first, std::min(block_items, N - first), scratch, leaf);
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

}  // namespace

bool run_pass(const Job& job, const PassPlan& plan, BlockFn block, double* worker_memory, double* task_memory,
              double* result) noexcept
{
    Shared sh{&job, &plan, block, task_memory};
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(plan.workers - 1));
        for (int k = 1; k < plan.workers; ++k) {
            double* memory = worker_memory + static_cast<Index>(k) * plan.scratch_doubles;
            threads.emplace_back([&sh, memory] { work(sh, memory); });
        }
    }
    catch (...) {
        // Fewer threads: the tasks are claimed one by one, so those running take the rest.
    }
    work(sh, worker_memory);
    for (std::thread& t : threads) {
        t.join();
    }
    // The tasks are whole subtrees of the same tree: push them at their level.
    const Index size = job.layout.size;
    if (plan.n_tasks == 1) {
        std::memcpy(result, task_memory, sizeof(double) * static_cast<std::size_t>(size));
    }
    else {
        Counter counter{task_memory + plan.n_tasks * size, {}, plan.top_levels, size};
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
