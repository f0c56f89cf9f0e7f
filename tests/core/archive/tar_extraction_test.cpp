/*
 * Checks the gzip and tar reader on archives from Python, from GNU tar and made by hand. The
 * helpers build an archive upwards: header_block makes one checksummed header, entry adds padded
 * data, pax and long_name make metadata entries, and the fixture compresses, stages and extracts
 * the result. Tests of broken input damage one thing and compare the whole refusal text, so a
 * refusal by another rule fails them. The later tests cover limits, flushing and the thread that
 * inflates ahead of the writes, where errors must appear as if all were read in order.
 */
#include "core/archive/tar_extraction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/archive_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::archive::tar_extraction_test {
namespace {

// 4 GiB, more than the archives here inflate to, so the allowance decides nothing unless a test
// passes a smaller one.
constexpr std::uint64_t LARGE_ALLOWANCE = 1ull << 32;
// Eleven octal digits of sevens: the largest size a header's field holds.
constexpr std::uint64_t LARGEST_SIZE_FIELD = 077777777777;

// Must stay the same text as script in PYTHON_TAR, because the extracted bin/vesk is compared with
// it. It is 2290 bytes long: ten repeats of 22 bytes and ninety of 23.
const std::string SCRIPT = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "#!/bin/sh\necho vesk " + std::to_string(i) + "\n";
    return s;
}();

// Pads with zeros on the left and adds no terminator: octal(8, 4) is "0010". The digit count is a
// minimum, so a value that needs more digits makes the field longer.
std::string octal(std::uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
    return text;
}

// A hand-made tar header, for the cases the tools will not write.
struct TarHeader {
    // header_block keeps the first 100 bytes at most; a longer name needs long_name, or prefix
    // together with posix.
    std::string name{};
    // When this is 0 and size_field is unset, entry fills in the length of its data. Set it to
    // claim a size that the data does not have.
    std::uint64_t size = 0;
    char flag = '0';
    // Written from offset 100 with no terminator of its own; the zero bytes already in the block
    // follow a text shorter than the 8-byte field.
    std::string mode = "0000644";
    // Chooses the POSIX ustar magic instead of GNU tar's. The reader refuses a GNU long-name
    // header that carries the POSIX one.
    bool posix = false;
    std::string prefix{};
    std::optional<std::string> size_field{};  // the raw 12 bytes, replacing `size`
    // Sums the bytes as signed char. The result differs only when the header holds bytes of 0x80
    // or more, each of which lowers the sum by 256; the two bytes of an accented letter lower it
    // by 512.
    bool signed_checksum = false;
};

// Sets the checksum of the header at `at` from its bytes (unsigned or signed sum).
void fix_checksum(std::string& tar, std::size_t at, bool signed_sum = false) {
    // The checksum is defined over a header whose own 8-byte checksum field holds spaces, so they
    // go in before the sum is taken.
    tar.replace(at + 148, 8, "        ");
    long long sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        sum += signed_sum ? static_cast<signed char>(tar[at + i]) : static_cast<unsigned char>(tar[at + i]);
    }
    // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. With the
    // zero byte they fill 7 of the 8 bytes, and the last one keeps its space.
    std::string field = octal(static_cast<std::uint64_t>(sum), 6);
    field += '\0';
    tar.replace(at + 148, 7, field);
}

// Fills a zeroed 512-byte block field by field; what is not set stays zero. The checksum has to
// come last, because it covers the other fields.
std::string header_block(const TarHeader& h) {
    std::string b(512, '\0');
    b.replace(0, std::min<std::size_t>(h.name.size(), 100), h.name.substr(0, 100));
    b.replace(100, h.mode.size(), h.mode);
    b.replace(108, 7, "0000000");
    b.replace(116, 7, "0000000");
    // A value of exactly 12 bytes keeps the later fields at their offsets; a size_field of another
    // length would shift them.
    b.replace(124, 12, h.size_field ? *h.size_field : octal(h.size, 11) + std::string(1, '\0'));
    b.replace(136, 11, "00000000000");
    b[156] = h.flag;
    // The first literal is split so that the version digits are not read as part of the octal
    // escape before them. The explicit length keeps the zero bytes, at which the string would
    // otherwise end.
    b.replace(257, 8, h.posix ? std::string("ustar\0" "00", 8) : std::string("ustar  \0", 8));
    b.replace(345, h.prefix.size(), h.prefix);
    fix_checksum(b, 0, h.signed_checksum);
    return b;
}

// Tar data fills whole 512-byte blocks: 5 bytes get 507 zeros, while 0 or 512 bytes get none.
std::string padded(std::string data) {
    if (data.size() % 512) data.append(512 - data.size() % 512, '\0');
    return data;
}

// A size or size_field set by the caller wins over the real length, so a header can disagree with
// the data after it.
std::string entry(const TarHeader& h, const std::string& data = "") {
    TarHeader sized = h;
    if (!h.size_field && h.size == 0) sized.size = data.size();
    return header_block(sized) + padded(data);
}

// The records are stored as given, so the caller states each record's length. It counts its own
// digits, the space, the text and the newline: 12 for mtime=17 is 2 + 1 + 8 + 1.
std::string pax(char flag, const std::string& records) {
    return entry({.name = "PaxHeaders/x", .flag = flag, .posix = true}, records);
}

