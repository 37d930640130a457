/*
 * Checks the two member ciphers, the password holder and the decrypting source against encrypted
 * members stored as hex in the fixture, whose plaintext is known. The cipher tests start a cipher
 * with a password, feed it the encrypted text in pieces and compare the result; for AES the
 * authentication code is asked for last, because it covers the bytes decrypted so far. The source
 * tests put a cipher between an in-memory source and a decode stream, then use that same cipher's
 * code to show that the whole text passed through it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "encryption_fixture.h"

using namespace corvix;
using corvix_test::from_hex;
using corvix_test::known_answer_text;

namespace {

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// A failed ASSERT returns from this helper alone, so the calling test goes on with an empty
// secret.
void set(Secret &secret, const std::string &text) { ASSERT_TRUE(secret.assign(text.data(), text.size())); }

// Decrypts `data` in pieces of the given sizes, cycling through them.
std::string decrypt_in_pieces(Cipher &cipher, std::string data, const std::vector<size_t> &pieces) {
    size_t at = 0;
    // The pieces must not all be zero, or the position never advances. With {7, 56} the calls end
    // at 7, 63, 70, 126 and so on.
    for (size_t k = 0; at < data.size(); ++k) {
        const size_t n = std::min(pieces[k % pieces.size()], data.size() - at);
        cipher.decrypt(reinterpret_cast<uint8_t *>(&data[at]), n);
        at += n;
    }
    return data;
}

TEST(TraditionalCipher, DecryptsWhat7ZipEncrypted) {
    const std::string member = from_hex(corvix_test::kTraditionalPrefix);
    // The fixture holds the encryption header and just the start of the text, so the known text is
    // cut to the bytes that follow the header.
    const std::string expected = known_answer_text().substr(0, member.size() - TRADITIONAL_HEADER_LEN);
    for (const std::vector<size_t> &pieces : std::vector<std::vector<size_t>>{{64}, {1}, {7, 56}}) {
        TraditionalCipher cipher;
        Secret password;
        set(password, "corvix");
        // The check byte is the top byte of the CRC. Checking it also steps the keys over the
        // header, which is why decryption continues with the byte after it.
        ASSERT_TRUE(cipher.start(password, bytes(member), corvix_test::TRADITIONAL_CRC >> 24));
        EXPECT_EQ(decrypt_in_pieces(cipher, member.substr(TRADITIONAL_HEADER_LEN), pieces), expected);
    }
}

TEST(TraditionalCipher, WrongPasswordsFailTheCheckByte) {
    const std::string member = from_hex(corvix_test::kTraditionalPrefix);
    // One byte is compared, so about one wrong password in 256 would pass by chance; a password
    // added here has to miss for this particular header.
    for (const char *wrong : {"Corvix", "", "corvix ", "corvi"}) {
        SCOPED_TRACE(wrong);
        TraditionalCipher cipher;
        Secret password;
        set(password, wrong);
        EXPECT_FALSE(cipher.start(password, bytes(member), corvix_test::TRADITIONAL_CRC >> 24));
    }
    // The right password with another check byte fails too.
    TraditionalCipher cipher;
    Secret password;
    set(password, "corvix");
    EXPECT_FALSE(cipher.start(password, bytes(member), (corvix_test::TRADITIONAL_CRC >> 24) ^ 1));
}

struct AesMember {
    std::string salt, verifier, text, code;
    AesMember() {
        const std::string m = from_hex(corvix_test::kAesMember);
        salt = m.substr(0, corvix_test::AES_SALT);
        verifier = m.substr(corvix_test::AES_SALT, AES_VERIFIER_LEN);
        text = m.substr(corvix_test::AES_TEXT_AT, corvix_test::AES_TEXT);
        // The code is whatever follows the text, so its length is asserted before it is used.
        code = m.substr(corvix_test::AES_TEXT_AT + corvix_test::AES_TEXT);
    }
    AesCipher::Start start(AesCipher &cipher, const std::string &password) const {
        Secret secret;
        secret.assign(password.data(), password.size());
        // The cipher derives the salt's length from the strength, so the fixture's salt must fit:
        // strength 3 reads 16 bytes.
        return cipher.start(secret, corvix_test::AES_STRENGTH, bytes(salt), bytes(verifier));
    }
};

TEST(AesCipher, DecryptsAndAuthenticatesWhat7ZipEncrypted) {
    const AesMember m;
    ASSERT_EQ(m.code.size(), AES_CODE_LEN);
    // Pieces across the 16-byte blocks and the batches of key stream.
    for (const std::vector<size_t> &pieces :
         std::vector<std::vector<size_t>>{{1120}, {1}, {15, 17}, {1024, 96}, {1025}, {16}}) {
        AesCipher cipher;
        ASSERT_EQ(m.start(cipher, "corvix"), AesCipher::Start::ok);
        // Pieces of 15 and 17 end at 15, 32, 47 and 64, so calls stop inside a block and the next
        // must resume in the key stream where the last one left it.
        EXPECT_EQ(decrypt_in_pieces(cipher, m.text, pieces), known_answer_text());
        // This releases the cipher's contexts, so it can succeed once per start.
        EXPECT_TRUE(cipher.authentic(bytes(m.code)));
    }
}

TEST(AesCipher, RefusesWrongPasswordsAndAlteredData) {
    const AesMember m;
    {
        AesCipher cipher;
        EXPECT_EQ(m.start(cipher, "Corvix"), AesCipher::Start::wrong_password);
    }
    struct Row {
        const char *label;
        size_t flip_text;  // byte of the encrypted text flipped (npos: none)
        size_t flip_code;  // byte of the code flipped (npos: none)
        size_t cut;        // bytes of text left out at the end
    } rows[] = {
        {"text byte", 700, std::string::npos, 0},
        {"first text byte", 0, std::string::npos, 0},
        {"code byte", std::string::npos, 9, 0},
        {"text cut short", std::string::npos, std::string::npos, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // With the last byte cut, the rest still decrypts correctly; the code alone shows the
        // loss.
        std::string text = m.text.substr(0, m.text.size() - row.cut), code = m.code;
        if (row.flip_text != std::string::npos) text[row.flip_text] ^= 0x01;
        if (row.flip_code != std::string::npos) code[row.flip_code] ^= 0x80;
        AesCipher cipher;
        // The verifier depends on password and salt, not on the text, so altered members still
        // start.
        ASSERT_EQ(m.start(cipher, "corvix"), AesCipher::Start::ok);
        const std::string plain = decrypt_in_pieces(cipher, text, {100});
        if (row.flip_text != std::string::npos) {
            // Counter mode: the flip shows in that one byte alone.
            std::string expected = known_answer_text();
            expected[row.flip_text] ^= 0x01;
            EXPECT_EQ(plain, expected);
        }
        EXPECT_FALSE(cipher.authentic(bytes(code)));
    }
}

TEST(AesCipher, SaltLengthsFollowTheStrength) {
    EXPECT_EQ(aes_salt_length(1), 8u);
    EXPECT_EQ(aes_salt_length(2), 12u);
    EXPECT_EQ(aes_salt_length(3), 16u);
    EXPECT_EQ(aes_salt_length(0), 0u);
    EXPECT_EQ(aes_salt_length(4), 0u);
    AesCipher cipher;
    Secret password;
    const uint8_t zeros[16] = {};
    // Strength 4 gives a salt length of 0, and start returns before it reads either pointer.
    EXPECT_EQ(cipher.start(password, 4, zeros, zeros), AesCipher::Start::failed);
}

TEST(Secret, TooLongIsRefusedAndLeavesNothing) {
    Secret s;
    ASSERT_TRUE(s.assign("abc", 3));
    const std::string long_text(Secret::CAPACITY + 1, 'x');
    // The old content is wiped before the length is checked, so "abc" does not survive the
    // refusal.
    EXPECT_FALSE(s.assign(long_text.data(), long_text.size()));
    EXPECT_EQ(s.size(), 0u);
    const std::string full(Secret::CAPACITY, 'y');
    EXPECT_TRUE(s.assign(full.data(), full.size()));
    EXPECT_EQ(std::string(s.room(), s.size()), full);
}

// A source in memory that hands out at most `piece` bytes at a time and
// can bypass its "buffer" in whole blocks, as the archive reader does.
class BlockSource final : public ByteSource {
public:
    BlockSource(const std::string &data, size_t piece, int64_t block)
        : data_(data), piece_(piece), block_(block) {}
    size_t fetch(const uint8_t **data, size_t limit) override {
        // At the end of the data this is 0, which the decrypting source passes on as its own end.
        const size_t n = std::min({piece_, limit, data_.size() - at_});
        *data = bytes(data_) + at_;
        at_ += n;
        return n;
    }
    // Whole blocks can be read whenever the position is a block boundary.
    int64_t direct_block() const override { return at_ % block_ == 0 ? block_ : 0; }
    int64_t read_blocks(uint8_t *dest, int64_t limit) override {
        int64_t n = std::min<int64_t>(limit, static_cast<int64_t>(data_.size() - at_));
        // Rounded down to whole blocks: a limit of 1000 with blocks of 256 reads 768, and less
        // than one block reads nothing.
        n -= n % block_;
        std::memcpy(dest, data_.data() + at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        ++block_reads;
        return n;
    }
    int block_reads = 0;

private:
    // Held by reference, so the string must outlive the source.
    const std::string &data_;
    size_t piece_;
    int64_t block_;
    size_t at_ = 0;
};

// The stored copy reads whole blocks past the source's buffer: through a
// decrypting source they arrive decrypted too, and the code covers them.
TEST(DecryptingSource, StoredCopyGetsDecryptedBytesByEveryPath) {
    const AesMember m;
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct block reads" : "buffered only");
        BlockSource inner(m.text, 100, 256);
        AesCipher cipher;
        ASSERT_EQ(m.start(cipher, "corvix"), AesCipher::Start::ok);
        DecryptingSource source(inner, cipher);
        std::string out(m.text.size(), '\0');
        MemorySink sink(reinterpret_cast<uint8_t *>(&out[0]), out.size());
        DecodeWorkspace work;
        DecodeStream stream;
        stream.source = &source;
        stream.unfetched = static_cast<int64_t>(m.text.size());
        // Stored data has equal sizes on both sides. Salt, verifier and code are not counted,
        // since the cipher must see the text alone.
        stream.expected_size = m.text.size();
        stream.compressed_size = m.text.size();
        stream.sink = &sink;
        stream.work = &work;
        stream.direct_reads = direct;
        ASSERT_EQ(decode_with(*find_method(0), stream), DecodeResult::ok);
        EXPECT_EQ(out, known_answer_text());
        // Without this, a direct run that fell back to the buffer would pass unnoticed.
        EXPECT_EQ(inner.block_reads > 0, direct);
        EXPECT_TRUE(cipher.authentic(bytes(m.code)));
    }
}

// Bytes a decoder leaves are still run through the code.
TEST(DecryptingSource, SkipRestPassesTheUnusedBytesThroughTheCipher) {
    const AesMember m;
    BlockSource inner(m.text, 300, 4096);
    AesCipher cipher;
    ASSERT_EQ(m.start(cipher, "corvix"), AesCipher::Start::ok);
    DecryptingSource source(inner, cipher);
    DecodeStream stream;
    stream.source = &source;
    stream.unfetched = static_cast<int64_t>(m.text.size());
    // The inner source gives at most 300 bytes per fetch, so part of the text is still unread
    // after this byte.
    ASSERT_EQ(stream.byte(), 'L');
    stream.skip_rest();
    EXPECT_EQ(stream.left(), 0);
    EXPECT_TRUE(cipher.authentic(bytes(m.code)));
}

}  // namespace
