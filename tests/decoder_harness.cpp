#include "decoder_harness.h"

#include <cstdlib>
#include <vector>

#include "archive/archive.h"
#include "decode/decode.h"
#include "extract/extract.h"

namespace corvix_test {

using namespace corvix;

DecodeRun run_decoder(int (*decoder)(), const std::string &stream, const DecodeSetup &setup) {
    static EntryInfo entry;
    entry = EntryInfo{};
    entry.convert_text = setup.convert_text;
    current_entry = &entry;
    option_settings = OptionSettings{};
    option_settings.quiet = 1;
    if (output_sink.conversion_buffer == nullptr)
        output_sink.conversion_buffer = static_cast<uint8_t *>(std::malloc(CONVERSION_BUFFER_SIZE));

    std::vector<uint8_t> input(stream.begin(), stream.end());
    input.push_back(0);  // a valid pointer even for an empty stream
    archive_handle = -1;
    input_buffer.in_ptr = input.data();
    input_buffer.in_count = static_cast<int32_t>(stream.size());
    compressed_left = setup.compressed_size >= 0 ? setup.compressed_size : static_cast<int64_t>(stream.size());
    expected_size = setup.expected_size;
    local_header = LocalHeader{};
    local_header.method = setup.method;
    local_header.gp_flags = setup.gp_flags;
    local_header.csize = static_cast<uint32_t>(compressed_left);
    local_header.ucsize = setup.expected_size;
    reset_bit_reader();

    std::vector<uint8_t> target(setup.capture_limit);
    output_sink.memory_target = target.data();
    output_sink.memory_target_size = static_cast<uint32_t>(target.size());
    output_sink.memory_output_count = 0;
    memory_mode = true;

    DecodeRun run;
    run.result = decoder();
    memory_mode = false;
    run.output_count = output_sink.memory_output_count;
    size_t kept = run.output_count < target.size() ? static_cast<size_t>(run.output_count) : target.size();
    run.output.assign(reinterpret_cast<const char *>(target.data()), kept);
    run.compressed_left = compressed_left;
    output_sink.memory_target = nullptr;
    output_sink.memory_target_size = 0;
    input_buffer.in_ptr = input_buffer.in_buffer;
    input_buffer.in_count = 0;
    current_entry = nullptr;
    return run;
}

}  // namespace corvix_test
