#include "fuzz_bodies.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "archive/archive.h"
#include "corvix.h"
#include "decode/decode.h"
#include "decoder_harness.h"
#include "extract/extract.h"
#include "os2/os2.h"

namespace corvix_fuzz {

namespace fs = std::filesystem;
using namespace corvix;

namespace {

// Decoder output beyond this is counted but not kept.
constexpr size_t CAPTURE_LIMIT = 1 << 16;
// Inflate's capture sizes, chosen by the input's fifth byte: a target too
// small for inflate to build its output in place, and one large enough for
// Deflate64 to do so (deflate does in CAPTURE_LIMIT already).
constexpr size_t SMALL_CAPTURE = 4096;
constexpr size_t LARGE_CAPTURE = 1 << 19;
size_t inflate_capture(uint8_t choice) {
    switch (choice % 3) {
        case 0: return CAPTURE_LIMIT;
        case 1: return SMALL_CAPTURE;
        default: return LARGE_CAPTURE;
    }
}
// Explode, unshrink and unreduce go on until the declared size is produced
// whatever the input holds, so the size is kept small enough for a run to
// take milliseconds.
constexpr uint32_t SMALL_SIZE_MASK = 0x3FFFF;

uint32_t le32(const uint8_t *p) { return get_u32_le(p); }

std::string describe(const char *what, uint64_t a, uint64_t b) {
    return std::string(what) + " (" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

// A temporary tree for one input: base/l1/l2/l3 holds the root and the
// working directory, so that names climbing up to four levels still land
// inside base, where they are seen.
struct Sandbox {
    std::string base, deep, root, cwd;
    int saved_cwd = -1;

    Sandbox() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvix-fuzz-XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (mkdtemp(text.data()) == nullptr) std::abort();
        base = text.data();
        deep = base + "/l1/l2/l3";
        root = deep + "/root";
        cwd = deep + "/cwd";
        fs::create_directories(root);
        fs::create_directories(cwd);
    }
    ~Sandbox() {
        leave();
        // Extracted directories may carry modes that forbid removal.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
        fs::remove_all(base, ec);
    }
    void enter() {
        saved_cwd = ::open(".", O_RDONLY | O_DIRECTORY);
        if (::chdir(cwd.c_str()) != 0) std::abort();
    }
    void leave() {
        if (saved_cwd >= 0) {
            if (::fchdir(saved_cwd) != 0) std::abort();
            ::close(saved_cwd);
            saved_cwd = -1;
        }
    }
    // Everything in base that is neither under the root nor one of the
    // sandbox's own entries (`keep`, relative to base).
    std::string stray_entries(const std::vector<std::string> &keep) const {
        std::string stray;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string rel = it->path().string().substr(base.size() + 1);
            if (rel == "l1" || rel == "l1/l2" || rel == "l1/l2/l3" || rel == "l1/l2/l3/cwd") continue;
            if (rel == "l1/l2/l3/root" || rel.rfind("l1/l2/l3/root/", 0) == 0) continue;
            bool kept = false;
            for (const auto &k : keep) kept = kept || rel == k;
            if (!kept) stray += " " + rel;
        }
        return stray;
    }
};

// Standard input, output and error on /dev/null while it lives.
struct Silence {
    int saved[3];
    Silence() {
        std::fflush(stdout);
        std::fflush(stderr);
        const int null_fd = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) {
            saved[fd] = ::dup(fd);
            ::dup2(null_fd, fd);
        }
        ::close(null_fd);
        std::clearerr(stdin);
    }
    ~Silence() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(saved[fd], fd);
            ::close(saved[fd]);
        }
        std::clearerr(stdin);
    }
};

std::string run_decoder_input(corvix_test::Decoder decoder, const corvix_test::DecodeSetup &setup,
                              const uint8_t *data, size_t size) {
    const std::string stream(reinterpret_cast<const char *>(data), size);
    corvix_test::run_decoder(decoder, stream, setup);
    return "";
}

}  // namespace

