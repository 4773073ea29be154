// Two threads write one variable without synchronisation, from a function whose name a
// ThreadSanitizer suppression file can match. symbolizer-check.sh runs it to learn whether
// reports name functions: without llvm-symbolizer they show addresses only, and suppressions,
// which match names, match nothing.
//
// The writes must race in every run. ThreadSanitizer's shadow memory can miss two accesses
// made at the very same moment, so they are taken in turn, the other thread's first, with
// relaxed atomics in between, which order them in time but not for ThreadSanitizer.
#include <atomic>
#include <thread>

namespace tsanprobe {

int shared = 0;

__attribute__((noinline)) void racyWrite(int value) {
    shared = value;
}

} // namespace tsanprobe

int main() {
    std::atomic<int> step{0};
    std::thread other([&step] {
        tsanprobe::racyWrite(1);
        step.store(1, std::memory_order_relaxed);
        // Alive until the second write is made, so that its history is still there.
        while (step.load(std::memory_order_relaxed) != 2)
            std::this_thread::yield();
    });
    while (step.load(std::memory_order_relaxed) != 1)
        std::this_thread::yield();
    tsanprobe::racyWrite(2);
    step.store(2, std::memory_order_relaxed);
    other.join();
    return 0;
}
