/*
 * Unpacks a zip archive by working from its end: the closing record locates the central directory,
 * the directory is parsed whole into records, and the records are then carried out one by one in
 * that order. Each file's bytes pass through a sink while their CRC-32 and count are taken, so one
 * reading path serves both direct writes and read-ahead. With read-ahead, a second thread fills
 * pieces that the calling thread empties into files, matched up by order alone. The reader's
 * position is shared state, and once that thread runs it belongs to the thread until the relay is
 * gone.
 */
#include "core/archive/zip_extraction.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/archive/piece_relay.hpp"
#include "core/archive/raw_inflate.hpp"
#include "core/json/utf8.hpp"

namespace vss::core::archive {

namespace {

constexpr ProviderErrorKind INTEGRITY = ProviderErrorKind::integrity_mismatch;
constexpr ProviderErrorKind STATE = ProviderErrorKind::state_unavailable;

constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t EOCD_SIZE = 22;
// The record ends with a comment whose length is a 16-bit field, so it can start at most 22 +
// 65535 = 65557 bytes before the end of the archive.
constexpr std::size_t LONGEST_TAIL = EOCD_SIZE + 65535;
// Checked before the directory's buffer is allocated, since its size is a number the archive
// itself supplies.
constexpr std::uint32_t LARGEST_DIRECTORY = 16 * 1024 * 1024;
constexpr std::size_t INPUT_CHUNK = 65536;
constexpr std::size_t OUTPUT_CHUNK = 262144;

// Little-endian, so the bytes 34 12 give 0x1234. Each byte goes through unsigned char because a
// signed char of 0xFF would widen to -1 and set every higher bit. The caller must have made sure
// that two bytes are there.
std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

std::uint32_t le32(const char* p) {
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

// One central directory entry. The path is kept without its trailing slash, so `directory` is what
// still tells the two kinds apart. `compressed` bounds how much is read, while `uncompressed` and
// `crc` are what the delivered bytes are held to.
struct ZipRecord {
    std::string path;
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    std::uint32_t local_offset = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    bool directory = false;
};

struct EndRecord {
    std::uint16_t total = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
};

// Reads the longest tail that can hold the record and searches it backwards, so the signature
// nearest the end wins. For a 1000-byte archive the search starts at 978, the last place where 22
// bytes fit, and goes down to 0.
Result<EndRecord> read_end_record(VerifiedArtifactReader& reader) {
    const std::uint64_t length = reader.length();
    if (length == 0) return fail(INTEGRITY, "not a zip archive: no end-of-central-directory record");
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, LONGEST_TAIL));
    std::string tail(tail_size, '\0');
    reader.set_position(length - tail_size);
    auto read = read_artifact_exact(reader, tail.data(), tail.size());
    if (!read) return step_failure(INTEGRITY, "zip tail could not be read", read.error());