namespace {
// Deflate and Deflate64 read their inputs alike: the declared size, the
// capture's size, the stream.  Both builds of the decoding loop (BMI2 and
// portable) decode it, and must agree in everything.  The stream is decoded
// again with 16 KiB of zero bytes after it, as the start of a large
// member: inflate decodes the blocks of large members through other
// tables (matches in one entry) than those of small ones.
std::string inflate_variant_one(uint16_t method, const uint8_t *data, size_t size) {
    const corvix_test::Decoder decoder = corvix_test::decoder_of(method);
    const corvix_test::Decoder portable = corvix_test::portable_decoder_of(method);
    if (size < 5) return "";
    corvix_test::DecodeSetup setup;
    setup.expected_size = le32(data);
    setup.method = method;
    setup.capture_limit = inflate_capture(data[4]);
    const std::string stream(reinterpret_cast<const char *>(data + 5), size - 5);
    for (const std::string &member : {stream, stream + std::string(16384, '\0')}) {
        const std::string difference = corvix_test::run_difference(corvix_test::run_decoder(decoder, member, setup),
                                                                   corvix_test::run_decoder(portable, member, setup));
        if (!difference.empty()) return difference;
    }
    return "";
}
}  // namespace

std::string inflate_one(const uint8_t *data, size_t size) {
    return inflate_variant_one(8, data, size);
}

std::string inflate64_one(const uint8_t *data, size_t size) {
    return inflate_variant_one(9, data, size);
}

std::string library_one(const uint8_t *data, size_t size) {
    if (size < 5) return "";
    static const uint16_t methods[] = {14, 95, 93};
    const uint16_t method = methods[data[0] % 3];
    corvix_test::DecodeSetup setup;
    setup.expected_size = le32(data + 1) & SMALL_SIZE_MASK;
    setup.method = method;
    setup.capture_limit = CAPTURE_LIMIT;
    return run_decoder_input(corvix_test::decoder_of(method), setup, data + 5, size - 5);
}

std::string explode_one(const uint8_t *data, size_t size) {
    if (size < 6) return "";
    corvix_test::DecodeSetup setup;
    setup.expected_size = le32(data) & SMALL_SIZE_MASK;
    setup.method = 6;
    setup.gp_flags = get_u16_le(data + 4);
    setup.capture_limit = CAPTURE_LIMIT;
    return run_decoder_input(corvix_test::decoder_of(6), setup, data + 6, size - 6);
}

std::string unshrink_one(const uint8_t *data, size_t size) {
    if (size < 5) return "";
    corvix_test::DecodeSetup setup;
    setup.expected_size = le32(data) & SMALL_SIZE_MASK;
    setup.method = 1;
    setup.capture_limit = CAPTURE_LIMIT;
    return run_decoder_input(corvix_test::decoder_of(1), setup, data + 5, size - 5);
}

std::string unreduce_one(const uint8_t *data, size_t size) {
    if (size < 5) return "";
    corvix_test::DecodeSetup setup;
    setup.expected_size = le32(data) & SMALL_SIZE_MASK;
    setup.method = static_cast<uint16_t>(2 + (data[4] & 3));
    setup.capture_limit = CAPTURE_LIMIT;
    return run_decoder_input(corvix_test::decoder_of(setup.method), setup, data + 5, size - 5);
}

namespace {

// libbz2's output of the streams at the start of `stream`, one after
// another while what follows a stream starts another ("BZh" and a level);
// false when libbz2 finds an error or output passes `limit`.
bool libbz2_output(const std::string &stream, size_t limit, std::string *out) {
    size_t at = 0;
    std::vector<char> piece(1 << 16);
    do {
        bz_stream z{};
        if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return false;
        z.next_in = const_cast<char *>(stream.data() + at);
        z.avail_in = static_cast<unsigned>(stream.size() - at);
        int r;
        do {
            z.next_out = piece.data();
            z.avail_out = static_cast<unsigned>(piece.size());
            r = BZ2_bzDecompress(&z);
            out->append(piece.data(), piece.size() - z.avail_out);
        } while (r == BZ_OK && out->size() <= limit && (z.avail_in > 0 || z.avail_out == 0));
        at = stream.size() - z.avail_in;
        BZ2_bzDecompressEnd(&z);
        if (r != BZ_STREAM_END) return false;
    } while (stream.size() - at >= 4 && stream.compare(at, 3, "BZh") == 0 && stream[at + 3] >= '1' &&
             stream[at + 3] <= '9');
    return true;
}

}  // namespace

