// decode: the decoders of every method, the stored copy, CRC-32 and the
// table of methods.  Includes base/, and its .cpp files port/ for the
// libraries they load when first needed.
//
// A decoder reads one member's compressed bytes through a DecodeStream and
// hands what it decodes to the stream's ByteSink; it knows nothing of
// archives, files or messages.  Where the bytes come from (the archive
// reader, or a block in memory) is the stream's ByteSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/base.h"

namespace corvix {

// ---- Streams ------------------------------------------------------------------
// Where a decoder's compressed bytes come from.
class ByteSource {
public:
    // Hands out the next bytes of the input, at most `limit` (> 0) of them:
    // points *data at them (valid until the next call) and returns how
    // many; 0 at the end of the input or after a read error.
    virtual size_t fetch(const uint8_t **data, size_t limit) = 0;
    // The size of the whole blocks read_blocks can read now, or 0 when the
    // source cannot bypass its buffer at this point.
    virtual int64_t direct_block() const { return 0; }
    // Reads whole blocks, at most `limit` bytes (a multiple of
    // direct_block()), straight into dest; afterwards the source stands
    // after them as if they had been fetched.  Returns the bytes of whole
    // blocks delivered (0: none).
    virtual int64_t read_blocks(uint8_t *, int64_t) { return 0; }

protected:
    ~ByteSource() = default;
};

// Where decoded bytes go.
class ByteSink {
public:
    // Takes the next decoded bytes.  False once the sink takes no more
    // (output failed, or the member's declared size is passed): the
    // decoder then stops.
    virtual bool put(const uint8_t *data, size_t n) = 0;
    // A buffer in which a decoder may build its output in place, saving
    // the copy into put: its first byte is where the next decoded byte
    // belongs, and *room bytes from there may be written, also beyond the
    // bytes the decoder hands on.  The decoder still hands every byte on
    // through put, in order; those it built here arrive at the pointers
    // where they already are.  Null (the default): no such buffer.
    virtual uint8_t *output_room(size_t *room) {
        *room = 0;
        return nullptr;
    }

protected:
    ~ByteSink() = default;
};

// Collects decoded bytes in memory: every byte is counted, those that fit
// in `capacity` are kept.  A decoder may build its output in the target's
// free room; bytes of the target past those kept may be overwritten.
class MemorySink final : public ByteSink {
public:
    MemorySink(uint8_t *target, size_t capacity) : target_(target), capacity_(capacity) {}
    bool put(const uint8_t *data, size_t n) override;
    uint8_t *output_room(size_t *room) override;
    uint64_t count() const { return count_; }

private:
    uint8_t *target_;
    size_t capacity_;
    uint64_t count_ = 0;
};

struct DecodeWorkspace;

// Where a decoder's remarks on damaged data go ("(incomplete l-tree)  "):
// printed as they come, or kept with the place in the output they belong
// to.
class NoteSink {
public:
    virtual void note(const char *text) = 0;

protected:
    ~NoteSink() = default;
};

// Notes printed straight to a stream.
class FileNotes final : public NoteSink {
public:
    explicit FileNotes(FILE *file) : file_(file) {}
    void note(const char *text) override { std::fputs(text, file_); }

private:
    FILE *file_;
};

// One member's decoding: its compressed input, what its headers declare,
// and where the output goes.
struct DecodeStream {
    // Input.  The bytes in hand are in_next..in_end; `unfetched` counts the
    // member's bytes still with the source, and goes one further below 0
    // for each byte asked for after the member's bytes (or the source's)
    // ran out.  Bytes beyond the member are never fetched.
    const uint8_t *in_next = nullptr;
    const uint8_t *in_end = nullptr;
    int64_t unfetched = 0;
    ByteSource *source = nullptr;  // null: the bytes in hand are all there is

    // The member, as its local header declares it.
    uint16_t method = 0;
    uint16_t flags = 0;            // general-purpose flags
    uint64_t expected_size = 0;    // uncompressed size
    uint64_t compressed_size = 0;  // compressed size