// The name travels as data with a zero byte after it, so the entry holds one byte more than the
// name has.
std::string long_name(const std::string& name) { return entry({.name = "././@LongLink", .flag = 'L'}, name + '\0'); }

const std::string END(1024, '\0');

// Offsets of the headers of a well-formed tar, for patching.
std::vector<std::size_t> header_offsets(const std::string& tar) {
    std::vector<std::size_t> out;
    // Steps from header to header over the padded data until a zero block or the end. In the
    // Python archive the headers lie at 0, 512 and 3584: bin has no data, and the 2290 bytes of
    // bin/vesk take five blocks, which is 2560 bytes.
    for (std::size_t at = 0; at + 512 <= tar.size();) {
        if (tar.compare(at, 512, std::string(512, '\0')) == 0) break;
        out.push_back(at);
        std::uint64_t size = std::stoull(tar.substr(at + 124, 11), nullptr, 8);
        at += 512 + (size + 511) / 512 * 512;
    }
    return out;
}

// Setting the checksum again lets the reader get past it to the rule under test; patch_bytes alone
// would end in a checksum refusal.
void set_field(std::string& tar, std::size_t header, std::size_t offset, std::string_view bytes) {
    testing::patch_bytes(tar, header + offset, bytes);
    fix_checksum(tar, header);
}

class TarExtraction : public ::testing::Test {
protected:
    // Takes a finished gzip file, where extract takes a bare tar and compresses it first. Each
    // call starts with an empty stage, so a test can use the same names again; stage_path follows
    // the latest call.
    Result<std::vector<ExtractedEntry>> extract_artifact(const std::string& artifact,
                                                         std::uint64_t allowance = LARGE_ALLOWANCE) {
        testing::ArtifactStage s(dir, artifact);
        stage_path = s.stage_path;
        return extract_gzip_tar(s.reader, s.stage_path, allowance, s.stage.get());
    }
    Result<std::vector<ExtractedEntry>> extract(const std::string& tar, std::uint64_t allowance = LARGE_ALLOWANCE) {
        return extract_artifact(testing::gzip_member(tar), allowance);
    }

    testing::TempDir dir;
    std::string stage_path;
};

// A directory, a program and a file, written by Python's tarfile (GNU format,
// uncompressed) to the path in sys.argv[1].
const std::string PYTHON_TAR = R"(
import io, sys, tarfile
script = ''.join('#!/bin/sh\necho vesk %d\n' % i for i in range(100)).encode()
def add(t, name, data=None, mode=0o644):
    info = tarfile.TarInfo(name)
    info.mode = mode
    if data is None:
        info.type = tarfile.DIRTYPE
        t.addfile(info)
    else:
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:
    add(t, 'bin/', mode=0o755)
    add(t, 'bin/vesk', script, 0o755)
    add(t, 'README.txt', b'read me\n')
)";

// Returned uncompressed, so that a test can patch headers at known offsets before extract
// compresses the result.
std::string python_tar(const testing::TempDir& dir) {
    testing::run_python(PYTHON_TAR, {dir.join("python.tar")}, dir.path());
    return testing::read_file(dir.join("python.tar"));
}

void expect_entries(const std::vector<ExtractedEntry>& got, const std::vector<ExtractedEntry>& want) {
    // A failure here leaves this function at once, which keeps the loop from indexing past the end
    // of a shorter want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(got[i].path, want[i].path);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].mode, want[i].mode);
        EXPECT_EQ(got[i].is_directory, want[i].is_directory);
    }
}

TEST_F(TarExtraction, ExtractsWhatPythonsTarfileWritesInEachFormat) {
    VSS_REQUIRE_TOOL("python3");
    // A long name (GNU "L"), a ustar prefix, and pax records that are only noted; one
    // Python run for all of them.
    const std::string deep = std::string(120, 'd') + "/" + std::string(60, 'f');
    // PYTHON_TAR runs first, so argv[1] is written as well. argv[2] to argv[4] are the GNU, ustar
    // and pax files and argv[5] is the long name; the argument list after the script has to keep
    // that order.
    testing::run_python(PYTHON_TAR + R"(
def add_file(t, name, data, **pax):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.pax_headers = pax
    t.addfile(info, io.BytesIO(data))
for path, fmt in ((sys.argv[2], tarfile.GNU_FORMAT), (sys.argv[3], tarfile.USTAR_FORMAT)):
    with tarfile.open(path, 'w:gz', format=fmt) as t:
        add_file(t, sys.argv[5], b'deep')
with tarfile.open(sys.argv[4], 'w:gz', format=tarfile.PAX_FORMAT) as t:
    add_file(t, 'noted', b'n', comment='kept aside', uname='someone')
)",
                        {dir.join("python.tar"), dir.join("long.tgz"), dir.join("ustar.tgz"), dir.join("pax.tgz"), deep},
                        dir.path());
    auto gnu = extract(testing::read_file(dir.join("python.tar")));
    ASSERT_TRUE(gnu) << gnu.error().message;
    // A directory is reported without the slash that ends its name in the archive.
    expect_entries(*gnu, {{"bin", 0, 0755, true}, {"bin/vesk", SCRIPT.size(), 0755, false}, {"README.txt", 8, 0644, false}});
    EXPECT_EQ(testing::read_file(stage_path + "/bin/vesk"), SCRIPT);
    EXPECT_EQ(testing::mode_of(stage_path + "/bin/vesk"), 0755u);
    EXPECT_EQ(testing::mode_of(stage_path + "/README.txt"), 0644u);

    // Both files must give back the same path of 120 + 1 + 60 = 181 bytes: the GNU one from a
    // long-name entry, the ustar one from its prefix and name joined with a slash.
    for (const char* name : {"long.tgz", "ustar.tgz"}) {
        SCOPED_TRACE(name);
        auto r = extract_artifact(testing::read_file(dir.join(name)));
        ASSERT_TRUE(r) << r.error().message;
        expect_entries(*r, {{deep, 4, 0644, false}});
        EXPECT_EQ(testing::read_file(stage_path + "/" + deep), "deep");
    }
    auto noted = extract_artifact(testing::read_file(dir.join("pax.tgz")));
    ASSERT_TRUE(noted) << noted.error().message;
    expect_entries(*noted, {{"noted", 1, 0644, false}});
}