std::string bunzip2_one(const uint8_t *data, size_t size) {
    if (size < 1) return "";
    // One work space for every input, as one call keeps it for every
    // member: no member may depend on what an earlier one left in it.
    static DecodeWorkspace work;
    work.bunzip2_threads = 1 + (data[0] & 1);
    corvix_test::DecodeSetup setup;
    setup.method = 12;
    setup.capture_limit = CAPTURE_LIMIT;
    const std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);
    const corvix_test::DecodeRun run = corvix_test::run_decoder(corvix_test::decoder_of(12), stream, setup, &work);
    if (run.result != DecodeResult::ok && run.result != DecodeResult::bad_data &&
        run.result != DecodeResult::no_memory)
        return describe("unexpected result", static_cast<uint64_t>(run.result), 0);
    if (run.result != DecodeResult::ok || run.output_count > CAPTURE_LIMIT) return "";
    std::string reference;
    if (!libbz2_output(stream, CAPTURE_LIMIT, &reference)) return "accepted a stream libbz2 rejects";
    if (reference != run.output) return describe("output differs from libbz2's", run.output.size(), reference.size());
    return "";
}

std::string code_table_one(const uint8_t *data, size_t size) {
    if (size < 4) return "";
    const unsigned count = 1 + (data[0] | (data[1] & 1) << 8) % 288;
    // 0xFE and 0xFF stand for the decoders' simple counts 256 and 257.
    const unsigned simple_wanted = data[2] == 0xFF ? 257 : data[2] == 0xFE ? 256 : data[2];
    const unsigned simple_count = simple_wanted < count ? simple_wanted : count;
    int lookup_bits = data[3] % 17;
    data += 4;
    size -= 4;
    uint32_t lengths[288] = {};
    for (unsigned i = 0; i < count && i < size; ++i) lengths[i] = data[i] % 17;
    // Base values and extra-bit counts as the decoders pass them: extras of
    // 0 to 14, or 99 for a symbol that must not occur.
    uint16_t bases[288], extras[288];
    for (unsigned i = 0; i < 288; ++i) {
        bases[i] = static_cast<uint16_t>(1000 + i);
        extras[i] = static_cast<uint16_t>(i % 17 == 16 ? OP_INVALID : i % 15);
    }

    // The handle must stay untouched when the lengths over-subscribe.
    CodeEntry *table = reinterpret_cast<CodeEntry *>(&lookup_bits);
    CodeEntry *const sentinel = table;
    const TableBuild result =
        build_code_table(lengths, count, simple_count, bases, extras, &table, &lookup_bits);
    if (result == TableBuild::oversubscribed)
        return table == sentinel ? "" : "over-subscribed build wrote the handle";
    if (result == TableBuild::no_memory) return "";
    if (result != TableBuild::complete && result != TableBuild::incomplete)
        return describe("unexpected result", static_cast<uint64_t>(result), 0);

    unsigned max_len = 0, per_length[17] = {};
    for (unsigned i = 0; i < count; ++i) {
        ++per_length[lengths[i]];
        if (lengths[i] > max_len) max_len = lengths[i];
    }
    if (max_len == 0) return table == nullptr && lookup_bits == 0 ? "" : "all lengths zero but a table was built";
    if (table == nullptr || lookup_bits < 1 || lookup_bits > 16) return describe("bad root", lookup_bits, 0);

    // Looks up a max_len-bit input pattern; returns the final entry and the
    // bits consumed, or null when a link or width is out of range.
    auto look_up = [&](uint32_t pattern, unsigned *used) -> const CodeEntry * {
        const CodeEntry *t = table;
        unsigned width = static_cast<unsigned>(lookup_bits), consumed = 0;
        for (int level = 0; level < 17; ++level) {
            const CodeEntry *e = &t[(pattern >> consumed) & ((1u << width) - 1)];
            if (e->op > 16 && e->op <= 32) {
                if (e->bits != width || e->next == nullptr) return nullptr;
                consumed += width;
                width = e->op - 16u;
                t = e->next;
                if (consumed + width > 32) return nullptr;
                continue;
            }
            *used = consumed + e->bits;
            return e;
        }
        return nullptr;
    };

    std::string problem;
    // Every code of the canonical assignment must decode to its symbol.
    unsigned next_code[17] = {};
    for (unsigned len = 1, code = 0; len <= 16; ++len) {
        code = (code + (len > 1 ? per_length[len - 1] : 0)) << 1;
        next_code[len] = code;
    }
    for (unsigned s = 0; s < count && problem.empty(); ++s) {
        const unsigned len = lengths[s];
        if (len == 0) continue;
        const unsigned code = next_code[len]++;
        uint32_t reversed = 0;
        for (unsigned b = 0; b < len; ++b)
            if (code & (1u << (len - 1 - b))) reversed |= 1u << b;
        unsigned used = 0;
        const CodeEntry *e = look_up(reversed, &used);
        if (e == nullptr) {
            problem = describe("broken link for symbol", s, len);
            break;
        }
        if (used != len) problem = describe("code length differs for symbol", s, used);
        const bool simple = s < simple_count;
        const unsigned want_op = simple ? (s < 256 ? OP_LITERAL : OP_END_OF_BLOCK) : (extras[s - simple_count] & 0xFF);
        const unsigned want_value = simple ? s : bases[s - simple_count];
        if (e->op != want_op || (want_op != OP_INVALID && e->value != want_value))
            problem = describe("wrong entry for symbol", s, e->op);
    }
    // Every max_len-bit pattern resolves within max_len bits.
    // (A sample of 4096 patterns when the code is longer than 12 bits.)
    for (uint32_t i = 0; i < (1u << std::min(max_len, 12u)) && problem.empty(); ++i) {
        const uint32_t pattern = max_len <= 12 ? i : (i * 0x9E3779B1u) & ((1u << max_len) - 1);
        unsigned used = 0;
        const CodeEntry *e = look_up(pattern, &used);
        if (e == nullptr || used > max_len || used == 0) problem = describe("pattern does not resolve", pattern, used);
    }
    release_code_table(table);
    if (!problem.empty()) return problem;
    return "";
}

