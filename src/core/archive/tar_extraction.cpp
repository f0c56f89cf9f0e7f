/*
 * Unpacks a gzip-compressed tar archive in a single forward pass, handing files and directories to
 * a destination and refusing other kinds of entry. extract_gzip_tar takes one 512-byte header at a
 * time through TarInput, checks it, then reads metadata, makes a directory or calls extract_file.
 * Nothing marks where a header starts except position, so each entry's data and padding must be
 * consumed exactly. When the entries end, the rest of the stream is drained to have the gzip
 * trailer checked. A failure part way returns no list, although earlier entries have already gone
 * to the destination.
 */
#include "core/archive/tar_extraction.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/archive/gzip_stream.hpp"
#include "core/json/utf8.hpp"

namespace vss::core::archive {

namespace {

constexpr ProviderErrorKind INTEGRITY = ProviderErrorKind::integrity_mismatch;
constexpr ProviderErrorKind STATE = ProviderErrorKind::state_unavailable;
constexpr std::size_t BLOCK = 512;
constexpr std::size_t COPY_CHUNK = 65536;

// The text of a field up to its first zero byte (or the field's end).
std::string_view field_text(const char* header, std::size_t offset, std::size_t width) {
    std::string_view field(header + offset, width);
    // Without a zero byte, find gives npos and the whole width is taken, so a name that fills all
    // 100 bytes is kept whole.
    return field.substr(0, field.find('\0'));
}

// An octal number field; its digits run to the first zero byte or space.
Result<std::uint64_t> numeric_field(const char* header, std::size_t offset, std::size_t width, std::string_view name) {
    std::string_view digits(header + offset, width);
    // The length 2 is given because the set itself contains a zero byte, at which a plain literal
    // would end.
    digits = digits.substr(0, digits.find_first_of(std::string_view("\0 ", 2)));
    // A field that begins with a zero byte or a space counts as 0.
    if (digits.empty()) return 0;
    // Checked before anything else because the messages below quote the digits.
    if (!json::is_valid_utf8(digits)) return fail(INTEGRITY, "tar " + std::string(name) + " field is not ASCII octal");
    const auto not_octal = [&] {
        return fail(INTEGRITY, "tar " + std::string(name) + " field \"" + std::string(digits) + "\" is not octal");
    };
    std::string_view rest = digits.starts_with('+') ? digits.substr(1) : digits;
    if (rest.empty()) return not_octal();
    std::uint64_t value = 0;
    for (char c : rest) {
        // A value above UINT64_MAX >> 3 would lose its top bits in the shift, so a number too
        // large is refused with the same text as a bad digit. For example, 0000644 gives 6*64 +
        // 4*8 + 4 = 420.
        if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return not_octal();
        value = value << 3 | static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Adds up all 512 header bytes, with the checksum's own eight counted as spaces because the sum
// was taken before it was filled in. Either of two sums may match, since some tar writers added
// the bytes as signed: 0xC3 adds 195 to one and -61 to the other. The two agree when no byte
// exceeds 0x7F.
Result<void> check_checksum(const char* header) {
    VSS_TRY(std::uint64_t stated, numeric_field(header, 148, 8, "checksum"));
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const bool in_field = i >= 148 && i < 156;
        unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
        signed_sum += in_field ? ' ' : static_cast<signed char>(header[i]);
    }
    if (stated != unsigned_sum && static_cast<std::int64_t>(stated) != signed_sum) {
        return fail(INTEGRITY, "tar header checksum mismatch: stated " + std::to_string(stated) + ", computed " +
                                   std::to_string(unsigned_sum));
    }
    return {};
}

// The phrase of a type flag that is never extracted, or none for the ones that are read.
std::optional<std::string_view> refused_type(char flag) {
    // Flags '\0' and '0' are files, '5' is a directory, and 'L', 'x' and 'g' are metadata for
    // later entries. A flag not listed falls to the default and is refused, so a new type must be
    // allowed here before the main loop can meet it.
    switch (flag) {
        case '\0': case '0': case '5': case 'L': case 'x': case 'g': return std::nullopt;
        case '1': return "a hard link";
        case '2': return "a symbolic link";
        case '3': return "a character device";
        case '4': return "a block device";
        case '6': return "a FIFO";
        case '7': return "a contiguous file";
        case 'K': return "a GNU long link name";
        default: return "an entry type outside the format this reader accepts";
    }
}

// These keys would override a name, size or type taken from the header. Records with other keys,
// such as mtime, are accepted and have no effect.
bool refused_pax_key(std::string_view key) {
    return key == "path" || key == "size" || key == "linkpath" || key == "SCHILY.filetype" ||
           (key.size() >= 11 && key.starts_with("GNU.sparse."));
}

// The first refused key of a pax header's records, after every record parsed.
Result<void> check_pax_records(std::string_view data) {
    // Collected first and judged after the loop, so a malformed record anywhere is reported ahead
    // of a refused key.
    std::vector<std::string> keys;
    while (!data.empty()) {
        const std::size_t space = data.find(' ');
        if (space == std::string_view::npos) return fail(INTEGRITY, "a pax record has no length field");
        std::string_view length_text = data.substr(0, space);
        if (!json::is_valid_utf8(length_text)) return fail(INTEGRITY, "a pax record length is not text");
        std::string_view digits = length_text.starts_with('+') ? length_text.substr(1) : length_text;
        std::uint64_t length = 0;
        bool number = !digits.empty();
        for (char c : digits) {
            // The limit leaves room for the multiplication by ten and the largest digit, so length
            // cannot wrap round.
            if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
                number = false;
                break;
            }
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!number) return fail(INTEGRITY, "a pax record length \"" + std::string(length_text) + "\" is not a number");
        // The length counts its own digits and the space, so it must exceed both, and it may not
        // pass the end of the data. This keeps the subtraction below from wrapping and makes every
        // round shorten data.
        if (length <= space + 1 || length > data.size()) {
            return fail(INTEGRITY, "a pax record claims " + std::to_string(length) + " bytes, which does not fit what remains");
        }
        // For the record "11 mtime=1\n", space is 2 and the body is the 11 - 2 - 1 = 8 bytes after
        // it, newline included; the key is what stands before the first '='.
        std::string_view body = data.substr(space + 1, static_cast<std::size_t>(length) - space - 1);
        const std::size_t equals = body.find('=');
        if (equals == std::string_view::npos) return fail(INTEGRITY, "a pax record has no key");
        keys.push_back(json::lossy_utf8(body.substr(0, equals)));
        data.remove_prefix(static_cast<std::size_t>(length));
    }
    for (const std::string& key : keys) {
        if (refused_pax_key(key)) {
            return fail(INTEGRITY, "refusing a pax extended header carrying \"" + key +
                                       "\": it would change what this reader writes or where, and extraction here "
                                       "acts only on the header fields it can see");
        }
    }
    return {};
}

// The inflated tar stream, read in whole pieces.
class TarInput {
public:
    TarInput(VerifiedArtifactReader& reader, bool ahead) : stream_(reader, ahead) {}