    std::optional<std::size_t> found;
    // The index is unsigned, so the loop has no condition and leaves at zero before the decrement
    // could wrap. An archive shorter than 22 bytes gets the single try at 0, where the `at + 4`
    // test keeps the signature read inside the tail.
    for (std::size_t at = tail_size >= EOCD_SIZE ? tail_size - EOCD_SIZE : 0;; --at) {
        if (at + 4 <= tail_size && le32(tail.data() + at) == EOCD_SIGNATURE) {
            found = at;
            break;
        }
        if (at == 0) break;
    }
    if (!found) return fail(INTEGRITY, "not a zip archive: no end-of-central-directory record");
    // The last field used sits at 16 and is 4 bytes long, hence 20. Only an archive shorter than
    // 22 bytes can fail here, as the search otherwise starts with 22 bytes to spare.
    if (tail_size - *found < 20) return fail(INTEGRITY, "zip record ends inside a field");
    const char* eocd = tail.data() + *found;
    EndRecord end{le16(eocd + 10), le32(eocd + 12), le32(eocd + 16)};
    // In Zip64 archives a field filled with ones says that the real value is stored elsewhere, so
    // it must not be used as an offset or a count.
    if (end.directory_offset == 0xFFFFFFFF || end.total == 0xFFFF) {
        return fail(INTEGRITY, "zip uses the Zip64 format, which this reader does not accept");
    }
    if (le16(eocd + 4) != 0 || le16(eocd + 6) != 0) return fail(INTEGRITY, "zip spans multiple disks");
    if (end.directory_size > LARGEST_DIRECTORY) return fail(INTEGRITY, "zip central directory is implausibly large");
    return end;
}

// Walks as many headers as the end record counts, reading a field only once `left` shows that its
// bytes are in the buffer. One bad entry refuses the whole archive.
Result<std::vector<ZipRecord>> read_central_directory(VerifiedArtifactReader& reader, const EndRecord& end) {
    std::string directory(end.directory_size, '\0');
    reader.set_position(end.directory_offset);
    auto read = read_artifact_exact(reader, directory.data(), directory.size());
    if (!read) return step_failure(INTEGRITY, "zip central directory could not be read", read.error());

    std::vector<ZipRecord> records;
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < end.total; ++i) {
        // The previous header's extra field and comment were skipped by their stated lengths
        // without a check that they fit, so the offset may lie past the end. It is tested before
        // the subtraction, which would wrap, and before a pointer is formed from it.
        if (offset > directory.size()) return fail(INTEGRITY, "zip central directory ends early");
        const std::uint64_t left = directory.size() - offset;
        const char* h = directory.data() + offset;
        if (left <= 4 || le32(h) != CENTRAL_SIGNATURE) return fail(INTEGRITY, "zip central directory header is malformed");
        if (left < 10) return fail(INTEGRITY, "zip record ends inside a field");
        const std::uint16_t flags = le16(h + 8);
        if (flags & 0x0001) return fail(INTEGRITY, "zip entry is encrypted");
        if (flags & 0x0008) {
            return fail(INTEGRITY, "zip entry carries a data descriptor, whose sizes this reader will not trust");
        }
        // 34 bytes reach through the three lengths at 28, 30 and 32. The next check, 46 plus the
        // name, then covers the remaining fixed fields up to the local offset at 42.
        if (left < 34) return fail(INTEGRITY, "zip record ends inside a field");
        const std::uint16_t name_length = le16(h + 28);
        if (46 + static_cast<std::uint64_t>(name_length) > left) return fail(INTEGRITY, "zip entry name is truncated");
        std::string name(h + 46, name_length);
        if (!json::is_valid_utf8(name)) return fail(INTEGRITY, "zip entry name is not valid UTF-8");
        ZipRecord record;
        record.method = le16(h + 10);
        record.crc = le32(h + 16);
        record.compressed = le32(h + 20);
        record.uncompressed = le32(h + 24);
        record.local_offset = le32(h + 42);
        if (record.compressed == 0xFFFFFFFF || record.uncompressed == 0xFFFFFFFF || record.local_offset == 0xFFFFFFFF) {
            return fail(INTEGRITY, "zip entry uses a Zip64 extended field, which this reader does not accept");
        }
        // A trailing slash is how a zip marks a directory. All of them are stripped before the
        // path is validated: "lib//" becomes the directory "lib", and "/" becomes empty and is
        // refused.
        record.directory = name.ends_with('/');
        while (name.ends_with('/')) name.pop_back();
        if (name.empty()) return fail(INTEGRITY, "archive entry has an empty path");
        VSS_TRY(record.path, validate_archive_entry_path(name));
        records.push_back(std::move(record));
        // The next header follows the fixed 46 bytes, the name, the extra field and the comment. A
        // 9-byte name with a 4-byte extra field and no comment moves the offset by 59.
        offset += 46 + static_cast<std::uint64_t>(name_length) + le16(h + 30) + le16(h + 32);
    }
    return records;
}

std::unexpected<ProviderError> entry_read_failure(const IoFailure& cause) {
    return step_failure(INTEGRITY, "zip entry could not be read", cause);
}

// A failed write is the destination's trouble and not the archive's, so it is reported as STATE
// where reading failures are INTEGRITY.
Result<void> write_chunk(ExtractedFile& file, std::string_view bytes) {
    auto written = file.write(bytes);
    if (!written) return step_failure(STATE, "zip entry could not be written", written.error());
    return {};
}

// Where an entry's bytes go as they are read: written to its file, or handed to the
// extracting thread, which writes them.
using ChunkSink = std::function<Result<void>(std::string_view)>;

// What was measured on the delivered bytes, for read_entry to compare with what the record states.
struct Copied {
    std::uint32_t crc = 0;
    std::uint64_t count = 0;
};

// Passes the bytes through unchanged, at most `compressed` of them: 100000 bytes take a request
// for 65536 and then one for 34464 if each is met in full. An early end of input is no error here;
// the smaller count and its CRC go back to read_entry to be judged.
Result<Copied> copy_stored(VerifiedArtifactReader& reader, const ZipRecord& record, const ChunkSink& sink) {
    // Given Z_NULL, crc32 returns its starting value; each later call continues from the sum so
    // far.
    Copied copied{static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0)), 0};
    std::vector<char> buffer(INPUT_CHUNK);
    std::uint64_t remaining = record.compressed;
    while (remaining > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_CHUNK, remaining));
        auto n = read_verified_artifact(reader, buffer.data(), want);
        if (!n) return entry_read_failure(n.error());
        if (*n == 0) break;
        copied.crc = static_cast<std::uint32_t>(crc32(copied.crc, reinterpret_cast<const Bytef*>(buffer.data()),
                                                      static_cast<uInt>(*n)));
        VSS_TRY_VOID(sink(std::string_view(buffer.data(), *n)));
        copied.count += *n;
        remaining -= *n;
    }
    return copied;
}