std::string match_one(const uint8_t *data, size_t size) {
    if (size < 1) return "";
    const bool ignore_case = (data[0] & 1) != 0;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t split = rest.find('\0');
    const std::string pattern = rest.substr(0, split);
    const std::string name = split == std::string::npos ? std::string() : rest.substr(split + 1);
    const std::string name_text = name.substr(0, name.find('\0'));
    CaseTables tables;
    locale_case_tables(tables);
    const CaseTables *fold = ignore_case ? &tables : nullptr;
    const bool matched = match_pattern(name_text.c_str(), pattern.c_str(), fold);
    // "never" promises that no later start in the name matches either: an
    // enclosing star stops on it.
    if (match_rest(pattern.c_str(), name_text.c_str(), fold) == MatchRest::never)
        for (size_t start = 1; start <= name_text.size(); ++start)
            if (match_rest(pattern.c_str(), name_text.c_str() + start, fold) == MatchRest::yes)
                return describe("never, but a later start matches", start, 0);
    // A pattern without special characters matches only itself.
    if (!ignore_case && pattern.find_first_of("*?[\\") == std::string::npos &&
        matched != (pattern == name_text))
        return "plain pattern matched a different name, or missed itself";
    if (!match_pattern(name_text.c_str(), "*", fold)) return "\"*\" did not match";
    return "";
}

