/*
 * Feeds caller-supplied buffers through zlib's inflate and reports how many bytes went in and came
 * out. The zlib state persists between steps, so each step resumes where the last one stopped. A
 * set-up that fails in the constructor is remembered and returned by every step.
 */
#include "core/archive/raw_inflate.hpp"

#include <zlib.h>

#include <climits>

namespace vss::core::archive {

// Defined here so that the header needs no zlib types.
struct RawInflater::State {
    z_stream stream{};
    bool initialised = false;
};

RawInflater::RawInflater() : state_(std::make_unique<State>()) {
    int rc = inflateInit2(&state_->stream, -MAX_WBITS);
    if (rc == Z_OK) {
        state_->initialised = true;
    } else {
        init_error_ = rc;
    }
}

RawInflater::~RawInflater() {
    // inflateEnd is due only for a stream whose set-up succeeded.
    if (state_->initialised) inflateEnd(&state_->stream);
}

std::expected<RawInflater::Step, int> RawInflater::step(const char* input, std::size_t input_size, char* output,
                                                        std::size_t output_size) {
    // Cleared first, so that a step refused for a failed set-up reports no bytes.
    produced_ = 0;
    if (!state_->initialised) return std::unexpected(init_error_);
    z_stream& s = state_->stream;
    // zlib counts in unsigned int; callers' buffers are far smaller.
    const auto in = static_cast<uInt>(input_size > UINT_MAX ? UINT_MAX : input_size);
    const auto out = static_cast<uInt>(output_size > UINT_MAX ? UINT_MAX : output_size);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    s.avail_in = in;
    s.next_out = reinterpret_cast<Bytef*>(output);
    s.avail_out = out;
    int rc = inflate(&s, Z_NO_FLUSH);
    // zlib leaves the unused amounts behind: 100 bytes offered and 30 left means 70 consumed.
    Step step{in - s.avail_in, out - s.avail_out, rc == Z_STREAM_END};
    produced_ = step.produced;
    // The buffers belong to the caller, so no pointer to them is kept between steps.
    s.next_in = nullptr;
    s.next_out = nullptr;
    if (rc == Z_OK || rc == Z_STREAM_END) return step;
    // A raw stream names no dictionary; asking for one is malformed data.
    if (rc == Z_NEED_DICT) return std::unexpected(Z_DATA_ERROR);
    return std::unexpected(rc);
}

std::string_view inflate_error_name(int code) {
    switch (code) {
        case Z_ERRNO: return "ErrNo";
        case Z_STREAM_ERROR: return "Stream";
        case Z_DATA_ERROR: return "Data";
        case Z_MEM_ERROR: return "Mem";
        case Z_BUF_ERROR: return "Buf";
        case Z_VERSION_ERROR: return "Version";
        default: return "Param";
    }
}

}  // namespace vss::core::archive