    // Up to `size` bytes, fewer only where the stream ends.
    IoResult<std::size_t> read_full(char* buffer, std::size_t size) {
        // Loops because a stream read stops at the end of its piece. A read of 65536 bytes begun
        // at offset 197120 of a 262144-byte piece gets 65024 at first and the other 512 from the
        // next piece.
        std::size_t done = 0;
        while (done < size) {
            VSS_TRY(std::size_t n, stream_.read(buffer + done, size - done));
            if (n == 0) break;
            done += n;
        }
        return done;
    }

    // Reads and drops up to `count` bytes (the stream may end first).
    IoResult<void> skip(std::uint64_t count) {
        std::array<char, BLOCK> sink{};
        while (count > 0) {
            VSS_TRY(std::size_t n, stream_.read(sink.data(), static_cast<std::size_t>(std::min<std::uint64_t>(count, BLOCK))));
            // An early end is no failure here: an archive cut off in its last padding then looks
            // finished to the header read that follows.
            if (n == 0) break;
            count -= n;
        }
        return {};
    }

    InflatedStream& stream() { return stream_; }

private:
    InflatedStream stream_;
};

Result<void> ended_inside_entry() { return fail(INTEGRITY, "archive ended in the middle of an entry"); }

// The whole data of a metadata entry, read as it arrives (never allocated from the size
// field alone) and refused above MOST_TAR_METADATA_BYTES.
Result<std::string> read_metadata(TarInput& input, std::uint64_t size, std::string_view entry_name, char flag) {
    // Tested before any data is read, since metadata is held in memory whole, unlike file content.
    if (size > MOST_TAR_METADATA_BYTES) {
        return fail(INTEGRITY, "tar metadata entry \"" + json::lossy_utf8(entry_name) + "\" (type flag '" +
                                   std::string(1, flag) + "') carries " + std::to_string(size) + " bytes, more than the " +
                                   std::to_string(MOST_TAR_METADATA_BYTES) + " this reader holds in memory");
    }
    std::string data;
    std::array<char, 8192> chunk{};
    while (data.size() < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - data.size()));
        auto n = input.read_full(chunk.data(), want);
        if (!n) return step_failure(INTEGRITY, "archive content could not be read", n.error());
        data.append(chunk.data(), *n);
        if (*n < want) return std::unexpected(ended_inside_entry().error());
    }
    return data;
}

