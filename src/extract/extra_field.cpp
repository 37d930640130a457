// Compressed extra fields and the attributes they carry.
//
// A carrier is a 2-byte method, a 4-byte CRC-32 of the uncompressed data and
// the data itself, of a method the table lets carriers use (stored or
// deflated).  It is decoded over a stream of its own, into a memory sink
// that collects every byte into the caller's target, so a list of any
// length comes through whole as long as it fits; the member being
// extracted is not touched.
//
// An extended-attribute block is the first block of an extra field: ID 9,
// data size, the list's uncompressed size (4 bytes) and then the carrier.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/extract.h"

namespace corvix {

namespace {

constexpr uint32_t CARRIER_HEADER_LEN = 6;  // method (2), CRC-32 (4); data follows

// In an extended-attribute block's data: the list size, then the carrier.
constexpr uint32_t EA_CARRIER_OFFSET = 4;

// A deflated list cannot grow beyond this many times its carrier; a larger
// stated size is taken for the damage it is and not allocated.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

}  // namespace

Result decompress_extra_block(OutputContext &ctx, uint8_t *target, uint32_t target_size,
                              const uint8_t *carrier, uint32_t carrier_length) {
    // Without its method and CRC there is nothing that could be checked.
    if (carrier == nullptr || carrier_length < CARRIER_HEADER_LEN) return RC_WARN;
    FieldCursor f(carrier, carrier_length);
    const uint16_t method = f.u16();
    const uint32_t stored_crc = f.u32();
    const uint32_t data_length = f.left();
    const uint8_t *const data = f.data();

    const LentReport report(ctx.report, ctx.settings);
    const MethodInfo *info = find_method(method);
    if (info == nullptr || !info->carries_extra_fields) {
        report->error_now("warning:  unsupported extra field compression type--skipping\n");
        return RC_WARN;
    }
    MemorySink sink(target, target_size);
    DecodeStream stream;
    stream.in_next = data;
    stream.in_end = data + data_length;
    stream.method = method;
    stream.compressed_size = data_length;
    stream.sink = &sink;
    stream.work = &ctx.work;
    stream.notes = ctx.settings.options.quiet == 0 ? &*report : nullptr;
    const DecodeResult r = decode_with(*info, stream);
    Result result = RC_OK;
    if (r != DecodeResult::ok) {
        report->error_now("\n  error:  %s%s\n", failure_words(r), info->decoder_name);
        result = failure_code(r);
    }
    // The sink has already kept what fits; it counted everything.
    const uint64_t n = sink.count();
    if (n != 0 && n > target_size) result = RC_MEM4;
    if (result != RC_OK) return result;

    const uint32_t crc = ~crc32_update(0xFFFFFFFFu, target, static_cast<size_t>(n));
    if (crc != stored_crc) {
        report->error_now("error [%s]:  bad extra field CRC %08lx (should be %08lx)\n",
                          report->show(ctx.archive_name).c_str(), static_cast<unsigned long>(crc),
                          static_cast<unsigned long>(stored_crc));
        return RC_WARN;
    }
    return RC_OK;
}

void restore_extended_attributes(OutputContext &ctx, int fd, const ExtraField &extra) {
    const ExtraSummary &summary = extra.summary();
    if (!summary.ea_block) return;
    // The carrier ends where the block says, or where the field does.
    if (summary.ea.size < EA_CARRIER_OFFSET + CARRIER_HEADER_LEN) return;
    FieldCursor f(summary.ea.data, summary.ea.size);
    const uint32_t list_size = f.u32();
    const uint32_t carrier_length = f.left();
    if (list_size > static_cast<uint64_t>(carrier_length) * DEFLATE_MAX_RATIO) return;

    // Zeroed: a list shorter than its stated size must not expose old heap.
    uint8_t *list = static_cast<uint8_t *>(std::calloc(list_size > 0 ? list_size : 1, 1));
    if (list != nullptr && decompress_extra_block(ctx, list, list_size, f.data(), carrier_length) == RC_OK) {
        attach_ea_list(ctx.fs, fd, list, list_size);
        const Options &o = ctx.settings.options;
        if (!o.test_only && o.quiet < 2) {
            // The list's own first field: its length.
            const long total = list_size >= 4 ? static_cast<long>(FieldCursor(list, list_size).u32()) : 0;
            LentReport(ctx.report, ctx.settings)->say(" (%ld bytes EA's)", total);
        }
    }
    std::free(list);
}

void finish_output_file(OutputContext &ctx, Member &member, int fd) {
    apply_times_and_mode(ctx.fs, fd, prepare_output_file(ctx, member, fd));
}

namespace {

MemberMode mode_of(const Member &member) {
    MemberMode mode;
    mode.created = true;
    mode.attributes = static_cast<int>(member.entry.file_attributes);
    const uint32_t unix_mode = member.entry.external_attributes >> 16;
    if (member.entry.host_system == HOST_UNIX && unix_mode != 0) mode.unix_mode = static_cast<int>(unix_mode);
    return mode;
}

}  // namespace

bool output_file_prepared_unmade(const OutputContext &ctx, const Member &member) {
    return !ctx.paths.long_name_pending && !plan_reads_status(mode_of(member)) && !member.extra.summary().ea_block;
}

TimesAndMode prepare_output_file(OutputContext &ctx, Member &member, int fd) {
    // Everything is applied through the open descriptor, in the order
    // attributes, long name, time, permissions.
    restore_extended_attributes(ctx, fd, member.extra);
    PathBuilder &pb = ctx.paths;
    if (pb.long_name_pending) {
        write_long_name(ctx.fs, fd, pb.pending_long_name.c_str());
        pb.pending_long_name.clear();
        pb.long_name_pending = false;
    }
    return plan_times_and_mode(ctx.fs, fd, member.time, mode_of(member));
}

}  // namespace corvix