TEST_F(TarExtraction, ExtractsWhatGnuTarWritesAndRefusesItsPaxPaths) {
    VSS_REQUIRE_TOOL("tar");
    VSS_REQUIRE_TOOL("gzip");
    // 116 bytes, more than the 100 of a header's name field, so tar has to store the name by other
    // means: a long-name entry in gnu.tgz, a pax record in long-posix.tgz.
    const std::string deep = "share/" + std::string(110, 'n');
    testing::make_dirs(dir.join("tree/bin"));
    testing::make_dirs(dir.join("tree/share"));
    std::string large;
    // 2088890 bytes in the end, so a file of several thousand tar blocks is compared as well as
    // small ones.
    for (int i = 0; i < 200000; ++i) large += "row " + std::to_string(i) + "\n";
    testing::write_file(dir.join("tree/bin/vesk"), SCRIPT, 0755);
    testing::write_file(dir.join("tree/share/large.txt"), large);
    testing::write_file(dir.join("tree/" + deep), "long");
    testing::run_tool("tar", {"-czf", dir.join("gnu.tgz"), "bin", "share"}, dir.join("tree"));
    testing::run_tool("tar", {"--format=posix", "-czf", dir.join("posix.tgz"), "bin"}, dir.join("tree"));
    testing::run_tool("tar", {"--format=posix", "-czf", dir.join("long-posix.tgz"), deep}, dir.join("tree"));

    // The mask takes permission bits away from what a process creates, so it is held at a known
    // value while the stage is filled and compared with the tree.
    const mode_t old_mask = ::umask(022);
    auto gnu = extract_artifact(testing::read_file(dir.join("gnu.tgz")));
    ASSERT_TRUE(gnu) << gnu.error().message;
    EXPECT_EQ(testing::snapshot_tree(stage_path), testing::snapshot_tree(dir.join("tree")));
    ::umask(old_mask);

    // GNU tar's pax headers carry times, which are accepted ...
    auto posix = extract_artifact(testing::read_file(dir.join("posix.tgz")));
    ASSERT_TRUE(posix) << posix.error().message;
    EXPECT_TRUE(has_extracted_file(*posix, "bin/vesk"));
    // ... but a long name travels as a pax "path", which is refused.
    auto long_posix = extract_artifact(testing::read_file(dir.join("long-posix.tgz")));
    ASSERT_FALSE(long_posix);
    EXPECT_EQ(long_posix.error().message,
              "refusing a pax extended header carrying \"path\": it would change what this reader writes or where, "
              "and extraction here acts only on the header fields it can see");
}

// Builds the whole refusal text, so a table row gives only the phrase and the flag: "a FIFO" and
// '6' give "refusing a FIFO (type flag '6')" and the fixed reason after it.
std::string type_refusal(std::string_view phrase, char flag) {
    return "refusing " + std::string(phrase) + " (type flag '" + std::string(1, flag) +
           "'): extraction here writes regular files and directories and nothing else, so that no entry can redirect "
           "a later write outside the destination";
}

std::string pax_refusal(std::string_view key) {
    return "refusing a pax extended header carrying \"" + std::string(key) +
           "\": it would change what this reader writes or where, and extraction here acts only on the header fields "
           "it can see";
}