// A type flag as a character: bytes above 0x7F stand for the Latin-1 character.
std::string flag_text(char flag) {
    std::string out;
    // The cast keeps a byte such as 0xE9 at 233; as a signed char it would be negative.
    json::append_utf8(out, static_cast<unsigned char>(flag));
    return out;
}

// The header's mode as recorded: 0644 when it does not fit in 32 bits.
std::uint32_t recorded_mode(std::uint64_t mode) {
    return mode > UINT32_MAX ? 0644u : static_cast<std::uint32_t>(mode);
}

// One header block with the values parsed from it. posix tells the two accepted formats apart: it
// allows the prefix field and rules out a GNU long name.
struct Header {
    std::array<char, BLOCK> bytes{};
    bool posix = false;
    std::uint64_t size = 0;
    std::uint64_t mode = 0;
    char flag = 0;
};

// A pending long name replaces the header's own fields altogether. Otherwise a POSIX header joins
// its two parts, so prefix "usr/share" and name "doc" give "usr/share/doc"; in a GNU header the
// prefix bytes are not read as a path.
Result<std::string> entry_path(const Header& header, std::optional<std::string>& long_name) {
    if (long_name) return *long_name;
    std::string_view name = field_text(header.bytes.data(), 0, 100);
    if (!json::is_valid_utf8(name)) return fail(INTEGRITY, "tar name field is not valid UTF-8");
    if (header.posix) {
        std::string_view prefix = field_text(header.bytes.data(), 345, 155);
        if (!json::is_valid_utf8(prefix)) return fail(INTEGRITY, "tar prefix field is not valid UTF-8");
        if (!prefix.empty()) return std::string(prefix) + "/" + std::string(name);
    }
    return std::string(name);
}

Result<ExtractedEntry> extract_file(TarInput& input, const Header& header, const std::string& path,
                                    ExtractionDestination& destination, std::uint64_t padding) {
    // Created before any data is read, so an entry of size 0 still yields a file.
    VSS_TRY(ExtractedFile file, destination.create_file(path));
    std::vector<char> buffer(COPY_CHUNK);
    std::uint64_t remaining = header.size;
    while (remaining > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, remaining));
        auto n = input.read_full(buffer.data(), want);
        if (!n) return step_failure(INTEGRITY, "archive content could not be read", n.error());
        // What arrived before an early end of the archive is written first, and the failure is
        // reported afterwards.
        if (*n > 0) {
            auto written = file.write(std::string_view(buffer.data(), *n));
            if (!written) return step_failure(STATE, "archive content could not be written", written.error());
        }
        if (*n < want) return std::unexpected(ended_inside_entry().error());
        remaining -= *n;
    }
    // File padding is consumed here, so the main loop owes none for this entry.
    auto skipped = input.skip(padding);
    if (!skipped) return step_failure(INTEGRITY, "archive padding could not be read", skipped.error());
    const std::uint32_t mode = recorded_mode(header.mode);
    // Any execute bit gives 0755, and otherwise the file gets 0644: a recorded 0700 becomes 0755
    // and 0600 becomes 0644. The returned entry keeps the mode as recorded.
    auto chmod = file.set_mode((mode & 0111) ? 0755 : 0644, path);
    if (!chmod) return step_failure(STATE, PERMISSIONS_NOT_SET, chmod.error());
    return ExtractedEntry{path, header.size, mode, false};
}

}  // namespace

