/*
 * Assembles ZIP archives in memory, field by field, so that a test can make a well-formed archive
 * or overrule single fields to make a damaged one. Members are gathered by add and may be changed
 * until build runs. Build writes local headers and data first, remembering each payload and
 * offset, then the central directory from those, then the end records. Optional values replace
 * computed ones without altering the bytes around them. Write puts the result on disk, and the
 * small helpers supply integers, extra fields, checksums and compressed data.
 */
#include "zip_builder.h"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "harness.h"

namespace corvix_test {

// Low byte first, as ZIP stores integers; bits above the sixteenth are dropped, so 0x12345 gives
// 45 23.
void put16(std::string &s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string &s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

void put64(std::string &s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}

// The length counts the values only, not the four header bytes: two values give a length of 16 in
// a field of 20 bytes. The caller chooses which values are present and their order.
std::string zip64_field(const std::vector<uint64_t> &values) {
    std::string f;
    put16(f, 1);
    put16(f, static_cast<uint32_t>(8 * values.size()));
    for (uint64_t v : values) put64(f, v);
    return f;
}

std::string unicode_path_field(const std::string &utf8, const std::string &crc_of) {
    std::string f;
    put16(f, 0x7075);
    // The 5 covers the version byte and the four CRC bytes that precede the name.
    put16(f, static_cast<uint32_t>(5 + utf8.size()));
    f.push_back(1);
    put32(f, crc32_of(crc_of));
    return f + utf8;
}

uint32_t crc32_of(const std::string &data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

std::string deflate_raw(const std::string &data, int level, int strategy) {
    z_stream z{};
    // Negative window bits give raw deflate data without the zlib header and trailer, which is the
    // form ZIP members hold.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // All input goes in with one call, so anything but Z_STREAM_END means that the output did not
    // fit or the call failed.
    int r = deflate(&z, Z_FINISH);
    if (r != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string fea2_list(const std::vector<Fea> &entries) {
    std::string body;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Fea &e = entries[i];
        std::string entry;
        put32(entry, 0);
        entry += '\0';
        entry += static_cast<char>(e.name.size());
        put16(entry, static_cast<uint32_t>(e.value.size()));
        entry += e.name + '\0' + e.value;
        while (entry.size() % 4 != 0) entry += '\0';
        // The first four bytes hold the distance to the next entry and stay 0 in the last one. A
        // one-byte name with a three-byte value takes 8 + 1 + 1 + 3 = 13 bytes, padded to 16, so
        // 16 is written.
        if (i + 1 < entries.size()) {
            std::string next;
            put32(next, static_cast<uint32_t>(entry.size()));
            entry.replace(0, 4, next);
        }
        body += entry;
    }
    std::string list;
    // The list's length includes its own four bytes.
    put32(list, static_cast<uint32_t>(4 + body.size()));
    return list + body;
}

// Years count from 1980 in the top seven bits: 15 March 2024 is 44 << 9 | 3 << 5 | 15 = 0x586F.
uint16_t dos_date(int year, int month, int day) {
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Seconds are kept in steps of two, so an odd second is rounded down: 13:45:31 stores 15 for the
// seconds and gives 0x6DAF.
uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// The reference is to the stored member, so fields set through it before build reach the archive.
ZipMember &ZipBuilder::add(const std::string &name, const std::string &data, uint16_t method) {
    ZipMember m;
    m.name = name;
    m.data = data;
    m.method = method;
    members.push_back(m);
    return members.back();
}

std::string ZipBuilder::build(ZipLayout *layout) const {
    ZipLayout lay;
    std::string out = prefix;
    // Recorded offsets differ from positions in out: with a 100-byte prefix that offsets leave
    // out, the first member lies at 100 but is recorded as 0. The layout keeps the real positions.
    const size_t base = offsets_include_prefix ? 0 : prefix.size();
    std::vector<std::string> payloads;
    std::vector<uint64_t> offsets;
    for (const ZipMember &m : members) {
        std::string payload;
        // Ready-made compressed bytes win over the method; without them only method 8 is
        // compressed, and any other method gets the plain data.
        if (m.compressed)
            payload = *m.compressed;
        else if (m.method == 8)
            payload = deflate_raw(m.data);
        else
            payload = m.data;
        payloads.push_back(payload);
        // These overrides reach the local header, the descriptor and the central entry alike,
        // while the local_ ones below change the local header alone.
        const uint32_t crc = m.crc.value_or(crc32_of(m.data));
        const uint32_t csize = m.csize.value_or(static_cast<uint32_t>(payload.size()));
        const uint32_t ucsize = m.ucsize.value_or(static_cast<uint32_t>(m.data.size()));
        lay.local_offsets.push_back(out.size());
        offsets.push_back(virtual_prefix + out.size() - base);
        std::string local_extra = m.local_extra;
        if (m.zip64)
            local_extra = zip64_field({m.zip64_ucsize.value_or(m.data.size()), m.zip64_csize.value_or(payload.size())}) +
                          local_extra;
        const std::string lname = m.local_name.value_or(m.name);
        std::string h = "PK";
        h.push_back(3);
        h.push_back(4);
        h.push_back(static_cast<char>(m.needed_version));
        h.push_back(static_cast<char>(m.needed_host));
        // Flag bit 3 announces that the CRC and sizes follow the data, so the local fields default
        // to 0; with zip64 the sizes are 0xFFFFFFFF instead, pointing to the extra field.
        put16(h, m.local_flags.value_or(m.flags | (m.data_descriptor ? 8 : 0)));
        put16(h, m.local_method.value_or(m.method));
        put16(h, m.mod_time);
        put16(h, m.mod_date);
        put32(h, m.local_crc.value_or(m.data_descriptor ? 0 : crc));
        put32(h, m.local_csize.value_or(m.zip64 ? 0xFFFFFFFF : m.data_descriptor ? 0 : csize));
        put32(h, m.local_ucsize.value_or(m.zip64 ? 0xFFFFFFFF : m.data_descriptor ? 0 : ucsize));
        put16(h, static_cast<uint32_t>(lname.size()));
        put16(h, static_cast<uint32_t>(local_extra.size()));
        out += h + lname + local_extra + payload;
        if (m.data_descriptor) {
            std::string d = "PK";
            d.push_back(7);
            d.push_back(8);
            put32(d, crc);
            put32(d, csize);
            put32(d, ucsize);
            out += d;
        }
    }
    lay.cd_offset = out.size();
    const size_t cd_start = out.size();
    for (size_t i = 0; i < members.size(); ++i) {
        const ZipMember &m = members[i];
        const uint32_t crc = m.crc.value_or(crc32_of(m.data));
        const uint32_t csize = m.csize.value_or(static_cast<uint32_t>(payloads[i].size()));
        const uint32_t ucsize = m.ucsize.value_or(static_cast<uint32_t>(m.data.size()));
        lay.central_offsets.push_back(out.size());
        std::string central_extra = m.central_extra;
        // Unlike the local field, this one has a third value, the local header's offset, because
        // the 32-bit offset below is also set to 0xFFFFFFFF.
        if (m.zip64)
            central_extra = zip64_field({m.zip64_ucsize.value_or(m.data.size()),
                                         m.zip64_csize.value_or(payloads[i].size()),
                                         m.zip64_offset.value_or(offsets[i])}) +
                            central_extra;
        std::string h = "PK";
        h.push_back(1);
        h.push_back(2);
        h.push_back(static_cast<char>(m.made_by_version));
        h.push_back(static_cast<char>(m.made_by_host));
        h.push_back(static_cast<char>(m.needed_version));
        h.push_back(static_cast<char>(m.needed_host));
        put16(h, m.flags | (m.data_descriptor ? 8 : 0));
        put16(h, m.method);
        put16(h, m.mod_time);
        put16(h, m.mod_date);
        put32(h, crc);
        put32(h, m.zip64 ? 0xFFFFFFFF : csize);
        put32(h, m.zip64 ? 0xFFFFFFFF : ucsize);
        put16(h, static_cast<uint32_t>(m.name.size()));
        put16(h, static_cast<uint32_t>(central_extra.size()));
        put16(h, static_cast<uint32_t>(m.comment.size()));
        put16(h, 0);
        put16(h, m.internal_attributes);
        put32(h, m.external_attributes);
        put32(h, m.local_offset.value_or(m.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offsets[i])));
        out += h + m.name + central_extra + m.comment;
    }
    // Measured before after_central is added, so bytes placed between the directory and the end
    // records are not counted in its size.
    const size_t cd_length = out.size() - cd_start;
    out += after_central;
    if (zip64) {
        // Taken before the record is appended, so the locator that follows points at the record's
        // first byte.
        const uint64_t record_at = virtual_prefix + out.size() - base;
        std::string z = "PK";
        z.push_back(6);
        z.push_back(6);
        // The 56-byte record less its signature and this size field, 4 + 8 bytes.
        put64(z, 44);     // size of the rest of the record
        put16(z, 45);     // made by
        put16(z, 45);     // needed
        put32(z, 0);      // this disk
        put32(z, 0);      // disk of the directory
        put64(z, zip64_total_entries.value_or(members.size()));
        put64(z, zip64_total_entries.value_or(members.size()));
        put64(z, cd_length);
        put64(z, virtual_prefix + cd_start - base);
        std::string l = "PK";
        l.push_back(6);
        l.push_back(7);
        put32(l, 0);
        put64(l, record_at);
        put32(l, 1);
        out += z + l;
    }
    lay.end_offset = out.size();
    std::string e = "PK";
    e.push_back(5);
    e.push_back(6);
    put16(e, this_disk.value_or(0));
    put16(e, 0);
    // 0xFFFF sends a reader to the zip64 record for the real count.
    const uint16_t count = zip64 ? 0xFFFF : static_cast<uint16_t>(members.size());
    // Overriding total_entries alone changes both counts; entries_this_disk makes them disagree.
    put16(e, entries_this_disk.value_or(total_entries.value_or(count)));
    put16(e, total_entries.value_or(count));
    put32(e, cd_size.value_or(zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cd_length)));
    put32(e, cd_offset.value_or(zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(virtual_prefix + cd_start - base)));
    // The stated length may differ from the comment written, and the trailer is never counted in
    // it.
    put16(e, comment_length.value_or(static_cast<uint16_t>(comment.size())));
    out += e + comment + trailer;
    if (layout) *layout = lay;
    return out;
}

std::string ZipBuilder::write(const std::string &path, ZipLayout *layout) const {
    const std::string bytes = build(layout);
    if (virtual_prefix == 0) {
        write_file(path, bytes);
        return path;
    }
    // The bytes are written at virtual_prefix, leaving a gap before them that reads as zeros. This
    // gives large real offsets without building the gap in memory.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(virtual_prefix));
    ::close(fd);
    // A short write counts as a failure too.
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace corvix_test
