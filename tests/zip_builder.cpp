#include "zip_builder.h"

#include <zlib.h>

#include <stdexcept>

#include "harness.h"

namespace corvix_test {

void put16(std::string &s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string &s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

uint32_t crc32_of(const std::string &data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

std::string deflate_raw(const std::string &data, int level, int strategy) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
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
        if (i + 1 < entries.size()) {
            std::string next;
            put32(next, static_cast<uint32_t>(entry.size()));
            entry.replace(0, 4, next);
        }
        body += entry;
    }
    std::string list;
    put32(list, static_cast<uint32_t>(4 + body.size()));
    return list + body;
}

uint16_t dos_date(int year, int month, int day) {
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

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
    const size_t base = offsets_include_prefix ? 0 : prefix.size();
    std::vector<std::string> payloads;
    std::vector<uint32_t> offsets;
    for (const ZipMember &m : members) {
        std::string payload;
        if (m.compressed)
            payload = *m.compressed;
        else if (m.method == 8)
            payload = deflate_raw(m.data);
        else
            payload = m.data;
        payloads.push_back(payload);
        const uint32_t crc = m.crc.value_or(crc32_of(m.data));
        const uint32_t csize = m.csize.value_or(static_cast<uint32_t>(payload.size()));
        const uint32_t ucsize = m.ucsize.value_or(static_cast<uint32_t>(m.data.size()));
        lay.local_offsets.push_back(out.size());
        offsets.push_back(static_cast<uint32_t>(out.size() - base));
        const std::string lname = m.local_name.value_or(m.name);
        std::string h = "PK";
        h.push_back(3);
        h.push_back(4);
        h.push_back(static_cast<char>(m.needed_version));
        h.push_back(static_cast<char>(m.needed_host));
        put16(h, m.flags | (m.data_descriptor ? 8 : 0));
        put16(h, m.method);
        put16(h, m.mod_time);
        put16(h, m.mod_date);
        put32(h, m.local_crc.value_or(m.data_descriptor ? 0 : crc));
        put32(h, m.local_csize.value_or(m.data_descriptor ? 0 : csize));
        put32(h, m.local_ucsize.value_or(m.data_descriptor ? 0 : ucsize));
        put16(h, static_cast<uint32_t>(lname.size()));
        put16(h, static_cast<uint32_t>(m.local_extra.size()));
        out += h + lname + m.local_extra + payload;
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
        put32(h, csize);
        put32(h, ucsize);
        put16(h, static_cast<uint32_t>(m.name.size()));
        put16(h, static_cast<uint32_t>(m.central_extra.size()));
        put16(h, static_cast<uint32_t>(m.comment.size()));
        put16(h, 0);
        put16(h, m.internal_attributes);
        put32(h, m.external_attributes);
        put32(h, m.local_offset.value_or(offsets[i]));
        out += h + m.name + m.central_extra + m.comment;
    }
    const size_t cd_length = out.size() - cd_start;
    out += after_central;
    lay.end_offset = out.size();
    std::string e = "PK";
    e.push_back(5);
    e.push_back(6);
    put16(e, this_disk.value_or(0));
    put16(e, 0);
    put16(e, entries_this_disk.value_or(total_entries.value_or(static_cast<uint16_t>(members.size()))));
    put16(e, total_entries.value_or(static_cast<uint16_t>(members.size())));
    put32(e, cd_size.value_or(static_cast<uint32_t>(cd_length)));
    put32(e, cd_offset.value_or(static_cast<uint32_t>(cd_start - base)));
    put16(e, comment_length.value_or(static_cast<uint16_t>(comment.size())));
    out += e + comment + trailer;
    if (layout) *layout = lay;
    return out;
}

std::string ZipBuilder::write(const std::string &path, ZipLayout *layout) const {
    write_file(path, build(layout));
    return path;
}

}  // namespace corvix_test