std::string mapname_one(const uint8_t *data, size_t size) {
    if (size < 1) return "";
    const uint8_t flags = data[0];
    std::string name(reinterpret_cast<const char *>(data + 1), size - 1);
    name = name.substr(0, name.find('\0')).substr(0, NAME_LIMIT);

    Sandbox box;
    FILE *const null_stream = std::fopen("/dev/null", "r+");
    if (null_stream == nullptr) std::abort();
    Settings settings;
    settings.io = Streams{null_stream, null_stream, null_stream};
    Options &o = settings.options;
    o.extracting = 1;
    o.quiet = 2;
    o.junk_paths = flags & 1;
    o.spaces_to_underscores = (flags >> 1) & 1;
    o.keep_versions = (flags >> 2) & 1;
    FileSystemRun file_system;
    PathBuilder paths;
    DecodeWorkspace work;
    OutputContext context{settings, file_system, paths, work, "fuzz.zip"};
    Member member;
    static const uint32_t hosts[4] = {HOST_MSDOS, HOST_UNIX, HOST_OS2, HOST_OTHER};
    member.entry.host_system = hosts[(flags >> 3) & 3];
    member.entry.lowercase_name = (flags >> 5) & 1;
    // Typed names (the rename reply) are the user's own choice of path and
    // may go anywhere; only stored names are held under the root.
    const bool typed = false;

    std::string problem;
    box.enter();
    std::vector<char> root(box.root.begin(), box.root.end());
    root.push_back('/');
    root.push_back('\0');
    const PathResult set = paths.set_root(root.data(), true, settings);
    if (set == PathResult::ok || set == PathResult::warn) {
        std::memcpy(member.name, name.c_str(), name.size() + 1);
        bool cleaned = false;
        const PathResult r = map_member_path(context, member, typed, &cleaned);
        if (r == PathResult::ok || r == PathResult::warn) {
            const std::string path = member.name;
            if (path.rfind(box.root + "/", 0) != 0) problem = "mapped path is not under the root: " + path;
            for (const auto &part : fs::path(path))
                if (part == "..") problem = "mapped path climbs: " + path;
            const int fd = ::open(member.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (fd >= 0) ::close(fd);
        }
    }
    box.leave();
    std::fclose(null_stream);
    const std::string stray = box.stray_entries({});
    if (!stray.empty()) problem += " created outside the root:" + stray;
    return problem;
}

std::string archive_one(const uint8_t *data, size_t size) {
    Sandbox box;
    const std::string archive = box.deep + "/in.zip";
    {
        FILE *f = std::fopen(archive.c_str(), "wb");
        if (f == nullptr) std::abort();
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // A password is given, so that encrypted members are decrypted (and
    // never asked for on a terminal the run may have).
    const std::vector<std::vector<std::string>> runs = {
        {"corvix", "-t", "-Pfuzz", archive},
        {"corvix", "-l", "-v", archive},
        {"corvix", "-o", "-Pfuzz", archive, "-d", box.root},
        // Quietly into a fresh directory: small members' output then
        // waits in memory for a worker to write it.
        {"corvix", "-qq", "-o", "-Pfuzz", archive, "-d", box.root + "/quiet"},
    };
    std::string problem;
    for (const auto &words : runs) {
        std::vector<std::vector<char>> text;
        for (const auto &w : words) text.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
        std::vector<char *> argv;
        for (auto &t : text) argv.push_back(t.data());
        argv.push_back(nullptr);
        int result;
        {
            Silence quiet;
            box.enter();
            result = Corvix(static_cast<int>(words.size()), argv.data());
            box.leave();
        }
        static const int allowed[] = {0, 1, 2, 3, 9, 11, 50, 51};
        bool known = false;
        for (int a : allowed) known = known || a == result;
        // Out of memory (4 to 7) is a legitimate answer to a hostile size.
        if (!known && !(result >= 4 && result <= 7)) problem += describe("unexpected result code", result, 0);
    }
    const std::string stray = box.stray_entries({"l1/l2/l3/in.zip"});
    if (!stray.empty()) problem += " created outside the extraction directory:" + stray;
    return problem;
}

}  // namespace corvix_fuzz
