// Decryption of a member's bytes before they reach its decoder.
//
// Traditional PKWARE encryption is the format's own stream cipher: three
// 32-bit keys, stepped through the CRC-32 table by each password byte and
// then by each plaintext byte, give one key-stream byte per data byte.
//
// WinZip AES takes everything cryptographic from libcrypto: PBKDF2-HMAC-SHA1
// (1000 iterations) for the keys, HMAC-SHA1 for the authentication code and
// the AES block function.  Counter mode is assembled here only because the
// format counts little-endian (libcrypto's counter mode counts big-endian):
// counter blocks are laid out in a batch and encrypted with AES in ECB mode
// in one call, which gives the key stream for that many blocks.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>

#include <cstring>

#include "decode/decode.h"
#include "port/port.h"

namespace corvix {

namespace {

// libcrypto is loaded with the first AES member (see port/dynamic.cpp).
#define CORVIX_CRYPTO_FUNCTIONS(X)                                                                           \
    X(CRYPTO_memcmp) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_set_padding)            \
    X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_MAC_CTX_free) X(EVP_MAC_CTX_new) X(EVP_MAC_fetch)      \
    X(EVP_MAC_final) X(EVP_MAC_free) X(EVP_MAC_init) X(EVP_MAC_update) X(EVP_aes_128_ecb) X(EVP_aes_192_ecb) \
    X(EVP_aes_256_ecb) X(EVP_sha1) X(OSSL_PARAM_construct_end) X(OSSL_PARAM_construct_utf8_string)         \
    X(PKCS5_PBKDF2_HMAC)

struct Crypto {
    CORVIX_CRYPTO_FUNCTIONS(CORVIX_FUNCTION_POINTER)
};

// libcrypto's functions, or null when it cannot be loaded.
const Crypto *crypto() {
    static const char *const names[] = {CORVIX_CRYPTO_FUNCTIONS(CORVIX_FUNCTION_NAME)};
    static const Crypto *const loaded =
        load_table<Crypto>(CORVIX_SONAME("libcrypto.so.", OPENSSL_VERSION_MAJOR), names);
    return loaded;
}

}  // namespace

// ---- Secrets -----------------------------------------------------------------------

void wipe_memory(void *data, size_t n) {
    // Not left out by the compiler, though the bytes are not read again.
    if (n != 0) explicit_bzero(data, n);
}

bool Secret::assign(const void *bytes, size_t n) {
    wipe();
    if (n > CAPACITY) return false;
    if (n != 0) std::memmove(bytes_, bytes, n);
    size_ = n;
    return true;
}

void Secret::wipe() {
    wipe_memory(bytes_, sizeof bytes_);
    size_ = 0;
}

// ---- Traditional PKWARE encryption ------------------------------------------------