TEST_F(TarExtraction, EachBrokenTarRuleIsRefusedWithItsOwnText) {
    VSS_REQUIRE_TOOL("python3");
    const std::string base = python_tar(dir);
    const auto at = header_offsets(base);
    // The changes below index at[0] to at[2], which are bin, bin/vesk and README.txt, so another
    // layout has to stop the test here.
    ASSERT_EQ(at.size(), 3u);
    std::uint64_t readme_sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        // Adds up the header as the reader does, with the checksum field counted as spaces. The
        // first case overwrites that field and leaves it wrong, and this sum is the computed value
        // its message must show.
        readme_sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(base[at[2] + i]);
    }
    struct Case {
        std::string name;
        // Changes a copy of the uncompressed base archive. Compression comes afterwards, so the
        // gzip layer stays whole and the tar rules do the refusing, even for an archive that is
        // cut short.
        std::function<void(std::string&)> mutate;
        std::string message;
        // The allowance case passes 2290 + 7 = 2297 bytes, one fewer than the 2298 that bin/vesk
        // and the 8 bytes of README.txt hold together.
        std::uint64_t allowance = LARGE_ALLOWANCE;
    };
    // flag is captured by value because the returned function runs after this call's parameter is
    // gone; at lives as long as the test and can be held by reference.
    const auto type = [&](char flag) { return [&, flag](std::string& t) { set_field(t, at[2], 156, std::string(1, flag)); }; };
    // Puts the extra entries in front of the archive, so they are read before its own. The offsets
    // in at no longer fit after that, so a change made this way must not use them.
    const auto append = [](std::string extra) { return [extra](std::string& t) { t = extra + t; }; };
    // Cutting at at[1] + 612 leaves 100 of the script's 2290 bytes, and at[2] + 100 leaves part of
    // a header. In the pax rows a correct length covers the whole record: 13 for path=evil is 2
    // digits, a space, 9 characters and a newline. The broken rows claim 99 bytes where fewer
    // remain, claim 2 where only the digit and the space fit, or leave out the number or the
    // equals sign.
    const Case cases[] = {
        {"checksum", [&](std::string& t) { testing::patch_bytes(t, at[2] + 148, std::string("0000000\0", 8)); },
         "tar header checksum mismatch: stated 0, computed " + std::to_string(readme_sum)},
        {"magic", [&](std::string& t) { set_field(t, at[2], 257, "ustax "); },
         "tar magic \"ustax \" is neither POSIX ustar nor GNU tar"},
        {"size not octal", [&](std::string& t) { set_field(t, at[2], 124, "00000000089"); },
         "tar size field \"00000000089\" is not octal"},
        {"size base-256", [&](std::string& t) { set_field(t, at[2], 124, "\x80"); }, "tar size field is not ASCII octal"},
        {"lone plus", [&](std::string& t) { set_field(t, at[2], 124, std::string("+\0", 2)); },
         "tar size field \"+\" is not octal"},
        {"mode not octal", [&](std::string& t) { set_field(t, at[2], 100, "000075x"); },
         "tar mode field \"000075x\" is not octal"},
        {"hard link", type('1'), type_refusal("a hard link", '1')},
        {"symbolic link", type('2'), type_refusal("a symbolic link", '2')},
        {"character device", type('3'), type_refusal("a character device", '3')},
        {"block device", type('4'), type_refusal("a block device", '4')},
        {"FIFO", type('6'), type_refusal("a FIFO", '6')},
        {"contiguous", type('7'), type_refusal("a contiguous file", '7')},
        {"long link", type('K'), type_refusal("a GNU long link name", 'K')},
        {"other", type('S'), type_refusal("an entry type outside the format this reader accepts", 'S')},
        {"long name in ustar",
         [&](std::string& t) {
             // This patch alone leaves the checksum stale; the set_field call after it sums the
             // header again with both changes in place, so the two must stay in this order.
             testing::patch_bytes(t, at[2] + 257, std::string("ustar\0" "00", 8));
             set_field(t, at[2], 156, "L");
         },
         "a GNU long-name header appeared in a POSIX ustar archive"},
        {"directory with data", [&](std::string& t) { set_field(t, at[0], 124, "00000000001"); },
         "directory bin carries 1 bytes"},
        {"climbing", [&](std::string& t) { set_field(t, at[2], 0, std::string("../x.txt\0", 9)); },
         "archive entry ../x.txt climbs out of the destination"},
        {"name not UTF-8", [&](std::string& t) { set_field(t, at[2], 0, "\xFF"); }, "tar name field is not valid UTF-8"},
        {"allowance", [](std::string&) {},
         "archive inflates past the " + std::to_string(SCRIPT.size() + 7) + " bytes this extraction allows",
         SCRIPT.size() + 7},
        {"ends inside an entry", [&](std::string& t) { t.resize(at[1] + 512 + 100); },
         "archive ended in the middle of an entry"},
        {"ends inside a header", [&](std::string& t) { t.resize(at[2] + 100); },
         "archive ended in the middle of a header"},
        {"long name not UTF-8", append(long_name("\xFFname")), "a GNU long name is not valid UTF-8"},
        {"pax path", append(pax('x', "13 path=evil\n")), pax_refusal("path")},
        {"pax size", append(pax('g', "12 size=999\n")), pax_refusal("size")},
        {"pax linkpath", append(pax('x', "17 linkpath=/etc\n")), pax_refusal("linkpath")},
        {"pax file type", append(pax('x', "24 SCHILY.filetype=fifo\n")), pax_refusal("SCHILY.filetype")},
        {"pax sparse", append(pax('x', "12 mtime=17\n22 GNU.sparse.major=1\n")), pax_refusal("GNU.sparse.major")},
        {"pax no length", append(pax('x', "abc")), "a pax record has no length field"},
        {"pax length not text", append(pax('x', "\xFF a=b\n")), "a pax record length is not text"},
        {"pax length not a number", append(pax('x', "1x a=b\n")), "a pax record length \"1x\" is not a number"},
        {"pax record too long", append(pax('x', "99 a=b\n")), "a pax record claims 99 bytes, which does not fit what remains"},
        {"pax record without its text", append(pax('x', "2 a=b\n")),
         "a pax record claims 2 bytes, which does not fit what remains"},
        {"pax no key", append(pax('x', "6 abc\n")), "a pax record has no key"},
        // Every record is parsed before a key is refused.
        {"pax parsed first", append(pax('x', "13 path=evil\nabc")), "a pax record has no length field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tar = base;
        c.mutate(tar);
        auto r = extract(tar, c.allowance);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// Ten fixed bytes: the magic, method 8 for DEFLATE, the flags and six more. The flags are not
// compared with the fields passed in, so a test can announce a field and then cut it short.
std::string gzip_header(unsigned char flags, const std::string& fields) {
    return std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) + std::string("\0\0\0\0\0\x03", 6) + fields;
}

// Low byte first, the order of the two numbers in a gzip trailer: 0x01020304 becomes 04 03 02 01.
std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return out;
}