    // Output and work space.
    ByteSink *sink = nullptr;
    DecodeWorkspace *work = nullptr;
    NoteSink *notes = nullptr;  // inflate's notes on incomplete trees; null: none
    bool direct_reads = false;  // the stored copy may read whole blocks past the source's buffer

    // Set by explode when it ends with DecodeResult::wrong_size: the
    // compressed bytes the data took.
    int64_t bytes_used = 0;

    // The member's compressed bytes not yet used, less those asked for
    // past its end.
    int64_t left() const { return (in_end - in_next) + unfetched; }
    // The next byte of the member, or -1 past its end.
    int byte() {
        if (in_next < in_end) return *in_next++;
        if (unfetched > 0) return fetch_byte();
        --unfetched;
        return -1;
    }
    // byte() once the bytes in hand are used up and the source has more.
    int fetch_byte();
    // Brings the next bytes of the member in hand when none are; false (and
    // nothing changed) when there are none.
    bool fetch_more();
    // Drops the bytes in hand and fetches and drops the member's bytes
    // still with the source (through a DecryptingSource, so that an
    // authentication code sees them all).
    void skip_rest();
};

// ---- Results -------------------------------------------------------------------
enum class DecodeResult {
    ok,
    bad_data,  // invalid or truncated data, an invalid code or an incomplete tree
    bad_code,  // a block type or code the format does not have, an over-subscribed code
    bad_tree,  // a tree description that does not give the lengths it must
    no_memory,
    wrong_size,  // explode: the data took other than the declared compressed size (bytes_used)
    stopped,     // the sink took no more (output failed, or passed the declared size)
    too_large,   // the data asks for a dictionary or window over DICTIONARY_LIMIT
    unavailable, // the method's library could not be loaded
};

// ---- Work space ---------------------------------------------------------------
constexpr uint32_t WINDOW_SIZE = 32768;
// The largest dictionary (LZMA, XZ) or window (Zstandard) a member may ask
// for; a larger one is refused, never allocated.
constexpr uint64_t DICTIONARY_LIMIT = uint64_t{256} << 20;

// A kind of decoder state: what a decoder keeps in a work space from one
// member to the next so that it is made once (its tables, buffers, a
// library's decoder), and how it is made clean before every member, so
// that nothing of one member (input in hand, bits, history, model, a
// library's stream and its counts) reaches the next.  Each kind has a slot
// of its own in every work space; the methods' table names the kind each
// method decodes with.
struct StateKind {
    unsigned slot;
    // Makes the state, with the first member that needs it (null: no memory).
    void *(*make)();
    // Before every member, the first one included.  `work` gives the work
    // space's settings (bunzip2's threads and shared blocks).
    void (*clean)(void *state, const DecodeWorkspace &work);
    void (*release)(void *state);
};
constexpr unsigned STATE_SLOTS = 6;

struct MethodInfo;
// Decodes one member with its method's decoder (a method that has one):
// the one way in to a decoder, for every caller.  Makes the method's state
// in the stream's work space when it has none yet (no_memory when it
// cannot), and makes it clean, before the decoder runs.
DecodeResult decode_with(const MethodInfo &method, DecodeStream &stream);

// The decoders' states, owned by one call (or one thread) and reused for
// every member it decodes: each made by the first member that needs it
// and made clean through the methods' table before every member (see
// StateKind), and the work space's settings.
struct DecodeWorkspace {
    DecodeWorkspace() = default;
    ~DecodeWorkspace();
    DecodeWorkspace(const DecodeWorkspace &) = delete;
    DecodeWorkspace &operator=(const DecodeWorkspace &) = delete;

