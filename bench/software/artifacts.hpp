/*
 * Each generator pushes its output piece by piece into a caller's Sink, so a whole 100 MiB
 * artifact is not held in memory. artifact picks the generator for a Kind: the bare executables
 * come straight from text_bytes, while both archives walk the same archive_layout and get each
 * file's bytes from file_content. The tar is one compressed stream over headers and contents,
 * whereas the zip compresses each member on its own and writes its index last. Fixed seeds and
 * fixed timestamps make the output repeatable with a given zlib.
 */
#pragma once
// The stand-in downloads the software bench installs, made the same every time so that
// the release tables of its programs can pin them: two bare executables of 100 MiB
// (1.0.52 and 1.0.49), and a gzip-compressed tar and a zip of 2,000 files totalling
// 100 MiB whose entry point is "vesk/bin/vesk". Content is word-like text, so that the
// archives compress about as a program's files do.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vss::bench {

inline constexpr std::uint64_t BARE_BYTES = 100ULL << 20;
inline constexpr int ARCHIVE_FILES = 2000;
inline constexpr int ARCHIVE_DIRECTORIES = 20;
// Integer division: 104857600 / 2000 gives 52428, so the archives hold slightly less than 100 MiB.
inline constexpr std::uint64_t ARCHIVE_FILE_BYTES = (100ULL << 20) / ARCHIVE_FILES;
inline constexpr std::string_view ENTRY_POINT = "vesk/bin/vesk";
inline constexpr std::string_view SCRIPT_HEAD = "#!/bin/sh\nexit 0\n";

using Sink = std::function<void(std::string_view)>;

// `size` bytes of word-like text from `seed`, given in pieces.
inline void text_bytes(std::uint64_t seed, std::uint64_t size, const Sink& out) {
    static constexpr std::string_view WORDS[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ",
                                                 "eta ",   "theta ", "iota ",  "kappa ",  "lambda\n", "mu "};
    std::string piece;
    // Filling stops at 65520 bytes or just past it, and one step adds at most 10 (two extra
    // characters and "epsilon "), so the reserved 65536 are never outgrown.
    piece.reserve(1 << 16);
    std::uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::uint64_t left = size;
    while (left > 0) {
        piece.clear();
        while (piece.size() < (1 << 16) - 16) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            // The high bits are used because the low bits of a generator modulo a power of two
            // repeat after short periods.
            const std::uint64_t r = x >> 33;
            // About one word in four gets a letter and a digit in front, such as "k7beta ", so
            // that the text is less repetitive.
            if (r % 4 == 0) {
                piece += static_cast<char>('a' + (r >> 8) % 26);
                piece += static_cast<char>('0' + (r >> 16) % 10);
            }
            piece += WORDS[(r >> 20) % std::size(WORDS)];
        }
        // The last piece is cut to what is left, so exactly `size` bytes are given; a size of 0
        // never calls `out`.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        out(std::string_view(piece).substr(0, n));
        left -= n;
    }
}

// A bare executable: a script that exits at once, padded to 100 MiB.
inline void bare_executable(std::uint64_t seed, const Sink& out) {
    out(SCRIPT_HEAD);
    // The 17 bytes of the script count towards the size, so the padding is 104857583 bytes.
    text_bytes(seed, BARE_BYTES - SCRIPT_HEAD.size(), out);
}

struct ArchiveFile {
    std::string path;
    std::uint64_t seed = 0;
    std::uint64_t size = 0;
    bool executable = false;
};

// The archives' directories and files, in the order they are stored.
inline std::vector<ArchiveFile> archive_layout(std::vector<std::string>& directories) {
    directories = {"vesk/", "vesk/bin/", "vesk/lib/"};
    std::vector<ArchiveFile> files;
    // The entry point takes the place of file 0, which is why the loop below starts at 1 and the
    // total is still 2000. Its size must equal what file_content gives for an executable.
    files.push_back({std::string(ENTRY_POINT), 0, SCRIPT_HEAD.size(), true});
    for (int d = 0; d < ARCHIVE_DIRECTORIES; ++d) directories.push_back("vesk/lib/d" + std::to_string(d) + "/");
    for (int f = 1; f < ARCHIVE_FILES; ++f) {
        // The number of the file picks its directory and seeds its text: file 45 becomes
        // vesk/lib/d5/f45.js with seed 45, so no two of these share a seed.
        files.push_back({"vesk/lib/d" + std::to_string(f % ARCHIVE_DIRECTORIES) + "/f" + std::to_string(f) + ".js",
                         static_cast<std::uint64_t>(f), ARCHIVE_FILE_BYTES, false});
    }
    return files;
}

// Must give exactly file.size bytes, because the tar header states the size before the content is
// written.
inline void file_content(const ArchiveFile& file, const Sink& out) {
    if (file.executable) {
        out(SCRIPT_HEAD);
    } else {
        text_bytes(file.seed, file.size, out);
    }
}

