/*
 * Gives the archive tests their tools and fixtures: it runs installed programs, makes compressed
 * streams in memory, opens artifact readers and damages bytes on purpose. Each ArtifactStage
 * writes its artifact under a fresh number, opens a directory beside it for the stage, and holds a
 * reader that already knows the file's digest. Trouble in the setup is thrown as
 * std::runtime_error; only a tool that is not found can also be reported as an empty result, by
 * the lookup itself.
 */
#include "support/archive_tools.hpp"

#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

#include <atomic>

#include "core/digest/sha256.hpp"
#include "core/sys/sys.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"

namespace vss::testing {

// The fallback directories serve only when PATH is unset; a PATH that is set but empty finds
// nothing.
std::optional<std::string> find_tool(std::string_view name) {
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // After the last entry nothing is left and the loop ends. For "/a::/b" the search covers
        // /a, skips the empty entry and goes on to /b.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string run_tool(std::string_view name, const std::vector<std::string>& args, const std::string& cwd) {
    auto tool = find_tool(name);
    if (!tool) throw std::runtime_error(std::string(name) + " is not installed");
    RunOptions options;
    options.program = *tool;
    options.cwd = cwd;
    RunResult r = run_program(args, options);
    // A failing tool ends the test with its error output in the message, so callers get output
    // only from a run with status 0.
    if (r.status != 0) throw std::runtime_error(std::string(name) + " failed: " + r.err);
    return r.out;
}

// The arguments follow the program text, so the script finds them from sys.argv[1] on.
void run_python(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> all = {"-c", program};
    all.insert(all.end(), args.begin(), args.end());
    run_tool("python3", all, cwd);
}

namespace {

// Deflates what `feed` supplies, in the framing that `window_bits` selects.
template <class Feed>
std::string deflate_with(int window_bits, int level, Feed feed) {
    // Zeroed, because zlib reads the allocator members here and takes null to mean its own.
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    char buffer[65536];
    const auto drain = [&](std::string_view in, int flush) {
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        s.avail_in = static_cast<uInt>(in.size());
        int rc = Z_OK;
        // A full buffer means that more output may be waiting, so deflate is called again. When
        // finishing, a partly filled buffer is not enough: only Z_STREAM_END says that the stream
        // is complete.
        do {
            s.next_out = reinterpret_cast<Bytef*>(buffer);
            s.avail_out = sizeof buffer;
            rc = deflate(&s, flush);
            out.append(buffer, sizeof buffer - s.avail_out);
        } while (s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    };
    feed([&](std::string_view in) { drain(in, Z_NO_FLUSH); });
    // Runs once after all input, even if there was none, so that an empty input also gives a
    // complete stream.
    drain({}, Z_FINISH);
    deflateEnd(&s);
    return out;
}

}  // namespace

// Negative window bits give bare deflate data, with no header or checksum around it.
std::string raw_deflate(std::string_view bytes) {
    return deflate_with(-MAX_WBITS, Z_BEST_SPEED, [&](auto put) { put(bytes); });
}

// Feeds one block of 1 MiB again and again, so the count may be far larger than memory. 2500000
// zeros go in as 1048576, 1048576 and 402848.
std::string raw_deflate_zeros(std::uint64_t count) {
    const std::string zeros(1 << 20, '\0');
    // The best ratio: the point of these streams is how far they inflate.
    return deflate_with(-MAX_WBITS, Z_BEST_COMPRESSION, [&](auto put) {
        for (std::uint64_t left = count; left > 0;) {
            std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
            put(std::string_view(zeros.data(), n));
            left -= n;
        }
    });
}

std::string gzip_member(std::string_view bytes) {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer.
    return deflate_with(MAX_WBITS + 16, Z_BEST_SPEED, [&](auto put) { put(bytes); });
}

core::archive::VerifiedArtifactReader verified_reader_of(const std::string& path) {
    auto fd = core::sys::open(path, O_RDONLY);
    if (!fd) throw std::runtime_error("cannot open " + path);
    auto reader = core::archive::VerifiedArtifactReader::hashing_blocks(std::move(*fd));
    // The digest comes from a second reading of the file by path, so the file must not change
    // while this function runs.
    if (!reader) throw std::runtime_error(reader.error().message);
    // As verification does: the reader carries the digest its bytes were proved to have.
    reader->set_expected_sha256(core::sha256_digest_text(read_file(path)));
    reader->set_clock(&standing_clock);
    return std::move(*reader);
}

// Time stands still for a reader with this clock, so no test depends on how fast the machine is.
std::int64_t standing_clock() { return 0; }

namespace {

std::string numbered(const TempDir& dir, std::string_view stem, int n) {
    return dir.join(std::string(stem) + std::to_string(n));
}

core::sys::UniqueFd open_directory(const std::string& path) {
    make_dirs(path);
    auto fd = core::sys::open(path, O_RDONLY | O_DIRECTORY);
    if (!fd) throw std::runtime_error("cannot open " + path);
    return std::move(*fd);
}

core::archive::VerifiedArtifactReader reader_of_new_file(const std::string& path, const std::string& bytes) {
    write_file(path, bytes);
    return verified_reader_of(path);
}

// One counter serves the whole process and is atomic, so stages made on different threads in the
// same directory still get different names.
int next_number() {
    static std::atomic<int> count{0};
    return count++;
}

}  // namespace

// Each initializer uses an earlier one, and members are initialized in the order of their
// declaration, so that order must stay path, stage path, stage, reader. The first stage of a
// process gets artifact0 and artifact0.stage.
ArtifactStage::ArtifactStage(const TempDir& dir, const std::string& artifact)
    : artifact_path(numbered(dir, "artifact", next_number())),
      stage_path(artifact_path + ".stage"),
      stage(open_directory(stage_path)),
      reader(reader_of_new_file(artifact_path, artifact)) {}

// Overwrites in place without truncating or creating the file. Choose an offset whose byte is not
// already an exclamation mark, or nothing changes.
void change_byte(const std::string& path, std::uint64_t offset) {
    auto fd = core::sys::open(path, O_WRONLY);
    if (!fd || !core::sys::pwrite_all(fd->get(), "!", static_cast<off_t>(offset), path)) {
        throw std::runtime_error("cannot change " + path);
    }
}

void patch_bytes(std::string& bytes, std::size_t offset, std::string_view with) {
    // Without this check, replace would lengthen the string when the patch runs over its end.
    if (offset + with.size() > bytes.size()) throw std::runtime_error("patch outside the fixture");
    bytes.replace(offset, with.size(), with);
}

void patch_le16(std::string& bytes, std::size_t offset, std::uint16_t value) {
    // Low byte first: 0x1234 is stored as 34 12.
    const char le[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    patch_bytes(bytes, offset, std::string_view(le, 2));
}

void patch_le32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    // The low half goes first, so 0x12345678 becomes 78 56 34 12.
    patch_le16(bytes, offset, static_cast<std::uint16_t>(value & 0xFFFF));
    patch_le16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace vss::testing
