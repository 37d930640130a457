// Every member is decoded from a clean state: whatever a decoder was left
// holding when the member before it ended (input it had not used, bits, a
// window, a model, a library's stream and its counts), the next member
// decodes to its own bytes.  For each method the first of two members
// carries more after its stream: a whole second stream where the decoder
// stops at its stream's end, else bytes that it reads without output, or
// bits that no item takes.  Each pair is tested, printed and extracted,
// plain and under both encryptions, on 1, 2 and 16 threads.  Hundreds of
// valid LZMA members in a row all test OK.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "encryption_fixture.h"
#include "harness.h"
#include "implode_writer.h"
#include "method_streams.h"
#include "sample_data.h"
#include "shrink_writer.h"
#include "zip_builder.h"
#include "zip_reader.h"

namespace corvix_test {
namespace {

const std::string PASSWORD = "clean state";

bool have_7zz() { return std::system("7zz i >/dev/null 2>&1") == 0; }

// ---- Encryption, written from the formats' descriptions ----------------------------
// Traditional PKWARE encryption of a member's data: the 12-byte header,
// whose last byte is the check byte (the CRC's high byte), then the data.
std::string encrypt_traditional(const std::string &data, uint32_t crc) {
    const z_crc_t *table = get_crc_table();
    uint32_t keys[3] = {0x12345678, 0x23456789, 0x34567890};
    const auto update = [&](uint8_t c) {
        keys[0] = table[(keys[0] ^ c) & 0xFF] ^ (keys[0] >> 8);
        keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813 + 1;
        keys[2] = table[(keys[2] ^ (keys[1] >> 24)) & 0xFF] ^ (keys[2] >> 8);
    };
    for (char c : PASSWORD) update(static_cast<uint8_t>(c));
    std::string plain = "header byte";
    plain.push_back(static_cast<char>(crc >> 24));
    plain += data;
    std::string out;
    for (char c : plain) {
        const uint32_t t = (keys[2] | 2) & 0xFFFF;
        out.push_back(static_cast<char>(c ^ static_cast<char>((t * (t ^ 1)) >> 8)));
        update(static_cast<uint8_t>(c));
    }
    return out;
}

// WinZip AES with a 256-bit key: salt, password verifier, the data in
// counter mode (a little-endian counter from 1), and the first 10 bytes of
// the HMAC-SHA1 of the encrypted data.
std::string encrypt_aes(const std::string &data) {
    const std::string salt = "salt of 16 bytes";
    uint8_t derived[2 * 32 + 2];
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(PASSWORD.data(), static_cast<int>(PASSWORD.size()),
                                reinterpret_cast<const uint8_t *>(salt.data()), static_cast<int>(salt.size()), 1000,
                                EVP_sha1(), sizeof derived, derived),
              1);
    EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(aes, EVP_aes_256_ecb(), nullptr, derived, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(aes, 0);
    std::string encrypted = data;
    for (size_t at = 0; at < encrypted.size(); at += 16) {
        uint8_t counter[16] = {}, stream[16];
        uint64_t value = at / 16 + 1;
        for (size_t i = 0; i < 8; ++i, value >>= 8) counter[i] = static_cast<uint8_t>(value);
        int length = 0;
        EXPECT_EQ(EVP_EncryptUpdate(aes, stream, &length, counter, sizeof counter), 1);
        for (size_t i = 0; i < 16 && at + i < encrypted.size(); ++i) encrypted[at + i] ^= static_cast<char>(stream[i]);
    }
    EVP_CIPHER_CTX_free(aes);
    uint8_t code[20];
    unsigned code_length = 0;
    HMAC(EVP_sha1(), derived + 32, 32, reinterpret_cast<const uint8_t *>(encrypted.data()), encrypted.size(), code,
         &code_length);
    return salt + std::string(reinterpret_cast<const char *>(derived + 64), 2) + encrypted +
           std::string(reinterpret_cast<const char *>(code), 10);
}

enum class Lock { none, traditional, aes };

// ---- Member data of each method ------------------------------------------------------
// A reduced stream (methods 2 to 5) of literals: every byte value has
// `followers` as its follower set (or none), and each byte is sent plain,
// 144 escaped.  With `copy_before_start`, the data starts with a copy of
// 8 bytes from 100 back, before the member's first byte: 8 zeros.
std::string reduced(const std::string &data, const std::string &followers, bool copy_before_start = false) {
    BitWriter w;
    for (int x = 255; x >= 0; --x) {
        w.put(static_cast<uint32_t>(followers.size()), 6);
        for (char f : followers) w.put(static_cast<uint8_t>(f), 8);
    }
    const auto byte = [&](uint8_t c) {
        if (!followers.empty()) w.put(1, 1);  // not from the follower set
        w.put(c, 8);
    };
    if (copy_before_start) {
        // 144, then the length's bits (5: 5 + 3 bytes) and high distance
        // bits (0, whatever the factor), then the low distance byte.
        byte(144);
        byte(5);
        byte(99);
    }
    for (char c : data) {
        byte(static_cast<uint8_t>(c));
        if (static_cast<uint8_t>(c) == 144) byte(0);
    }
    return w.finish();
}

// A Zstandard skippable frame holding `content`, which a decoder passes over.
std::string skippable_frame(const std::string &content) {
    std::string frame;
    put32(frame, 0x184D2A53);
    put32(frame, static_cast<uint32_t>(content.size()));
    return frame + content;
}

// Deflate64 streams of each piece, made by 7-Zip; empty without 7zz.
std::vector<std::string> deflate64_streams(const std::vector<std::string> &pieces) {
    if (!have_7zz()) return {};
    TempDir dir;
    std::string names;
    for (size_t i = 0; i < pieces.size(); ++i) {
        write_file(dir.file("p" + std::to_string(i)), pieces[i]);
        names += " p" + std::to_string(i);
    }
    if (std::system(("cd '" + dir.path() + "' && 7zz a -tzip -mm=Deflate64 -mx=9 d64.zip" + names + " >/dev/null")
                        .c_str()) != 0)
        return {};
    std::vector<std::string> streams;
    for (const ZipEntry &e : zip_entries(read_file(dir.file("d64.zip"))))
        if (e.method == 9) streams.push_back(e.data);
    return streams;
}

// Two members of one method: the first one's data (its stream and what
// follows it) and its declared bytes, then the second one's.
struct Pair {
    uint16_t method = 0;
    uint16_t first_flags = 0, second_flags = 0;
    std::string first, first_stream;
    std::string second, second_stream;
};

struct Row {
    const char *label;
    // The pair; method 0xFFFF when its encoder is not installed.
    std::function<Pair()> make;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.label; }

// The members' bytes: text of different seeds, the hidden stream's of the
// second member's size.
const std::string &first_text() {
    static const std::string s = text_data(150000, 21);
    return s;
}
const std::string &second_text() {
    static const std::string s = text_data(30000, 22);
    return s;
}
const std::string &hidden_text() {
    static const std::string s = text_data(30000, 23);
    return s;
}

// The first and second texts, each in the stream `encode` makes of it, the
// first one's followed by `after`.
Pair pair_of(uint16_t method, const std::function<std::string(const std::string &)> &encode, const std::string &after,
             uint16_t flags = 0) {
    Pair p;
    p.method = method;
    p.first_flags = p.second_flags = flags;
    p.first = first_text();
    p.first_stream = encode(p.first) + after;
    p.second = second_text();
    p.second_stream = encode(p.second);
    return p;
}

Pair reduce_pair(uint16_t method) {
    Pair p;
    p.method = method;
    p.first = first_text();
    p.second = std::string(8, '\0') + second_text();
    p.second_stream = reduced(second_text(), "", true);
    // Unreduce stops at the declared size: a second stream after it is never read.
    p.first_stream = reduced(p.first, "ehtn") + p.second_stream;
    return p;
}

const std::vector<Row> &rows() {
    static const std::vector<Row> list = {
        // Large enough for whole blocks read past the reader's buffer.
        {"stored", [] { return pair_of(0, [](const std::string &s) { return s; }, ""); }},
        {"shrunk", [] {
             // Partial clears after the last code change the code table.
             Pair p = pair_of(1, [](const std::string &s) { return shrink(s); }, "");
             p.first_stream = shrink(p.first, 3);
             return p;
         }},
        {"reduced, factor 1", [] { return reduce_pair(2); }},
        {"reduced, factor 2", [] { return reduce_pair(3); }},
        {"reduced, factor 3", [] { return reduce_pair(4); }},
        {"reduced, factor 4", [] { return reduce_pair(5); }},
        {"imploded", [] {
             // Whole bytes after an imploded stream are what its size check
             // reports: the first member's extra is its last byte's unused
             // bits.  The second starts with a match from before its start.
             Pair p;
             p.method = 6;
             p.first_flags = FLAG_8K | FLAG_LITERAL_TREE;
             p.first = first_text();
             const std::string head = first_text().substr(0, 1000), tail = first_text().substr(1000);
             p.first = with_copy(head, 1000, 300) + tail;
             p.first_stream =
                 ImplodedStream(p.first_flags).literals(head).match(1000, 300).literals(tail).finish_with_ones();
             p.second = std::string(8, '\0') + second_text();
             p.second_stream = ImplodedStream(0).match(100, 8).literals(second_text()).finish();
             return p;
         }},
        {"deflated", [] {
             return pair_of(8, [](const std::string &s) { return deflate_raw(s); }, deflate_raw(hidden_text()));
         }},
        {"Deflate64", [] {
             Pair p;
             const std::vector<std::string> streams = deflate64_streams({first_text(), second_text(), hidden_text()});
             if (streams.size() != 3) {
                 p.method = 0xFFFF;
                 return p;
             }
             p.method = 9;
             p.first = first_text();
             p.first_stream = streams[0] + streams[2];
             p.second = second_text();
             p.second_stream = streams[1];
             return p;
         }},
        {"bzip2", [] {
             // A bzip2 stream's header after the first stream would start
             // another: the bytes after it are a deflate stream.
             return pair_of(12, [](const std::string &s) { return bzip2_stream(s, 9); }, deflate_raw(hidden_text()));
         }},
        {"LZMA", [] {
             // After the end marker, a raw LZMA stream of other bytes of the
             // second member's size, as the second member's properties read it.
             return pair_of(14, [](const std::string &s) { return zip_lzma_compress(s); },
                            zip_lzma_compress(hidden_text()).substr(9), 2);
         }},
        {"XZ", [] { return pair_of(95, xz_compress, xz_compress(hidden_text())); }},
        {"Zstandard", [] {
             // Every frame of a member is decoded: another frame would be
             // its output, a skippable one is passed over.
             return pair_of(93, [](const std::string &s) { return zstd_frames({s}); },
                            skippable_frame(zstd_frames({hidden_text()})));
         }},
    };
    return list;
}

void add_member(ZipBuilder &zb, const std::string &name, uint16_t method, uint16_t flags, const std::string &data,
                const std::string &stream, Lock lock) {
    ZipMember &m = zb.add(name, data, method);
    m.flags = flags;
    m.needed_version = 63;
    m.made_by_version = 63;
    m.compressed = stream;
    switch (lock) {
        case Lock::none: break;
        case Lock::traditional:
            m.flags |= 1;
            m.compressed = encrypt_traditional(stream, crc32_of(data));
            break;
        case Lock::aes:
            // AE-1: the CRC is checked too.
            m.flags |= 1;
            m.method = 99;
            m.compressed = encrypt_aes(stream);
            m.local_extra = m.central_extra = aes_field(1, 3, method);
            break;
    }
}

class CleanState : public ::testing::TestWithParam<Row> {};

TEST_P(CleanState, SecondMemberDecodesToItsOwnBytes) {
    const Pair p = GetParam().make();
    if (p.method == 0xFFFF) {
        if (const char *ci = std::getenv("CI"); ci != nullptr && std::strcmp(ci, "true") == 0)
            FAIL() << "7zz is needed for the Deflate64 streams";
        GTEST_SKIP() << "7zz is not installed";
    }
    const struct {
        const char *label;
        Lock lock;
    } locks[] = {{"plain", Lock::none}, {"traditional encryption", Lock::traditional}, {"WinZip AES", Lock::aes}};
    for (const auto &l : locks) {
        SCOPED_TRACE(l.label);
        TempDir dir;
        ZipBuilder zb;
        add_member(zb, "first.txt", p.method, p.first_flags, p.first, p.first_stream, l.lock);
        add_member(zb, "second.txt", p.method, p.second_flags, p.second, p.second_stream, l.lock);
        const std::string zip = zb.write(dir.file("pair.zip"));
        for (const char *threads : {"1", "2", "16"}) {
            SCOPED_TRACE(std::string("CORVIX_THREADS=") + threads);
            RunOptions options;
            options.env = {{"CORVIX_THREADS", threads}};
            const RunResult t = run_corvix({"-t", "-P", PASSWORD, zip}, options);
            EXPECT_EQ(t.status, 0) << t.out << t.err;
            EXPECT_EQ(count_of(t.out, tested_ok("first.txt")), 1u) << t.out << t.err;
            EXPECT_EQ(count_of(t.out, tested_ok("second.txt")), 1u) << t.out << t.err;

            const RunResult piped = run_corvix({"-p", "-P", PASSWORD, zip}, options);
            EXPECT_EQ(piped.status, 0) << piped.err;
            EXPECT_TRUE(piped.out == p.first + p.second) << piped.err;

            const std::string out = dir.file(std::string("out") + threads);
            const RunResult x = run_corvix({"-o", "-P", PASSWORD, zip, "-d", out}, options);
            EXPECT_EQ(x.status, 0) << x.err;
            EXPECT_TRUE(read_file(out + "/first.txt") == p.first);
            EXPECT_TRUE(read_file(out + "/second.txt") == p.second);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, CleanState, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             std::string name;
                             for (const char *c = info.param.label; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// The archive reader's blocks.
constexpr size_t READ_BLOCK = 8192;

// Gives the member added last (its local header starting at `offset`) an
// extra field of no known kind, so that its data ends `past` bytes into a
// block of the reader; returns where the member ends.
size_t end_past_block(ZipMember &m, size_t offset, size_t past) {
    const size_t header = 30 + m.name.size();
    size_t padding = (past + READ_BLOCK - (offset + header + m.compressed->size()) % READ_BLOCK) % READ_BLOCK;
    if (padding < 4) padding += READ_BLOCK;
    put16(m.local_extra, 0x5A5A);
    put16(m.local_extra, static_cast<uint32_t>(padding - 4));
    m.local_extra += std::string(padding - 4, '\0');
    return offset + header + m.local_extra.size() + m.compressed->size();
}

// Valid LZMA members of many sizes, one after another.  Every tenth one's
// data ends 1 to 5 bytes into a block of the archive reader: the end
// marker's bytes come apart from the bytes before them.
TEST(CleanState, HundredsOfLzmaMembersAllTestOk) {
    TempDir dir;
    ZipBuilder zb;
    const int members = 300;
    size_t offset = 0;
    for (int i = 0; i < members; ++i) {
        const std::string data = text_data(1 + (i * 7919) % 20000, static_cast<uint32_t>(100 + i));
        ZipMember &m = zb.add("m" + std::to_string(i), data, 14);
        m.compressed = zip_lzma_compress(data);
        m.flags = 2;
        m.needed_version = 63;
        if (i % 10 == 5) {
            offset = end_past_block(m, offset, 1 + (i / 10) % 5);
        } else {
            offset += 30 + m.name.size() + m.compressed->size();
        }
    }
    const std::string zip = zb.write(dir.file("lzma.zip"));
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("CORVIX_THREADS=") + threads);
        RunOptions options;
        options.env = {{"CORVIX_THREADS", threads}};
        const RunResult t = run_corvix({"-t", zip}, options);
        EXPECT_EQ(t.status, 0) << t.err.substr(0, 500);
        EXPECT_EQ(count_of(t.out, " OK\n"), static_cast<size_t>(members)) << t.err.substr(0, 500);
    }
}

// A first member that fails in the middle of its data leaves nothing
// behind for the second: not the library's stream in a frame, nor the
// bytes gathered for its end.
TEST(CleanState, MemberAfterAFailedOneDecodesToItsOwnBytes) {
    const std::string second = second_text();
    const std::string zstd = zstd_frames({first_text()});
    const std::string short_text = first_text().substr(0, 3000);
    const struct {
        const char *label;
        uint16_t method;
        std::string first, first_stream;
        uint32_t first_size;  // declared
        size_t past_block;    // the first member's data ends this far into a block (0: anywhere)
        const char *report;
        std::string second_stream;
    } rows[] = {
        {"Zstandard cut in a frame", 93, first_text(), zstd.substr(0, zstd.size() / 2),
         static_cast<uint32_t>(first_text().size()), 0, "  error:  invalid compressed data to unzstd\n",
         zstd_frames({second})},
        // The first block read holds all but the member's last 100 bytes:
        // its last bytes are gathered, and its output is refused before
        // they are handed over.
        {"XZ declared shorter than its data", 95, short_text, xz_compress(short_text), 10, 100, " bad length ",
         xz_compress(second)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        ZipBuilder zb;
        ZipMember &m = zb.add("first.txt", row.first, row.method);
        m.compressed = row.first_stream;
        m.ucsize = row.first_size;
        m.needed_version = 63;
        if (row.past_block != 0) end_past_block(m, 0, row.past_block);
        ZipMember &n = zb.add("second.txt", second, row.method);
        n.compressed = row.second_stream;
        n.needed_version = 63;
        const std::string zip = zb.write(dir.file("pair.zip"));
        RunOptions options;
        options.env = {{"CORVIX_THREADS", "1"}};
        const RunResult t = run_corvix({"-t", zip}, options);
        EXPECT_EQ(t.status, 2);
        EXPECT_EQ(count_of(t.out + t.err, row.report), 1u) << t.out << t.err;
        EXPECT_EQ(count_of(t.out, tested_ok("second.txt")), 1u) << t.out << t.err;
        const RunResult piped = run_corvix({"-p", zip}, options);
        EXPECT_EQ(piped.status, 2);
        EXPECT_TRUE(piped.out.size() >= second.size() && piped.out.substr(piped.out.size() - second.size()) == second)
            << piped.err;
    }
}

}  // namespace
}  // namespace corvix_test
