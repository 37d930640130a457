// Compressed extra fields.  A carrier is a 2-byte method, a 4-byte CRC-32 of
// the uncompressed data and the data itself, stored or deflated.  Deflated
// carriers reuse inflate: the input buffer is pointed at the carrier and the
// sink's memory mode collects every byte inflate hands on into the caller's
// target, so a list of any length comes through whole as long as it fits.
#include <cstdio>
#include <cstring>

#include "decode/decode.h"
#include "extract/extract.h"

namespace corvix {

namespace {

constexpr uint16_t CARRIER_STORED = 0;
constexpr uint16_t CARRIER_DEFLATED = 8;
constexpr uint32_t CARRIER_HEADER_LEN = 6;  // method (2), CRC-32 (4); data follows

}  // namespace

int decompress_extra_block(uint8_t *target, uint32_t target_size, const uint8_t *carrier,
                           uint32_t carrier_length) {
    // Without its method and CRC there is nothing that could be checked.
    if (carrier == nullptr || carrier_length < CARRIER_HEADER_LEN) return RC_WARN;
    const uint16_t method = get_u16_le(carrier);
    const uint32_t stored_crc = get_u32_le(carrier + 2);
    const uint32_t data_length = carrier_length - CARRIER_HEADER_LEN;

    uint8_t *const saved_ptr = input_buffer.in_ptr;
    const int32_t saved_count = input_buffer.in_count;
    input_buffer.in_ptr = const_cast<uint8_t *>(carrier + CARRIER_HEADER_LEN);
    input_buffer.in_count = static_cast<int32_t>(data_length);
    compressed_left = data_length;
    memory_mode = true;

    int result = RC_OK;
    uint64_t n = 0;
    switch (method) {
    case CARRIER_STORED:
        n = data_length;
        if (n > target_size)
            result = RC_MEM4;
        else
            std::memcpy(target, carrier + CARRIER_HEADER_LEN, data_length);
        break;
    case CARRIER_DEFLATED: {
        OutputSink &s = output_sink;
        s.memory_target = target;
        s.memory_target_size = target_size;
        s.memory_output_count = 0;
        const int r = inflate();
        if (r != 0) {
            std::fprintf(stderr, "\n  error:  %s%s\n",
                         r == 3 ? "not enough memory to " : "invalid compressed data to ", "inflate");
            result = r == 3 ? RC_MEM3 : RC_ERR;
        }
        // The sink has already copied what fits; it counted everything.
        n = s.memory_output_count;
        if (n != 0 && n > target_size) result = RC_MEM4;
        s.memory_target = nullptr;
        s.memory_target_size = 0;
        break;
    }
    default:
        std::fprintf(stderr, "warning:  unsupported extra field compression type--skipping\n");
        result = RC_WARN;
        break;
    }

    input_buffer.in_ptr = saved_ptr;
    input_buffer.in_count = saved_count;
    memory_mode = false;
    if (result != RC_OK) return result;

    const uint32_t crc = ~crc32_update(0xFFFFFFFFu, target, static_cast<size_t>(n));
    if (crc != stored_crc) {
        std::fprintf(stderr, "error [%s]:  bad extra field CRC %08lx (should be %08lx)\n",
                     archive_name, static_cast<unsigned long>(crc),
                     static_cast<unsigned long>(stored_crc));
        return RC_WARN;
    }
    return RC_OK;
}

}  // namespace corvix