    // The window of explode and unreduce, unshrink's string stack and the
    // stored copy's staging buffer: no state.  A member reads no byte of it
    // that it did not write (explode and unreduce read the positions before
    // the member's first byte as zeros).
    // On a cache line of its own: where the fields around it would put it,
    // unshrink ran 15% slower (2.04 against 2.41 GB/s in bench_historic).
    alignas(64) uint8_t window[WINDOW_SIZE];
    // How often inflate built its fixed-code tables (kept from then on).
    uint32_t fixed_table_builds = 0;
    // When set, explode's code tables may make that many allocations and
    // the next one fails: a test of the out-of-memory path.
    int *table_budget = nullptr;
    // The threads bunzip2 may use for one member, the calling thread
    // included: 1 decodes on the calling thread alone; 0 takes the
    // processor count (at most 4).
    unsigned bunzip2_threads = 0;
    // When set, bunzip2 keeps one block of its own and takes any more it
    // would use from these, shared with the other threads of the run.
    struct Bunzip2Blocks *bunzip2_blocks = nullptr;
    // The owner took a share of bunzip2_blocks for the member: bunzip2
    // takes even its first block from there, and keeps none of its own.
    bool bunzip2_share = false;

private:
    friend DecodeResult decode_with(const MethodInfo &method, DecodeStream &stream);
    struct Slot {
        const StateKind *kind = nullptr;
        void *state = nullptr;
    };
    Slot slots_[STATE_SLOTS];
};

// Bzip2's blocks (up to 5.5 MB each) for the threads of one run, so that
// however many threads decode bzip2 members, at most `shares` blocks exist
// beyond one per work space that keeps its own.  Each block a thread uses
// takes a share; a thread that has no share left goes on with the blocks it
// has, and one that would need a share to start a member leaves the member
// to a thread that keeps a block: nobody waits for a share.
struct Bunzip2Blocks;
Bunzip2Blocks *new_bunzip2_blocks(unsigned shares);  // null: no memory
void free_bunzip2_blocks(Bunzip2Blocks *blocks);     // once no work space uses them
bool take_bunzip2_share(Bunzip2Blocks &blocks);      // false: none is left
void give_bunzip2_share(Bunzip2Blocks &blocks);
// The bytes of the blocks made so far (they are kept for reuse).
size_t bunzip2_blocks_bytes(const Bunzip2Blocks &blocks);

// ---- The methods ------------------------------------------------------------------
// What a member needs beyond its method's state in the work space.
enum class MemberMemory : uint8_t {
    state,        // nothing more
    bzip2_block,  // a bzip2 block, of the run's shared ones when not the work space's own
};

// Everything the rest of the program asks about a method number.
struct MethodInfo {
    uint16_t number;
    const char *list_name;      // the listing's method column ("Defl:" takes a level letter)
    const char *progress_word;  // "%8sing: " of the progress line ("inflat")
    const char *decoder_name;   // in messages: "invalid compressed data to %s"
    // The decoder (null: listed, never decoded), reached through
    // decode_with, and the kind of state it decodes with (null: the window
    // alone).
    DecodeResult (*decode)(DecodeStream &stream, void *state);
    const StateKind *state;
    // The data is the member's bytes as they are: nothing to decode.
    bool stored;
    // A compressed extra field's carrier may be of this method.
    bool carries_extra_fields;
    // The members a worker thread may decode: up to these compressed and
    // uncompressed sizes (0: none).
    uint64_t worker_compressed_limit;
    uint64_t worker_expanded_limit;
    // How many of a member's compressed bytes make one byte's work when
    // workers are woken for it.
    uint8_t bytes_per_work;
    MemberMemory memory;
    // The general-purpose flag bits its decoder heeds (implode's window and
    // trees), as DecodeStream::flags.
    uint16_t flags_read;
};
// The entry of a method number, or null for a number no table row has.
const MethodInfo *find_method(uint16_t method);
// The listing's name of any method number: the table's, or "Unk:%03u".
// `out` has room for 16 characters.
void method_list_name(uint16_t method, uint16_t flags, char *out);
// What a failed decoding means for its member: the words its message starts
// with ("invalid compressed data to ", "not enough memory to ", or the
// refusal of a dictionary over the limit, followed by the method's
// decoder_name) and the member's result code.  Not for ok,
// nor for wrong_size, which is reported with the sizes.
const char *failure_words(DecodeResult r);
Result failure_code(DecodeResult r);

// ---- CRC-32 ----------------------------------------------------------------------
// The CRC step over n bytes; crc is the running (uncomplemented) value,
// all ones at the start.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n);
// The same step through the tables alone (what crc32_update falls back to
// on processors without carry-less multiplication).
uint32_t crc32_update_tables(uint32_t crc, const uint8_t *data, size_t n);
// Whether crc32_update folds with carry-less multiplication here.
bool crc32_folding_in_use();
// The 256 entries of the one-byte step: crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8).
const uint32_t *crc32_byte_table();

// ---- Decryption -------------------------------------------------------------------
// An encrypted member's bytes pass through a DecryptingSource, which hands
// them to the decoder decrypted: every method, the stored copy included,
// reads them as it reads plain ones.  The ciphers work in place, in the
// member's byte order.  Passwords are bytes as typed; nothing here prints
// or keeps them beyond the objects that hold them, which wipe them.

// A password or key while it is in use: a fixed buffer, wiped whenever its
// contents are replaced and when it goes.
class Secret {
public:
    static constexpr size_t CAPACITY = 1024;
    Secret() = default;
    ~Secret() { wipe(); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    // Takes a copy of n bytes; false (and empty) when they do not fit.
    bool assign(const void *bytes, size_t n);
    void assign(const Secret &other) { assign(other.data(), other.size()); }
    void wipe();
    const uint8_t *data() const { return bytes_; }
    size_t size() const { return size_; }
    // For reading a password straight in: its room, then its length.
    char *room() { return reinterpret_cast<char *>(bytes_); }
    void set_size(size_t n) { size_ = n < CAPACITY ? n : CAPACITY; }

private:
    uint8_t bytes_[CAPACITY] = {};
    size_t size_ = 0;
};
// Clears memory in a way the compiler cannot leave out.
void wipe_memory(void *data, size_t n);

// Decrypts a member's bytes, in order, in place.
class Cipher {
public:
    virtual void decrypt(uint8_t *data, size_t n) = 0;

protected:
    ~Cipher() = default;
};

// Traditional PKWARE encryption: three 32-bit keys stepped through CRC-32
// by the password and then by each decrypted byte.  The member's data
// starts with a 12-byte encrypted header whose last byte is a check byte.
constexpr size_t TRADITIONAL_HEADER_LEN = 12;
class TraditionalCipher final : public Cipher {
public:
    TraditionalCipher() = default;
    ~TraditionalCipher() { wipe_memory(keys_, sizeof keys_); }
    TraditionalCipher(const TraditionalCipher &) = delete;
    TraditionalCipher &operator=(const TraditionalCipher &) = delete;

