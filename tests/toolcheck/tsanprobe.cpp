// Two threads write one variable without synchronisation, from a function whose name a
// ThreadSanitizer suppression file can match. symbolizer-check.sh runs it to learn whether
// reports name functions: without llvm-symbolizer they show addresses only, and suppressions,
// which match names, match nothing.
#include <thread>

namespace tsanprobe {

int shared = 0;

__attribute__((noinline)) void racyWrite(int value) {
    shared = value;
}

} // namespace tsanprobe

int main() {
    std::thread other([] { tsanprobe::racyWrite(1); });
    tsanprobe::racyWrite(2);
    other.join();
    return 0;
}
