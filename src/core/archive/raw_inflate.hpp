#pragma once
// A raw DEFLATE decompressor (zlib's inflate with negative window bits: no zlib or gzip
// framing; our own readers parse the framing). Owns its zlib state.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace vss::core::archive {

class RawInflater {
public:
    RawInflater();
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        bool ended = false;  // the final block was inflated
    };

    // Inflates as much of the input into the output as it can. The error is zlib's
    // return code; Z_BUF_ERROR means no progress was possible.
    std::expected<Step, int> step(const char* input, std::size_t input_size, char* output, std::size_t output_size);
    // The bytes the last step wrote to its output, also when it failed: what was inflated
    // before the fault is sound.
    std::size_t produced() const { return produced_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    int init_error_ = 0;
    std::size_t produced_ = 0;
};

// The name of a decompressor error: ErrNo, Stream, Data, Mem, Buf, Version or Param.
std::string_view inflate_error_name(int code);

}  // namespace vss::core::archive