Result<std::vector<ExtractedEntry>> extract_gzip_tar(VerifiedArtifactReader& reader, std::string_view destination_path,
                                                     std::uint64_t allowance, ExtractionDestination& destination) {
    // Has to finish before input is built, because from then on a second thread may be using the
    // reader.
    VSS_TRY_VOID(read_gzip_header(reader));
    // Inflating overlaps the writes; a check that writes nothing has nothing to overlap.
    TarInput input(reader, destination.writes());
    std::vector<ExtractedEntry> entries;
    std::uint64_t total = 0;
    // Padding after a metadata entry, skipped at the start of the next round. Files deal with
    // their own, and directories have no data to pad.
    std::uint64_t padding_owed = 0;
    // Set by an 'L' entry and used by the next file or directory. Pax headers in between leave it
    // alone.
    std::optional<std::string> long_name;
    while (true) {
        auto skipped = input.skip(padding_owed);
        if (!skipped) return step_failure(INTEGRITY, "archive padding could not be read", skipped.error());
        padding_owed = 0;

        Header header;
        auto got = input.read_full(header.bytes.data(), BLOCK);
        if (!got) return step_failure(INTEGRITY, "archive header could not be read", got.error());
        // An archive that stops on a block boundary is accepted without a closing zero block.
        if (*got == 0) break;
        if (*got < BLOCK) return fail(INTEGRITY, "archive ended in the middle of a header");
        const char* h = header.bytes.data();
        // A single zero block ends the entries. The test must precede the checksum, which a zero
        // block would fail: it states 0, but its eight assumed spaces add up to 256.
        if (std::all_of(header.bytes.begin(), header.bytes.end(), [](char c) { return c == 0; })) break;

        VSS_TRY_VOID(check_checksum(h));
        const std::string_view magic(h + 257, 6);
        if (magic == std::string_view("ustar\0", 6)) {
            header.posix = true;
        } else if (magic != "ustar ") {
            return fail(INTEGRITY, "tar magic \"" + json::lossy_utf8(magic) + "\" is neither POSIX ustar nor GNU tar");
        }
        VSS_TRY(header.size, numeric_field(h, 124, 12, "size"));
        VSS_TRY(header.mode, numeric_field(h, 100, 8, "mode"));
        // Data is padded to whole blocks: 1000 bytes leave 488 in the last block and so need 24
        // more, while 1024 need none.
        const std::uint64_t padding = header.size % BLOCK ? BLOCK - header.size % BLOCK : 0;
        header.flag = h[156];

        if (auto phrase = refused_type(header.flag)) {
            return fail(INTEGRITY, "refusing " + std::string(*phrase) + " (type flag '" + flag_text(header.flag) +
                                       "'): extraction here writes regular files and directories and nothing else, "
                                       "so that no entry can redirect a later write outside the destination");
        }
        if (header.flag == 'L') {
            if (header.posix) return fail(INTEGRITY, "a GNU long-name header appeared in a POSIX ustar archive");
            VSS_TRY(std::string data, read_metadata(input, header.size, field_text(h, 0, 100), header.flag));
            padding_owed = padding;
            if (!json::is_valid_utf8(data)) return fail(INTEGRITY, "a GNU long name is not valid UTF-8");
            while (data.ends_with('\0')) data.pop_back();
            long_name = std::move(data);
            continue;
        }
        if (header.flag == 'x' || header.flag == 'g') {
            VSS_TRY(std::string data, read_metadata(input, header.size, field_text(h, 0, 100), header.flag));
            padding_owed = padding;
            VSS_TRY_VOID(check_pax_records(data));
            continue;
        }

        VSS_TRY(std::string path, entry_path(header, long_name));
        // A trailing slash makes a directory whatever the flag says, so this is decided before the
        // slashes are removed.
        const bool directory = header.flag == '5' || path.ends_with('/');
        while (path.ends_with('/')) path.pop_back();
        VSS_TRY(path, validate_archive_entry_path(path));
        // Directory data is never read, so any that was present would be taken for the next
        // header.
        if (directory && header.size != 0) {
            return fail(INTEGRITY, "directory " + path + " carries " + std::to_string(header.size) + " bytes");
        }
        if (entries.size() >= MOST_TAR_ENTRIES) return too_many_entries();
        // Stays at UINT64_MAX instead of wrapping to a small total. The stated size is counted
        // before the entry is created: with 600 bytes so far and an allowance of 1000, an entry of
        // 500 is refused with nothing of it written.
        total = header.size > UINT64_MAX - total ? UINT64_MAX : total + header.size;
        if (total > allowance) {
            return fail(INTEGRITY, "archive inflates past the " + std::to_string(allowance) + " bytes this extraction allows");
        }
        VSS_TRY_VOID(check_inside_destination(destination_path, path));
        if (directory) {
            VSS_TRY_VOID(destination.make_directory(path));
            entries.push_back(ExtractedEntry{path, 0, recorded_mode(header.mode), true});
        } else {
            VSS_TRY(ExtractedEntry entry, extract_file(input, header, path, destination, padding));
            entries.push_back(std::move(entry));
        }
        // A long name serves one entry; left in place, it would name the next one too.
        long_name.reset();
    }
    // Read to the end so that the trailer is checked.
    std::array<char, 8192> rest{};
    while (true) {
        // Takes whatever a read gives and drops it unexamined, so content after the zero block
        // matters only to the gzip checks. Corruption noticed this late still fails the
        // extraction.
        auto n = input.stream().read(rest.data(), rest.size());
        if (!n) return step_failure(INTEGRITY, "archive did not end cleanly", n.error());
        if (*n == 0) break;
    }
    // Comes after the drain, so a tree whose trailer did not match is not flushed.
    if (destination.writes()) VSS_TRY_VOID(flush_extracted_tree(destination.fd(), entries));
    return entries;
}

Result<std::vector<ExtractedEntry>> extract_gzip_tar(VerifiedArtifactReader& reader, std::string_view destination_path,
                                                     std::uint64_t allowance, int destination) {
    ExtractionDestination beneath = ExtractionDestination::directory(destination);
    return extract_gzip_tar(reader, destination_path, allowance, beneath);
}

}  // namespace vss::core::archive