TEST_F(TarExtraction, EachBrokenGzipRuleIsRefusedWithItsOwnText) {
    const std::string tar = entry({.name = "a.txt"}, "alpha") + END;
    const std::string member = testing::gzip_member(tar);
    const std::uint32_t crc = crc32_ieee(tar);
    // The DEFLATE data alone, without the 10-byte header before it and the 8-byte trailer after
    // it.
    const std::string body = member.substr(10, member.size() - 18);
    const auto with = [&](std::size_t offset, std::string bytes) {
        std::string m = member;
        testing::patch_bytes(m, offset, bytes);
        return m;
    };
    struct Case {
        std::string name;
        std::string artifact;
        std::string message;
    };
    // The rows go through a gzip file from front to back. Flags 0x21 include bit 0x20, beyond the
    // five defined ones; the extra field announces 5 bytes and has 3; 0xFF begins the data with a
    // block type that DEFLATE reserves. The trailer holds the CRC 8 bytes from the end and the
    // length 4 from the end, and each is made wrong while the other stays right, so that its own
    // check answers.
    const Case cases[] = {
        {"short header", member.substr(0, 9), "gzip header could not be read: failed to fill whole buffer"},
        {"magic", with(0, "\x1e"), "not a gzip member: magic 0x1e8b"},
        {"method", with(2, "\x07"), "gzip compression method 7 is not DEFLATE"},
        {"reserved flags", with(3, "\x21"), "gzip reserved flag bits set: 0b00100001"},
        {"extra length", gzip_header(0x04, "\x05"), "gzip extra field length could not be read: failed to fill whole buffer"},
        {"extra", gzip_header(0x04, std::string("\x05\x00", 2) + "abc"), "gzip extra field could not be read: failed to fill whole buffer"},
        {"name", gzip_header(0x08, "name"), "gzip name field could not be read: failed to fill whole buffer"},
        {"comment", gzip_header(0x10, "note"), "gzip comment field could not be read: failed to fill whole buffer"},
        {"header checksum", gzip_header(0x02, "\x01"), "gzip header checksum could not be read: failed to fill whole buffer"},
        {"malformed", with(10, "\xFF"), "archive header could not be read: DEFLATE stream is malformed: Data"},
        {"stream cut", member.substr(0, 12), "archive header could not be read: gzip stream ended before the DEFLATE data did"},
        {"trailer CRC", member.substr(0, member.size() - 8) + le32(crc ^ 0x10) + le32(static_cast<std::uint32_t>(tar.size())),
         "archive did not end cleanly: gzip CRC-32 mismatch: stated " + crc_text(crc ^ 0x10) + ", inflated " + crc_text(crc)},
        {"trailer length", member.substr(0, member.size() - 4) + le32(7),
         "archive did not end cleanly: gzip length mismatch: stated 7, inflated " + std::to_string(tar.size())},
        {"trailer cut", member.substr(0, member.size() - 3), "archive did not end cleanly: gzip trailer is truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = extract_artifact(c.artifact);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(r.error().message, c.message);
    }

    // Every optional header field, skipped; what follows the first member is not read.
    const std::string fields = std::string("\x03\x00xyz", 5) + "name.tar" + '\0' + "a comment" + '\0' + "\xAB\xCD";
    // 0x1F sets all five defined flags, and the fields follow in the order the format lays down:
    // extra, name, comment, header checksum. The second member holds a.txt again, so reading on
    // into it would show in the entries or as a refusal.
    const std::string full = gzip_header(0x1F, fields) + body + member.substr(member.size() - 8) + member + "junk";
    auto r = extract_artifact(full);
    ASSERT_TRUE(r) << r.error().message;
    expect_entries(*r, {{"a.txt", 5, 0644, false}});
}

TEST_F(TarExtraction, EdgesOfTheFormat) {
    // No end-of-archive block; the trailer is still checked.
    auto no_end = extract(entry({.name = "a"}, "1"));
    ASSERT_TRUE(no_end) << no_end.error().message;
    expect_entries(*no_end, {{"a", 1, 0644, false}});

    // What follows the first zero block is inflated and discarded, and the trailer checked.
    const std::string trailing = entry({.name = "a"}, "1") + std::string(512, '\0') + "garbage that is no header";
    // The text after the zero block is shorter than a header, so parsing it would be refused as an
    // archive that ends in the middle of one.
    auto discarded = extract(trailing);
    ASSERT_TRUE(discarded) << discarded.error().message;
    std::string bad = testing::gzip_member(trailing);
    // The CRC begins 8 bytes from the end. One wrong bit there must be found although the entries
    // ended long before, which is why the rest of the stream still has to be inflated.
    bad[bad.size() - 8] ^= 1;
    auto still_checked = extract_artifact(bad);
    ASSERT_FALSE(still_checked);
    EXPECT_TRUE(still_checked.error().message.starts_with("archive did not end cleanly: gzip CRC-32 mismatch"));

    // Numbers: twelve spaces are 0, digits run to a space or zero byte, a leading "+".
    const std::string tar =
        entry({.name = "zero", .size_field = std::string(12, ' ')}) +
        entry({.name = "ten", .size_field = std::string("00000000012\0", 12)}, "0123456789") +
        entry({.name = "plus", .mode = "+755 \0\0", .size_field = std::string("+3 ", 3) + std::string(9, '\0')}, "abc") +
        entry({.name = "regular", .mode = "0100644"}, "r") + entry({.name = "setuid", .mode = "0004750"}, "s") +
        // A checksum summed over signed bytes, a ustar prefix, a directory named with a slash.
        entry({.name = "caf\xC3\xA9", .signed_checksum = true}, "c") +
        entry({.name = "leaf", .posix = true, .prefix = "pre/fix"}, "l") + entry({.name = "dir/"}) + END;
    // The octal size 00000000012 is ten, and "+3 " ends at its space. The mode literal of plus
    // ends at its first zero byte, so the header gets "+755 " and the block's own zeros after it.
    auto numbers = extract(tar);
    ASSERT_TRUE(numbers) << numbers.error().message;
    // The modes listed are the header's own, with the file type bits of 0100644 and the setuid bit
    // of 04750 still in them. dir is a directory by its trailing slash alone, since its type flag
    // is that of a regular file.
    expect_entries(*numbers, {{"zero", 0, 0644, false},
                              {"ten", 10, 0644, false},
                              {"plus", 3, 0755, false},
                              {"regular", 1, 0100644, false},
                              {"setuid", 1, 04750, false},
                              {"caf\xC3\xA9", 1, 0644, false},
                              {"pre/fix/leaf", 1, 0644, false},
                              {"dir", 0, 0644, true}});
    // On disk the special bits are gone: 0100644 becomes 0644, and 04750 becomes 0755, not 0750.
    EXPECT_EQ(testing::mode_of(stage_path + "/regular"), 0644u);
    EXPECT_EQ(testing::mode_of(stage_path + "/setuid"), 0755u);
    EXPECT_EQ(testing::read_file(stage_path + "/ten"), "0123456789");

    // A long name survives a pax header and names only the next entry.
    const std::string named = long_name("first/long") + pax('x', "12 mtime=17\n") + entry({.name = "short1"}, "1") +
                              long_name("second") + entry({.name = "short2"}, "2") + entry({.name = "short3"}, "3") + END;
    auto taken = extract(named);
    ASSERT_TRUE(taken) << taken.error().message;
    expect_entries(*taken, {{"first/long", 1, 0644, false}, {"second", 1, 0644, false}, {"short3", 1, 0644, false}});

    // Accepted pax keys, the sparse key without its final dot among them.
    auto accepted = extract(pax('g', "8 a=bcd\n20 GNU.sparse=value\n16 comment=text\n") + entry({.name = "p"}, "p") + END);
    ASSERT_TRUE(accepted) << accepted.error().message;
}

TEST_F(TarExtraction, MetadataAboveOneMebibyteIsRefusedWithoutBeingHeld) {
    const std::string message_tail = " bytes, more than the 1048576 this reader holds in memory";
    // A size field that claims far more than the stream holds decides no allocation.
    const std::string claimed = header_block({.name = "PaxHeaders/huge", .size = LARGEST_SIZE_FIELD, .flag = 'x', .posix = true});
    // The claimed 8589934591 bytes are also more than the 4 GiB allowance, yet the message names
    // the metadata limit, so that limit has to be checked first.
    auto huge = extract(claimed);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(huge.error().message, "tar metadata entry \"PaxHeaders/huge\" (type flag 'x') carries 8589934591" + message_tail);

    // 1048576 characters and the zero byte added by long_name make 1048577, one byte over the
    // limit.
    auto name = extract(long_name(std::string(1024 * 1024, 'n')) + entry({.name = "f"}, "f") + END);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message, "tar metadata entry \"././@LongLink\" (type flag 'L') carries 1048577" + message_tail);
    EXPECT_TRUE(testing::snapshot_tree(stage_path).empty());

    // Exactly one mebibyte is held.
    std::string record = "1048576 comment=";
    // The text so far is 16 bytes; 1048559 more and the newline make up the 1048576 that the
    // record states as its own length.
    record += std::string(1048576 - record.size() - 1, 'c') + "\n";
    auto held = extract(pax('x', record) + entry({.name = "f"}, "f") + END);
    ASSERT_TRUE(held) << held.error().message;
}