std::string size_message(const ZipRecord& record, std::uint64_t count) {
    return record.path + " is " + std::to_string(count) + " bytes and the archive states " +
           std::to_string(record.uncompressed);
}

// Inflates until the stream says it has ended, refilling the input only when the last chunk is
// used up. Once input has run out the inflater is still stepped with none, so that output it holds
// back can come out before the entry is called truncated.
Result<Copied> copy_deflated(VerifiedArtifactReader& reader, const ZipRecord& record, const ChunkSink& sink) {
    Copied copied{static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0)), 0};
    std::vector<char> input(INPUT_CHUNK);
    std::vector<char> output(OUTPUT_CHUNK);
    RawInflater inflater;
    std::uint64_t remaining = record.compressed;
    std::size_t input_at = 0;
    std::size_t input_left = 0;
    bool input_ended = false;
    const auto truncated = [] { return fail(INTEGRITY, "zip entry ended before its DEFLATE stream did"); };
    while (true) {
        if (input_left == 0 && !input_ended) {
            if (remaining == 0) {
                input_ended = true;
            } else {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_CHUNK, remaining));
                auto n = read_verified_artifact(reader, input.data(), want);
                if (!n) return entry_read_failure(n.error());
                // A read of zero bytes ends the input even though `remaining` is not zero; without
                // the flag the loop would go on asking.
                if (*n == 0) input_ended = true;
                input_at = 0;
                input_left = *n;
                remaining -= *n;
            }
        }
        auto step = inflater.step(input.data() + input_at, input_left, output.data(), output.size());
        if (!step) {
            // Z_BUF_ERROR means that no progress was possible. With no input left and none to
            // come, that is a stream cut short and not a malformed one.
            if (step.error() == Z_BUF_ERROR && input_left == 0 && input_ended) return truncated();
            return fail(INTEGRITY, "zip entry's DEFLATE stream is malformed: " + std::string(inflate_error_name(step.error())));
        }
        input_at += step->consumed;
        input_left -= step->consumed;
        if (step->produced > 0) {
            // Counted before the bytes are handed on, so the step that passes the limit delivers
            // nothing. With 300000 bytes declared and full steps of 262144, the second brings the
            // count to 524288 and fails with only the first delivered.
            copied.count += step->produced;
            // Stop at once past the declared size: a bomb never gets to write its bulk.
            if (copied.count > record.uncompressed) return fail(INTEGRITY, size_message(record, copied.count));
            copied.crc = static_cast<std::uint32_t>(crc32(copied.crc, reinterpret_cast<const Bytef*>(output.data()),
                                                          static_cast<uInt>(step->produced)));
            VSS_TRY_VOID(sink(std::string_view(output.data(), step->produced)));
        }
        // Input left over after the stream's end does not disturb the next entry, since read_entry
        // sets the position afresh.
        if (step->ended) return copied;
        // A step can also succeed without moving anything. With no input left or to come, going
        // round again would never end.
        if (step->consumed == 0 && step->produced == 0 && input_left == 0 && input_ended) return truncated();
    }
}

// Reads an entry's local header and data, checked against its record, handing the data
// to the sink in the pieces it is read or inflated in. A failure of the sink ends it.
Result<void> read_entry(VerifiedArtifactReader& reader, const ZipRecord& record, const ChunkSink& sink) {
    char local[30];
    reader.set_position(record.local_offset);
    auto read = read_artifact_exact(reader, local, sizeof local);
    if (!read) return step_failure(INTEGRITY, "zip local header could not be read", read.error());
    if (le32(local) != LOCAL_SIGNATURE) return fail(INTEGRITY, record.path + " does not start with a local file header");
    // The name and extra lengths come from the local header because its extra field may differ
    // from the central one. An offset of 1000 with a 9-byte name and a 28-byte extra field puts
    // the data at 1067. The sum is made in 64 bits, so an offset near 4 GiB does not wrap.
    reader.set_position(static_cast<std::uint64_t>(record.local_offset) + 30 + le16(local + 26) + le16(local + 28));

    Result<Copied> copied;
    if (record.method == 0) {
        copied = copy_stored(reader, record, sink);
    } else if (record.method == 8) {
        copied = copy_deflated(reader, record, sink);
    } else {
        return fail(INTEGRITY, record.path + " uses zip compression method " + std::to_string(record.method) +
                                   ", and this reader accepts only stored and deflate");
    }
    if (!copied) return std::unexpected(std::move(copied).error());
    // The sum is known only after the data has gone through the sink, so a failure here comes with
    // the bytes already handed on. The returned error is what stops the extraction.
    if (copied->crc != record.crc) {
        return fail(INTEGRITY, record.path + " fails its CRC-32: the archive states " + crc_text(record.crc) +
                                   " and the bytes give " + crc_text(copied->crc));
    }
    if (copied->count != record.uncompressed) return fail(INTEGRITY, size_message(record, copied->count));
    return {};
}