// Compresses what it is given, as gzip (with its header) or raw DEFLATE.
class Deflater {
public:
    Deflater(bool gzip, Sink out) : out_(std::move(out)) {
        // In zlib's window bits, 31 is a 32 KiB window (15) plus 16 for a gzip wrapper, and -15 is
        // the same window with no wrapper, as zip members need.
        if (deflateInit2(&z_, 6, Z_DEFLATED, gzip ? 31 : -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    }
    ~Deflater() { deflateEnd(&z_); }
    void add(std::string_view bytes) { run(bytes, Z_NO_FLUSH); }
    // Call once, after the last add: it writes out what zlib still holds and ends the stream.
    void finish() { run({}, Z_FINISH); }
    std::uint64_t written() const { return z_.total_out; }

private:
    void run(std::string_view bytes, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z_.avail_in = static_cast<uInt>(bytes.size());
        char buffer[1 << 16];
        int rc = Z_OK;
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = sizeof buffer;
            rc = deflate(&z_, flush);
            // A full buffer means that more output may be waiting, so the loop goes round again;
            // when finishing, it goes on until zlib reports the end of the stream.
            out_(std::string_view(buffer, sizeof buffer - z_.avail_out));
        } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    z_stream z_{};
    Sink out_;
};

// `width` counts the closing NUL: octal(17, 12) is "00000000021" and a NUL. Digits that do not fit
// are dropped from the top.
inline std::string octal(std::uint64_t value, std::size_t width) {
    std::string text(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && value;) {
        text[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    return text + '\0';
}

inline std::string tar_header(const std::string& name, std::uint64_t size, bool directory, bool executable) {
    std::string h(512, '\0');
    // The name field is 100 bytes and a longer name would run into the mode; the longest here,
    // such as vesk/lib/d19/f1999.js, has 21.
    std::memcpy(h.data(), name.data(), name.size());
    std::memcpy(h.data() + 100, octal(directory || executable ? 0755 : 0644, 8).data(), 8);
    std::memcpy(h.data() + 108, octal(0, 8).data(), 8);
    std::memcpy(h.data() + 116, octal(0, 8).data(), 8);
    std::memcpy(h.data() + 124, octal(size, 12).data(), 12);
    std::memcpy(h.data() + 136, octal(1700000000, 12).data(), 12);
    h[156] = directory ? '5' : '0';
    // The literal is split because "\000" would be read as a single NUL instead of a NUL and the
    // version "00".
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field taken as spaces, so these go in
    // before the sum.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::memcpy(h.data() + 148, octal(sum, 7).data(), 7);
    h[155] = ' ';
    return h;
}

inline void gzip_tar(const Sink& out) {
    std::vector<std::string> directories;
    const std::vector<ArchiveFile> files = archive_layout(directories);
    Deflater z(true, out);
    for (const std::string& d : directories) z.add(tar_header(d, 0, true, false));
    for (const ArchiveFile& f : files) {
        z.add(tar_header(f.path, f.size, false, f.executable));
        file_content(f, [&](std::string_view bytes) { z.add(bytes); });
        // Tar content fills whole 512-byte blocks: 17 bytes get 495 of padding, 52428 get 308, and
        // an exact multiple gets none.
        z.add(std::string((512 - f.size % 512) % 512, '\0'));
    }
    // Two zero blocks mark the end of a tar.
    z.add(std::string(1024, '\0'));
    z.finish();
}

// Lowest byte first, as zip stores its numbers: le(0x0314, 2) gives 14 03 in hex.
inline std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

inline void zip_archive(const Sink& out) {
    std::vector<std::string> directories;
    const std::vector<ArchiveFile> files = archive_layout(directories);
    std::uint64_t offset = 0;
    std::string central;
    std::uint64_t count = 0;
    // All output goes through here, so that `offset` is the position in the archive that the index
    // refers to.
    auto emit = [&](std::string_view bytes) {
        out(bytes);
        offset += bytes.size();
    };
    auto member = [&](const std::string& name, const ArchiveFile* file) {
        std::string compressed;
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        std::uint64_t size = 0;
        if (file) {
            // The member is compressed into memory first, because its checksum and compressed size
            // stand in the header ahead of the data.
            Deflater z(false, [&](std::string_view bytes) { compressed += bytes; });
            file_content(*file, [&](std::string_view bytes) {
                crc = static_cast<std::uint32_t>(
                    crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
                size += bytes.size();
                z.add(bytes);
            });
            z.finish();
        }
        const int method = file ? 8 : 0;
        // These fields are the same, in the same order, in the local header and the index entry.
        // The date 0x21 is 1 January 1980, the earliest that the format can hold.
        const std::string common = le(20, 2) + le(0, 2) + le(method, 2) + le(0, 2) + le(0x21, 2) + le(crc, 4) +
                                   le(compressed.size(), 4) + le(size, 4) + le(name.size(), 2) + le(0, 2);
        // Taken before the local header is written, since the index entry must point at that
        // header.
        const std::uint64_t here = offset;
        emit(le(0x04034b50, 4) + common + name);
        emit(compressed);
        const std::uint32_t mode = file ? (file->executable ? 0100755 : 0100644) : 040755;
        // The high byte 3 of 0x0314 says that the entry comes from Unix, so that unzip takes the
        // mode from the upper 16 bits of the attributes.
        central += le(0x02014b50, 4) + le(0x0314, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) +
                   le(static_cast<std::uint64_t>(mode) << 16, 4) + le(here, 4) + name;
        ++count;
    };
    for (const std::string& d : directories) member(d, nullptr);
    for (const ArchiveFile& f : files) member(f.path, &f);
    const std::uint64_t central_at = offset;
    emit(central);
    // The count is written twice, for this disk and for the whole archive; 23 directories and 2000
    // files make 2023, well within its 16 bits.
    emit(le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) + le(central.size(), 4) +
         le(central_at, 4) + le(0, 2));
}

// The kinds of artifact, by the name the bench gives them.
enum class Kind { bare_current, bare_previous, tar, zip };

inline void artifact(Kind kind, const Sink& out) {
    switch (kind) {
        // Different seeds give the two versions different bytes, and so different digests.
        case Kind::bare_current: bare_executable(52, out); break;
        case Kind::bare_previous: bare_executable(49, out); break;
        case Kind::tar: gzip_tar(out); break;
        case Kind::zip: zip_archive(out); break;
    }
}

}  // namespace vss::bench
