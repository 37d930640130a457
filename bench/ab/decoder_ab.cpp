// bench/decoder-ab.sh's timer: runs the members of each file of members
// (written by the script: method, flags, sizes and compressed bytes) through
// build A, build B and, where every member is deflated, libdeflate, in turn,
// ROUNDS times, and prints each one's least CPU time for the whole file and
// the ratios.  The least time of many alternating rounds is what the
// decoder costs when the machine lets it run; alternating, in both orders,
// keeps a busy moment from favouring one side.
#include <libdeflate.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int decode_A(unsigned, unsigned, uint32_t, const uint8_t *, size_t, uint8_t *, size_t, size_t *);
extern "C" int decode_B(unsigned, unsigned, uint32_t, const uint8_t *, size_t, uint8_t *, size_t, size_t *);

namespace {

struct Member {
    unsigned method, flags;
    uint32_t size;
    std::vector<uint8_t> data;
};

uint64_t cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

bool read_members(const char *path, std::vector<Member> *members) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    uint32_t head[4];  // method, flags, uncompressed size, compressed size
    while (std::fread(head, sizeof head, 1, f) == 1) {
        Member m{head[0], head[1], head[2], std::vector<uint8_t>(head[3] + 1)};
        if (std::fread(m.data.data(), 1, head[3], f) != head[3]) break;
        m.data.resize(head[3]);
        members->push_back(std::move(m));
    }
    std::fclose(f);
    return !members->empty();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: decoder_ab ROUNDS MEMBERS...\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    libdeflate_decompressor *peer = libdeflate_alloc_decompressor();
    for (int a = 2; a < argc; ++a) {
        std::vector<Member> members;
        if (!read_members(argv[a], &members)) {
            std::fprintf(stderr, "decoder_ab: cannot read %s\n", argv[a]);
            return 2;
        }
        size_t largest = 0;
        bool deflated = true;
        for (const Member &m : members) {
            largest = std::max<size_t>(largest, m.size);
            deflated = deflated && m.method == 8;
        }
        std::vector<uint8_t> out(largest + 1);
        const int sides = deflated ? 3 : 2;
        uint64_t best[3] = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
        for (int r = 0; r < rounds; ++r) {
            for (int turn = 0; turn < sides; ++turn) {
                const int side = r % 2 == 0 ? turn : sides - 1 - turn;  // each side first in turn
                const uint64_t start = cpu_ns();
                for (const Member &m : members) {
                    size_t produced = 0;
                    int failed;
                    if (side == 2) {
                        failed = libdeflate_deflate_decompress(peer, m.data.data(), m.data.size(), out.data(),
                                                               out.size(), &produced) != LIBDEFLATE_SUCCESS;
                    } else {
                        failed = (side == 0 ? decode_A : decode_B)(m.method, m.flags, m.size, m.data.data(),
                                                                  m.data.size(), out.data(), out.size(), &produced);
                    }
                    if (failed || produced != m.size) {
                        std::fprintf(stderr, "decoder_ab: side %d failed on a member of %s\n", side, argv[a]);
                        return 1;
                    }
                }
                best[side] = std::min(best[side], cpu_ns() - start);
            }
        }
        std::string name = argv[a];
        name = name.substr(name.find_last_of('/') + 1);
        std::printf("%-16s A %8.3f ms  B %8.3f ms  B's speed over A's %.3f", name.c_str(), best[0] / 1e6,
                    best[1] / 1e6, static_cast<double>(best[0]) / static_cast<double>(best[1]));
        if (deflated) {
            std::printf("  libdeflate %8.3f ms  A %.3f  B %.3f of its speed", best[2] / 1e6,
                        static_cast<double>(best[2]) / static_cast<double>(best[0]),
                        static_cast<double>(best[2]) / static_cast<double>(best[1]));
        }
        std::printf("\n");
    }
    libdeflate_free_decompressor(peer);
    return 0;
}