    // Sets the keys from the password and decrypts a copy of the 12-byte
    // header with them.  True when its last byte is `check`; a wrong
    // password passes 1 time in 256 (the CRC check catches it).
    bool start(const Secret &password, const uint8_t *header, uint8_t check);
    void decrypt(uint8_t *data, size_t n) override;

private:
    uint32_t keys_[3] = {};
};

// WinZip AES (method 99): PBKDF2-HMAC-SHA1 over the password and a salt
// gives an AES key, an HMAC-SHA1 key and a 2-byte password verifier; the
// data is AES in counter mode with a little-endian counter from 1, and an
// authentication code (the HMAC of the encrypted data, cut to 10 bytes)
// follows it.  AES, HMAC and PBKDF2 are libcrypto's.
constexpr size_t AES_VERIFIER_LEN = 2;
constexpr size_t AES_CODE_LEN = 10;
constexpr size_t AES_MAX_SALT_LEN = 16;
// The salt's length for a strength (1, 2, 3: 128, 192, 256-bit keys), or 0
// for a strength that does not exist.
size_t aes_salt_length(unsigned strength);

class AesCipher final : public Cipher {
public:
    AesCipher() = default;
    ~AesCipher();
    AesCipher(const AesCipher &) = delete;
    AesCipher &operator=(const AesCipher &) = delete;