TEST_F(TarExtraction, ABombIsRefusedByItsDeclaredSizeBeforeItsDataIsRead) {
    // A header claiming 8 GiB ahead of data that inflates from almost nothing.
    const std::string bomb = header_block({.name = "bomb", .size = LARGEST_SIZE_FIELD}) + std::string(8 << 20, '\0');
    // The 8 MiB after the header would fit the 64 MiB allowance, so only the declared 8589934591
    // bytes can cause this refusal. Reading the data first would end in the middle of the entry
    // and give another message.
    auto r = extract(bomb, 64u << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(r.error().message, "archive inflates past the 67108864 bytes this extraction allows");
    EXPECT_TRUE(testing::snapshot_tree(stage_path).empty());
}

TEST_F(TarExtraction, TheEntryCountIsBounded) {
    std::string many;
    // The same directory every time: a repeated directory entry is accepted and counted again, so
    // the limit is reached with a single directory on disk.
    const std::string directory = entry({.name = "d/", .flag = '5', .mode = "0000755"});
    for (std::size_t i = 0; i < MOST_TAR_ENTRIES; ++i) many += directory;
    auto at_limit = extract(many + END);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->size(), MOST_TAR_ENTRIES);
    auto past = extract(many + directory + END);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "archive holds more than the 65536 entries this extraction allows");
}