// The files' data read ahead, in pieces of about PIECE_SIZE bytes that hold the chunks of
// one entry or of several in turn, each chunk as the reading gave it (and as it is to be
// written), and after an entry's chunks how its reading ended.
struct Chunk {
    std::size_t size = 0;
    bool entry_end = false;               // the entry was read and checked whole
    std::optional<ProviderError> failure;  // its reading failed here
};
// The chunks' bytes lie end to end in `bytes`, so the sizes alone are enough to split them again.
// The chunk that closes an entry has size zero.
struct EntryPiece {
    std::vector<char> bytes;
    std::vector<Chunk> chunks;
};

// The files' data read on a thread of their own, entry after entry in archive order
// (directories read nothing), while the extracting thread creates and writes the files.
// A failed entry is the last one read.
class EntriesAhead {
public:
    // A threshold and not a limit: a piece is handed over once it reaches this size, so one
    // holding 262143 bytes can still take a full inflated chunk and grow to 524287.
    static constexpr std::size_t PIECE_SIZE = 262144;
    static constexpr std::size_t PIECES_AHEAD = 4;

    // The thread keeps references to both arguments, so they must outlive this object, and nobody
    // else may use the reader while it runs.
    EntriesAhead(VerifiedArtifactReader& reader, const std::vector<ZipRecord>& records) : relay_(PIECES_AHEAD) {
        started_ = relay_.start([this, &reader, &records] { read_all(reader, records); });
    }

    bool started() const { return started_; }

    // The next entry's data into its file, then how its reading ended.
    Result<void> write_next(ExtractedFile& file) {
        // The place in the current piece is kept between calls, since one piece may hold several
        // small entries. Nothing in a piece names its file, so this must be called once for each
        // record that is not a directory, in record order, and not again after a failure, because
        // nothing follows one.
        while (true) {
            if (chunk_ == current_.chunks.size()) {
                // On the first call there is no piece yet to give back. A used one is returned
                // before the next takes its place, so that its buffers can be filled again.
                if (!current_.bytes.empty() || !current_.chunks.empty()) relay_.recycle(std::move(current_));
                auto received = relay_.receive();
                if (!received) return fail(STATE, "zip entries could not be read ahead of the writes: " + received.error());
                current_ = std::move(*received);
                chunk_ = 0;
                at_ = 0;
                continue;
            }
            Chunk& chunk = current_.chunks[chunk_++];
            if (chunk.size > 0) {
                VSS_TRY_VOID(write_chunk(file, std::string_view(current_.bytes.data() + at_, chunk.size)));
                at_ += chunk.size;
            }
            if (chunk.failure) return std::unexpected(std::move(*chunk.failure));
            if (chunk.entry_end) return {};
        }
    }

private:
    // Runs on the relay's thread. Small entries share a piece: three of 1000 bytes, each read in
    // one go, make one piece of six chunks, data and end in turn.
    void read_all(VerifiedArtifactReader& reader, const std::vector<ZipRecord>& records) {
        EntryPiece piece = relay_.spare();
        // Clearing a vector keeps its capacity, so a reused piece need not allocate again.
        const auto clear = [](EntryPiece& p) {
            p.bytes.clear();
            p.chunks.clear();
        };
        clear(piece);
        // A refused hand-over also makes read_entry return an error; this flag tells it from a
        // real failure of the entry.
        bool stopping = false;
        const auto hand_over = [&] {
            stopping = !relay_.send(std::move(piece));
            piece = relay_.spare();
            clear(piece);
            return !stopping;
        };
        for (const ZipRecord& record : records) {
            if (record.directory) continue;
            Result<void> read = read_entry(reader, record, [&](std::string_view bytes) -> Result<void> {
                // Copied, because the view points into a buffer that the next read or inflate step
                // overwrites.
                piece.bytes.insert(piece.bytes.end(), bytes.begin(), bytes.end());
                piece.chunks.push_back(Chunk{bytes.size(), false, std::nullopt});
                // Refused only while the relay is stopping, and then nothing more is read.
                if (piece.bytes.size() >= PIECE_SIZE && !hand_over()) return fail(STATE, "zip extraction stopped");
                return {};
            });
            if (stopping) return;
            const bool failed = !read;
            piece.chunks.push_back(Chunk{0, !failed, failed ? std::optional(std::move(read).error()) : std::nullopt});
            // A failure is sent at once, however small the piece, as no later entry will fill it.
            if (failed || piece.bytes.size() >= PIECE_SIZE) {
                if (!hand_over() || failed) return;
            }
        }
        // The last piece seldom reaches the threshold and is sent here; it is empty when the final
        // entry has just been handed over.
        if (!piece.chunks.empty()) relay_.send(std::move(piece));
    }