    enum class Start { ok, wrong_password, failed };  // failed: libcrypto could not set up
    // Derives the keys from the password and the salt of the strength's
    // length; ok when the 2 verifier bytes match.  A wrong password passes
    // 1 time in 65536 (the authentication code catches it).
    Start start(const Secret &password, unsigned strength, const uint8_t *salt, const uint8_t *verifier);
    // Adds the encrypted bytes to the authentication code, then decrypts them.
    void decrypt(uint8_t *data, size_t n) override;
    // Whether `code` (AES_CODE_LEN bytes) is the authentication code of
    // every byte decrypted since start, compared in constant time.  Ends
    // the member: call once.
    bool authentic(const uint8_t *code);

private:
    void refill_key_stream();
    void release();

    struct evp_cipher_ctx_st *aes_ = nullptr;
    struct evp_mac_ctx_st *mac_ = nullptr;
    bool failed_ = false;  // libcrypto failed after start: nothing is authentic
    uint64_t counter_ = 0;
    static constexpr size_t STREAM_BLOCKS = 64;
    uint8_t stream_[16 * STREAM_BLOCKS] = {};  // key stream not yet used: stream_[stream_at_..]
    size_t stream_at_ = sizeof stream_;
};

// A decoder's input through a cipher: the bytes of `inner` (the member's
// encrypted data, no more) handed out decrypted.  Whole blocks read past
// the inner source's buffer are decrypted where they land.
class DecryptingSource final : public ByteSource {
public:
    DecryptingSource(ByteSource &inner, Cipher &cipher) : inner_(inner), cipher_(cipher) {}
    size_t fetch(const uint8_t **data, size_t limit) override;
    int64_t direct_block() const override { return inner_.direct_block(); }
    int64_t read_blocks(uint8_t *dest, int64_t limit) override;

private:
    static constexpr size_t BUFFER = 16384;
    ByteSource &inner_;
    Cipher &cipher_;
    uint8_t buffer_[BUFFER];
};

// ---- Prefix-code tables (explode) ---------------------------------------------------
constexpr uint8_t OP_END_OF_BLOCK = 15;
constexpr uint8_t OP_LITERAL = 16;
constexpr uint8_t OP_INVALID = 99;

// One slot of a code table.  op 0..14: value plus op extra bits; 15 end of
// block; 16 literal (value is the symbol); 17..32 link to `next`, indexed
// by op - 16 further bits; 99 no symbol.
struct CodeEntry {
    uint8_t op;
    uint8_t bits;
    union {
        uint16_t value;
        CodeEntry *next;
    };
};

enum class TableBuild { complete, incomplete, oversubscribed, no_memory };
// Builds the canonical code for `count` lengths (0..16 each, count 1..288).
// complete; incomplete (table usable, spare patterns invalid);
// oversubscribed (nothing built, *table untouched); no_memory (nothing
// left allocated).  *lookup_bits: in, the preferred root width; out, the
// width used (0 and a null table when every length is 0).  When
// allocation_budget is given, that many table allocations succeed and the
// next one fails (a test of the out-of-memory path).
TableBuild build_code_table(const uint32_t *lengths, unsigned count, unsigned simple_count,
                            const uint16_t *bases, const uint16_t *extras, CodeEntry **table,
                            int *lookup_bits, int *allocation_budget = nullptr);
// Releases a build (the root and every table chained after it). Null is fine.
void release_code_table(CodeEntry *table);

extern const uint16_t bit_mask[17];

}  // namespace corvix