namespace {

constexpr uint32_t KEY0 = 0x12345678, KEY1 = 0x23456789, KEY2 = 0x34567890;
constexpr uint32_t KEY1_FACTOR = 134775813;

inline uint32_t crc_step(const uint32_t *table, uint32_t crc, uint8_t b) {
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Steps the keys by one plaintext (or password) byte.
inline void update_keys(uint32_t *keys, const uint32_t *table, uint8_t c) {
    keys[0] = crc_step(table, keys[0], c);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * KEY1_FACTOR + 1;
    keys[2] = crc_step(table, keys[2], static_cast<uint8_t>(keys[1] >> 24));
}

inline uint8_t key_stream_byte(const uint32_t *keys) {
    const uint32_t t = (keys[2] | 2) & 0xFFFF;
    return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

void decrypt_traditional(uint32_t *keys, uint8_t *data, size_t n) {
    const uint32_t *table = crc32_byte_table();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = data[i] ^ key_stream_byte(keys);
        data[i] = c;
        update_keys(keys, table, c);
    }
}

}  // namespace

bool TraditionalCipher::start(const Secret &password, const uint8_t *header, uint8_t check) {
    const uint32_t *table = crc32_byte_table();
    keys_[0] = KEY0;
    keys_[1] = KEY1;
    keys_[2] = KEY2;
    for (size_t i = 0; i < password.size(); ++i) update_keys(keys_, table, password.data()[i]);
    uint8_t plain[TRADITIONAL_HEADER_LEN];
    std::memcpy(plain, header, sizeof plain);
    decrypt_traditional(keys_, plain, sizeof plain);
    const bool matches = plain[TRADITIONAL_HEADER_LEN - 1] == check;
    wipe_memory(plain, sizeof plain);
    return matches;
}

void TraditionalCipher::decrypt(uint8_t *data, size_t n) { decrypt_traditional(keys_, data, n); }

// ---- WinZip AES ---------------------------------------------------------------------

namespace {

constexpr int PBKDF2_ITERATIONS = 1000;
constexpr size_t AES_BLOCK = 16;
constexpr size_t MAX_KEY = 32;
constexpr size_t SHA1_LENGTH = 20;

const EVP_CIPHER *block_cipher(const Crypto &c, size_t key_length) {
    switch (key_length) {
        case 16: return c.EVP_aes_128_ecb();
        case 24: return c.EVP_aes_192_ecb();
        default: return c.EVP_aes_256_ecb();
    }
}

}  // namespace

size_t aes_salt_length(unsigned strength) { return strength >= 1 && strength <= 3 ? 4 + 4 * strength : 0; }

AesCipher::~AesCipher() { release(); }

void AesCipher::release() {
    // Key stream exists only once a key was set up: a cipher never started
    // (every member that is not AES-encrypted) has nothing to wipe.
    if (aes_ == nullptr && mac_ == nullptr && counter_ == 0) return;
    // Either is set only when libcrypto was loaded.
    if (aes_ != nullptr) crypto()->EVP_CIPHER_CTX_free(aes_);  // wipes the key schedule
    if (mac_ != nullptr) crypto()->EVP_MAC_CTX_free(mac_);
    aes_ = nullptr;
    mac_ = nullptr;
    wipe_memory(stream_, sizeof stream_);
    stream_at_ = sizeof stream_;
    counter_ = 0;
}

AesCipher::Start AesCipher::start(const Secret &password, unsigned strength, const uint8_t *salt,
                                  const uint8_t *verifier) {
    release();
    failed_ = false;
    const size_t salt_length = aes_salt_length(strength);
    const Crypto *const c = crypto();
    if (salt_length == 0 || c == nullptr) return Start::failed;
    const size_t key_length = 2 * salt_length;  // 16, 24, 32
    // The AES key, the HMAC key, the verifier.
    uint8_t derived[2 * MAX_KEY + AES_VERIFIER_LEN];
    const size_t derived_length = 2 * key_length + AES_VERIFIER_LEN;
    // An empty password is still a password: PBKDF2 takes no null pointer for it.
    static const char empty = '\0';
    const char *pass = password.size() != 0 ? reinterpret_cast<const char *>(password.data()) : &empty;
    if (c->PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt, static_cast<int>(salt_length),
                             PBKDF2_ITERATIONS, c->EVP_sha1(), static_cast<int>(derived_length), derived) != 1) {
        wipe_memory(derived, sizeof derived);
        return Start::failed;
    }
    if (c->CRYPTO_memcmp(derived + 2 * key_length, verifier, AES_VERIFIER_LEN) != 0) {
        wipe_memory(derived, sizeof derived);
        return Start::wrong_password;
    }
    Start result = Start::ok;
    aes_ = c->EVP_CIPHER_CTX_new();
    EVP_MAC *hmac = c->EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = hmac != nullptr ? c->EVP_MAC_CTX_new(hmac) : nullptr;
    c->EVP_MAC_free(hmac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {c->OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 c->OSSL_PARAM_construct_end()};
    if (aes_ == nullptr || mac_ == nullptr ||
        c->EVP_EncryptInit_ex(aes_, block_cipher(*c, key_length), nullptr, derived, nullptr) != 1 ||
        c->EVP_CIPHER_CTX_set_padding(aes_, 0) != 1 ||
        c->EVP_MAC_init(mac_, derived + key_length, key_length, params) != 1) {
        release();
        result = Start::failed;
    }
    wipe_memory(derived, sizeof derived);
    return result;
}

// Lays out the next STREAM_BLOCKS counter blocks and encrypts them.
void AesCipher::refill_key_stream() {
    uint8_t counters[sizeof stream_] = {};
    for (size_t b = 0; b < STREAM_BLOCKS; ++b) {
        uint64_t value = ++counter_;
        for (size_t i = 0; i < 8; ++i, value >>= 8) counters[b * AES_BLOCK + i] = static_cast<uint8_t>(value);
    }
    int length = 0;
    if (failed_ || crypto()->EVP_EncryptUpdate(aes_, stream_, &length, counters, sizeof counters) != 1 ||
        length != static_cast<int>(sizeof stream_)) {
        failed_ = true;
        std::memset(stream_, 0, sizeof stream_);
    }
    stream_at_ = 0;
}

void AesCipher::decrypt(uint8_t *data, size_t n) {
    if (aes_ == nullptr) {
        failed_ = true;
        return;
    }
    if (crypto()->EVP_MAC_update(mac_, data, n) != 1) failed_ = true;
    for (size_t i = 0; i < n;) {
        if (stream_at_ == sizeof stream_) refill_key_stream();
        size_t take = sizeof stream_ - stream_at_;
        if (take > n - i) take = n - i;
        for (size_t k = 0; k < take; ++k) data[i + k] ^= stream_[stream_at_ + k];
        stream_at_ += take;
        i += take;
    }
}

bool AesCipher::authentic(const uint8_t *code) {
    uint8_t full[SHA1_LENGTH];
    size_t length = 0;
    const bool computed = !failed_ && mac_ != nullptr &&
                          crypto()->EVP_MAC_final(mac_, full, &length, sizeof full) == 1 && length == SHA1_LENGTH;
    const bool matches = computed && crypto()->CRYPTO_memcmp(full, code, AES_CODE_LEN) == 0;
    wipe_memory(full, sizeof full);
    release();
    return matches;
}

// ---- The decrypting source ---------------------------------------------------------

size_t DecryptingSource::fetch(const uint8_t **data, size_t limit) {
    const uint8_t *raw = nullptr;
    const size_t n = inner_.fetch(&raw, limit < BUFFER ? limit : BUFFER);
    if (n == 0) return 0;
    std::memcpy(buffer_, raw, n);
    cipher_.decrypt(buffer_, n);
    *data = buffer_;
    return n;
}

int64_t DecryptingSource::read_blocks(uint8_t *dest, int64_t limit) {
    const int64_t n = inner_.read_blocks(dest, limit);
    if (n > 0) cipher_.decrypt(dest, static_cast<size_t>(n));
    return n;
}

}  // namespace corvix
