// Test support: the data of LZMA, XZ and Zstandard members, made by
// liblzma and libzstd.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zip_builder.h"

namespace corvix_test {

// One XZ stream of data (preset 6, CRC-64).
inline std::string xz_compress(const std::string &data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t pos = 0;
    const lzma_ret r = lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                               reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                               reinterpret_cast<uint8_t *>(out.data()), &pos, out.size());
    EXPECT_EQ(r, LZMA_OK);
    out.resize(pos);
    return out;
}

// The ZIP LZMA header (encoder version, properties size, properties) and
// liblzma's raw LZMA1 stream, which ends with an end marker.
inline std::string zip_lzma_compress(const std::string &data, uint32_t dictionary = 1u << 20) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = dictionary;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    size_t pos = 0;
    const lzma_ret r =
        lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                               reinterpret_cast<uint8_t *>(out.data()), &pos, out.size());
    EXPECT_EQ(r, LZMA_OK);
    out.resize(pos);
    std::string header = {9, 20, 5, 0};
    header += static_cast<char>((options.pb * 5 + options.lp) * 9 + options.lc);
    put32(header, dictionary);
    return header + out;
}

// Each piece as a Zstandard frame of its own, without the content size, so
// that every frame header carries a window descriptor.
inline std::string zstd_frames(const std::vector<std::string> &pieces) {
    std::string out;
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    for (const std::string &piece : pieces) {
        ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
        std::string frame(ZSTD_compressBound(piece.size()), '\0');
        const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), piece.data(), piece.size());
        EXPECT_FALSE(ZSTD_isError(n));
        frame.resize(n);
        out += frame;
    }
    ZSTD_freeCCtx(cctx);
    return out;
}

}  // namespace corvix_test