TEST_F(TarExtraction, FileSystemFailuresAreStateUnavailable) {
    const std::string tar = entry({.name = "d/", .flag = '5'}) + entry({.name = "d/a"}, "a") + END;
    // Each row makes one kind of call fail and expects the words of that step. The archive has a
    // directory with an entry of its own and a file inside it, so both ways of creating something
    // are covered, as are the flushes at the end.
    testing::expect_each_fault_fails(
        {
            {"mkdir", "d", "archive directory could not be created: Input/output error (os error 5)"},
            {"write", "archive file", "archive content could not be written: Input/output error (os error 5)"},
            {"fchmod", "d/a", "archive file permissions could not be set: Input/output error (os error 5)"},
            // Entries are made durable together at the end: the file system once, then
            // each directory an entry was made in.
            {"syncfs", "archive file", "archive file could not be flushed: Input/output error (os error 5)"},
            {"fsync", ".", "archive directory could not be flushed: Input/output error (os error 5)"},
            {"fsync", "d", "archive directory could not be flushed: Input/output error (os error 5)"},
        },
        [&] { return extract(tar); });
    // Unlike a directory, a file cannot be named twice: the second a meets the first one and is
    // refused instead of replacing it.
    auto twice = extract(entry({.name = "a"}, "1") + entry({.name = "a"}, "2") + END);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "archive file could not be created: File exists (os error 17)");
}

TEST_F(TarExtraction, EntriesAreMadeDurableTogetherOnceEachDirectory) {
    // "e" is made for its file without an entry of its own.
    const std::string tar = entry({.name = "d/", .flag = '5'}) + entry({.name = "d/a"}, "a") +
                            entry({.name = "d/b"}, "b") + entry({.name = "e/c"}, "c") + entry({.name = "f"}, "f") + END;
    std::map<std::string, int> flushes;
    int file_system_flushes = 0;
    // Returning 0 lets the call go ahead, so this hook only counts.
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        if (op == "fsync") ++flushes[std::string(path)];
        if (op == "syncfs") ++file_system_flushes;
        return 0;
    });
    auto r = extract(tar);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(file_system_flushes, 1);
    // The whole map is compared, so a separate flush of a file such as d/a would fail the test as
    // well. d is flushed once for its two files, and e is flushed although it was made only as a
    // parent.
    EXPECT_EQ(flushes, (std::map<std::string, int>{{".", 1}, {"d", 1}, {"e", 1}}));
}