    bool started_ = false;
    EntryPiece current_;
    // The next chunk to write and the offset of its first byte in the piece; both return to zero
    // with each new piece.
    std::size_t chunk_ = 0;
    std::size_t at_ = 0;
    PieceRelay<EntryPiece> relay_;  // last: its thread is stopped and joined before the rest goes
};

Result<ExtractedEntry> extract_file(VerifiedArtifactReader& reader, const ZipRecord& record,
                                    ExtractionDestination& destination, bool is_entry_point, EntriesAhead* ahead) {
    VSS_TRY(ExtractedFile file, destination.create_file(record.path));
    if (ahead) {
        VSS_TRY_VOID(ahead->write_next(file));
    } else {
        VSS_TRY_VOID(read_entry(reader, record, [&](std::string_view bytes) { return write_chunk(file, bytes); }));
    }
    // Reached only when the data has passed its size and CRC checks, so a file that fails them is
    // not made executable here.
    if (auto mode = file.set_mode(is_entry_point ? EXECUTABLE_MODE : 0666, record.path); !mode) {
        return step_failure(ProviderErrorKind::state_unavailable, PERMISSIONS_NOT_SET, mode.error());
    }
    return ExtractedEntry{record.path, record.uncompressed, is_entry_point ? 0755u : 0644u, false};
}

}  // namespace

Result<std::vector<ExtractedEntry>> extract_zip(VerifiedArtifactReader& reader, std::string_view destination_path,
                                                std::uint64_t allowance, ExtractionDestination& destination,
                                                std::string_view entry_point) {
    VSS_TRY(EndRecord end, read_end_record(reader));
    VSS_TRY(std::vector<ZipRecord> records, read_central_directory(reader, end));
    std::uint64_t declared = 0;
    // At most 65534 sizes of 32 bits each are added, which stays below 2^48 and cannot overflow.
    // The sum is tested before anything is created.
    for (const ZipRecord& record : records) declared += record.uncompressed;
    if (declared > allowance) {
        return fail(INTEGRITY, "archive inflates past the " + std::to_string(allowance) + " bytes this extraction allows");
    }

    // Reading overlaps the writes; a check that writes nothing has nothing to overlap.
    std::optional<EntriesAhead> ahead;
    // Declared after the records, so on any early return the thread is stopped and joined before
    // the records it reads are destroyed.
    if (destination.writes()) ahead.emplace(reader, records);
    // If the thread could not be started, the pointer stays null and each file is read and written
    // in turn on this thread.
    EntriesAhead* reading_ahead = ahead && ahead->started() ? &*ahead : nullptr;

    std::vector<ExtractedEntry> entries;
    for (const ZipRecord& record : records) {
        VSS_TRY_VOID(check_inside_destination(destination_path, record.path));
        if (record.directory) {
            VSS_TRY_VOID(destination.make_directory(record.path));
            entries.push_back(ExtractedEntry{record.path, 0, 0755, true});
            continue;
        }
        VSS_TRY(ExtractedEntry entry,
                extract_file(reader, record, destination, record.path == entry_point, reading_ahead));
        entries.push_back(std::move(entry));
    }
    // Flushed once, after the last entry, and a failure to flush fails the whole extraction.
    if (destination.writes()) VSS_TRY_VOID(flush_extracted_tree(destination.fd(), entries));
    return entries;
}

Result<std::vector<ExtractedEntry>> extract_zip(VerifiedArtifactReader& reader, std::string_view destination_path,
                                                std::uint64_t allowance, int destination, std::string_view entry_point) {
    // A named object, because the call takes a non-const reference.
    ExtractionDestination beneath = ExtractionDestination::directory(destination);
    return extract_zip(reader, destination_path, allowance, beneath, entry_point);
}

}  // namespace vss::core::archive
