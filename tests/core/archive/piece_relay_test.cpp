#include "core/archive/piece_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fault.hpp"

namespace vss::core::archive::piece_relay_test {
namespace {

constexpr std::size_t AHEAD = 4;

// The making side sends `sent` pieces (0, 1, ...), then throws `thrown` or ends by itself.
// The using side receives every piece sent, in order, and then, for as long as it asks, the
// failure's text: never a wait that outlasts the making side, never the process's end,
// whether it asks before or after the making side has ended, and whether that side was
// waiting for room (more sent than fit ahead).
TEST(PieceRelay, AMakerThatThrowsFailsTheReceiveAfterItsLastPiece) {
    struct Case {
        std::string name;
        int sent;
        std::optional<std::string> thrown;  // as a runtime_error; "" for std::bad_alloc
        std::string text;
        bool user_first;  // the using side waits before the making side ends
    };
    const Case cases[] = {
        {"out of memory before any piece", 0, "", "out of memory", false},
        {"out of memory while the user waits", 0, "", "out of memory", true},
        {"a library's exception after a piece", 1, "zlib gave up", "zlib gave up", true},
        {"out of memory after more pieces than fit ahead", 3 * static_cast<int>(AHEAD), "", "out of memory", false},
        {"an end by itself before the piece asked for", 2, std::nullopt, std::string(PieceRelay<int>::ENDED_EARLY),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceRelay<int> relay(AHEAD);
        ASSERT_TRUE(relay.start([&] {
            // Long enough for the using side to be waiting, usually; either order must hold.
            if (c.user_first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < c.sent; ++i) {
                if (!relay.send(i)) return;
            }
            if (!c.thrown) return;
            if (c.thrown->empty()) throw std::bad_alloc();
            throw std::runtime_error(*c.thrown);
        }));
        for (int i = 0; i < c.sent; ++i) {
            auto piece = relay.receive();
            ASSERT_TRUE(piece) << piece.error();
            EXPECT_EQ(*piece, i);
            relay.recycle(*piece);
        }
        for (int again = 0; again < 2; ++again) {
            auto piece = relay.receive();
            ASSERT_FALSE(piece);
            EXPECT_EQ(piece.error(), c.text);
        }
    }
}

// A relay given up while its making side sends, or waits for room, or after that side
// threw, stops and joins it.
TEST(PieceRelay, ARelayGivenUpEndsItsMakingSide) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "after a throw" : "while waiting for room");
        int refused_at = -1;
        {
            PieceRelay<std::vector<char>> relay(AHEAD);
            ASSERT_TRUE(relay.start([&] {
                if (throws) throw std::bad_alloc();
                for (int i = 0;; ++i) {
                    if (!relay.send(std::vector<char>(16, 'x'))) {
                        refused_at = i;
                        return;
                    }
                }
            }));
            if (!throws) {
                EXPECT_TRUE(relay.receive());
            }
        }
        // Ended by the relay's stop, after the piece received at least.
        if (!throws) {
            EXPECT_GE(refused_at, 1);
        }
    }
}

// While a test's fault hook wants one thread's calls, no making thread starts; a hook for
// several threads leaves it to start.
TEST(PieceRelay, NoThreadStartsWhileAFaultHookWantsOneThread) {
    {
        testing::ScopedFaultHook one([](std::string_view, std::string_view) { return 0; });
        PieceRelay<int> relay(AHEAD);
        EXPECT_FALSE(relay.start([] {}));
    }
    testing::ScopedFaultHook several([](std::string_view, std::string_view) { return 0; },
                                     sys::FaultHookThreads::several);
    PieceRelay<int> relay(AHEAD);
    EXPECT_TRUE(relay.start([] {}));
}

}  // namespace
}  // namespace vss::core::archive::piece_relay_test
