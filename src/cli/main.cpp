// Process entry: collects the words after the program name and hands them to the
// dispatcher, whose byte is the exit status.

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include <csignal>
#include <string>
#include <vector>

#include "cli/dispatcher.hpp"
#include "cli/output.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/utf8.hpp"
#include "core/text/terminal_text.hpp"
#include "core/sys/sys.hpp"

namespace {

// Blocks from this size on get a mapping of their own (set in main).
constexpr std::size_t MMAP_THRESHOLD = 32u << 20;

// The heap grown once by a block just under the size malloc maps on its own, and that
// range advised for large pages before it is freed into the heap's top, where later
// blocks are carved from. A measurement of a large tree touches thousands of fresh heap
// pages, and a first touch of each costs a fault; large pages take one fault for 512 of
// them. Nothing is made resident by this: only pages touched later are, and an advice the
// kernel does not take changes nothing but speed.
void advise_large_heap_pages() {
    constexpr std::size_t SPAN = MMAP_THRESHOLD - (2u << 20);
    constexpr std::uintptr_t LARGE_PAGE = 2u << 20;
    void* block = std::malloc(SPAN);
    if (!block) return;
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t from = (at + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    const std::uintptr_t to = (at + SPAN) & ~(LARGE_PAGE - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    std::free(block);
    // The heap's top now begins below the first large page, where the kernel can only give
    // small pages. That stretch is held, never touched, so that later blocks (a state file
    // of thousands of recorded paths, its parsed form) are carved from the advised range.
    if (to > from && from - at > 2 * sizeof(std::size_t)) {
        static void* const held_below_large_pages = std::malloc(from - at - 2 * sizeof(std::size_t));
        (void)held_below_large_pages;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe must end the program with a status, not kill it silently: writes then
    // fail with EPIPE and the dispatcher ends with status 1.
    std::signal(SIGPIPE, SIG_IGN);
    vss::core::sys::occupy_closed_standard_descriptors();
    // Large blocks come from the one heap and freed memory stays there until exit, to be
    // reused: otherwise each growth of a large list or text is a fresh mapping, every page
    // of it faulted in anew, and a run over a tree of thousands of files pays that cost
    // thousands of times. The process is short-lived, so the memory kept is bounded by
    // what it needed at its peak.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(MMAP_THRESHOLD));
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The reader threads of a measurement allocate from this same heap rather than each
    // from an arena of its own, whose pages would be faulted in one small page at a time:
    // their allocations are few and short, and a tree's digests and kept bytes then land
    // in the large pages advised below (measured: less processor time for an install and
    // a status of 8192 files than with an arena per thread).
    mallopt(M_ARENA_MAX, 1);
    advise_large_heap_pages();

    vss::cli::Output output;
    std::vector<std::string> words;
    words.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) {
        std::string word(argv[i]);
        if (!vss::core::json::is_valid_utf8(word)) {
            output.err(std::string(vss::core::harness_descriptor().program_name) + ": argument " + std::to_string(i) +
                       " is not valid UTF-8: " + vss::core::text::escaped_for_terminal(word) + "\n");
            return 1;
        }
        words.push_back(std::move(word));
    }
    return vss::cli::run_command_line(words, output);
}