TEST_F(TarExtraction, ABlockChangedAfterVerificationIsRefusedByTheReader) {
    std::string noise(300000, '\0');
    std::uint32_t x = 7;
    // Such bytes hardly compress, so the artifact is about as long as the data and its byte 150000
    // falls in the middle of the file's content.
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    testing::ArtifactStage s(dir, testing::gzip_member(entry({.name = "noise"}, noise) + END));
    // Done after ArtifactStage has set up its verified reader, so the block no longer matches what
    // was verified.
    testing::change_byte(s.artifact_path, 150000);
    auto r = extract_gzip_tar(s.reader, s.stage_path, LARGE_ALLOWANCE, s.stage.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(r.error().message, "archive content could not be read: software artifact block changed after verification");
}

// Extraction inflates on a second thread, pieces ahead of the entries it writes. What runs
// ahead must never decide the answer: an entry refused before a fault is refused in its
// own words, a fault before an entry stops the extraction there with what came before it
// written whole, and a refusal is the same when the inflating is done on the reading side.
TEST_F(TarExtraction, InflatingAheadNeverChangesWhereOrHowExtractionStops) {
    // The same seed gives the same bytes on every run. The top byte of each step is taken because
    // the low bits of this kind of generator repeat after a short cycle.
    const auto noise = [](std::uint32_t seed) {
        std::string bytes(1536 * 1024, '\0');
        for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
        return bytes;
    };
    const std::string a = entry({.name = "a"}, noise(1));
    const std::string c = entry({.name = "c"}, noise(2));
    // Noise is stored nearly as it is, so an artifact offset of a + 1024 + k lies in c; the
    // one chosen is inflated into the same piece as the entry before c, after it.
    const std::size_t in_a = a.size() / 2;
    // a is 512 + 1572864 = 1573376 bytes, and 1024 covers the header and one data block of the
    // middle entry, which gives 1674400. The link has no data block, so c begins 512 bytes earlier
    // there and the offset still lies in it.
    const std::size_t in_c = a.size() + 1024 + 100000;
    struct Case {
        std::string name;
        std::string middle;                    // the entry between a and c
        std::optional<std::size_t> changed{};  // an artifact byte changed after verification
        // The cut used below, at a.size() + 5120, leaves b whole, then the header of c and 3584
        // bytes of its data. The gzip layer is built from the cut tar and stays whole, so only the
        // tar reader can object.
        std::optional<std::size_t> tar_cut{};  // the tar cut there before compression
        std::string message;
        std::vector<std::string> made;  // files on disk afterwards (a file is made before it is read)
        // False where the fault lies inside a, which then exists on disk but is not expected at
        // its full length.
        bool a_whole = true;
    };
    const std::string CHANGED = "archive content could not be read: software artifact block changed after verification";
    // In the first two rows the refused entry lies before the changed block, so its own text must
    // win even if the inflating side has already met the fault. In the third the order is reversed
    // and the read error wins. The last two let a and b through and fail inside c.
    const Case cases[] = {
        {"a hostile path before a changed block", entry({.name = "../escape"}, "x"), in_c, {},
         "archive entry ../escape climbs out of the destination", {"a"}},
        {"a link before a changed block", entry({.name = "link", .flag = '2'}), in_c, {},
         "refusing a symbolic link (type flag '2'): extraction here writes regular files and directories and nothing "
         "else, so that no entry can redirect a later write outside the destination",
         {"a"}},
        {"a changed block before a hostile path", entry({.name = "../escape"}, "x"), in_a, {}, CHANGED, {"a"}, false},
        {"a changed block in the last file", entry({.name = "b"}, "b"), in_c, {}, CHANGED, {"a", "b", "c"}},
        {"a tar that ends inside its last file", entry({.name = "b"}, "b"), {}, a.size() + 512 + 512 + 4096,
         "archive ended in the middle of an entry", {"a", "b", "c"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string tar = a + k.middle + c + END;
        if (k.tar_cut) tar.resize(*k.tar_cut);
        const std::string member = testing::gzip_member(tar);
        testing::ArtifactStage s(dir, member);
        if (k.changed) testing::change_byte(s.artifact_path, *k.changed);
        auto r = extract_gzip_tar(s.reader, s.stage_path, LARGE_ALLOWANCE, s.stage.get());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(r.error().message, k.message);
        // link is in none of the made lists, so the loop also checks that a refused link was never
        // created.
        for (const char* name : {"a", "b", "c", "link"}) {
            const std::string path = s.stage_path + "/" + name;
            const bool made = std::find(k.made.begin(), k.made.end(), name) != k.made.end();
            ASSERT_EQ(std::filesystem::exists(path), made) << name;
            if (made && k.a_whole && std::string_view(name) == "a") {
                EXPECT_EQ(std::filesystem::file_size(path), 1536u * 1024u);
            }
        }
        // The file written below holds the unchanged bytes and is verified afresh, so a changed
        // block could not show in it. Only the case with the cut tar goes on to the second check.
        if (k.changed) continue;
        // The same bytes checked on the reading side alone.
        testing::write_file(dir.join("again"), member);
        VerifiedArtifactReader again = testing::verified_reader_of(dir.join("again"));
        ExtractionDestination nowhere = ExtractionDestination::nowhere();
        auto checked = extract_gzip_tar(again, "stage", LARGE_ALLOWANCE, nowhere);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, k.message);
    }
}

// The inflating thread running out of memory fails the extraction where its bytes end, as
// the program's own failure rather than the archive's: at its first read nothing is made,
// at its last the file before is whole. The thread is joined either way.
TEST_F(TarExtraction, AnInflatingThreadThatRunsOutOfMemoryFailsTheExtraction) {
    const auto noise = [](std::uint32_t seed, std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
        return bytes;
    };
    // Noise keeps the artifact near 5 MiB, with a in about the first fifth of it, so the last read
    // falls in the data of c, long after a is complete.
    const std::string tar = entry({.name = "a"}, noise(1, 1 << 20)) + entry({.name = "c"}, noise(2, 4 << 20)) + END;
    const std::string member = testing::gzip_member(tar);
    int reads = 0;
    {
        testing::ArtifactStage s(dir, member);
        // With 0 no read fails. This run only counts the reads made away from the test's own
        // thread, and the count tells the loop below which read is the last for the same member.
        testing::OutOfMemoryOffThisThread counting("read", "software artifact", 0);
        ASSERT_TRUE(extract_gzip_tar(s.reader, s.stage_path, LARGE_ALLOWANCE, s.stage.get()));
        reads = counting.calls();
    }
    const std::string FAILED = "inflating ahead of the writes failed: out of memory";
    struct Case {
        int nth;
        std::string message;
        bool a_whole;
    };
    for (const Case& c : {Case{1, "archive header could not be read: " + FAILED, false},
                          Case{reads, "archive content could not be read: " + FAILED, true}}) {
        SCOPED_TRACE("the artifact's read " + std::to_string(c.nth) + " of " + std::to_string(reads));
        testing::ArtifactStage s(dir, member);
        // Declared outside the inner block, so that the result can be checked after out_of_memory
        // is gone.
        Result<std::vector<ExtractedEntry>> r;
        {
            testing::OutOfMemoryOffThisThread out_of_memory("read", "software artifact", c.nth);
            r = extract_gzip_tar(s.reader, s.stage_path, LARGE_ALLOWANCE, s.stage.get());
            // Shows that the chosen read was reached and failed, so the refusal checked below
            // comes from it and not from something else.
            ASSERT_TRUE(out_of_memory.thrown());
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(r.error().message, c.message);
        // a does not exist when the first read fails, because no header was seen; when the last
        // one fails it has its full 1 MiB.
        EXPECT_EQ(std::filesystem::exists(s.stage_path + "/a"), c.a_whole);
        if (c.a_whole) {
            EXPECT_EQ(std::filesystem::file_size(s.stage_path + "/a"), 1u << 20);
        }
    }
}

}  // namespace
}  // namespace vss::core::archive::tar_extraction_test
