// Test support: a member source that gives records from a list, in the
// list's order, for driving the listing and the extraction without a
// central directory.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "zip_builder.h"

namespace corvix_test {

// A record as the list gives it: a header's fields and a name.
struct Listed {
    corvix::CentralHeader header;
    std::string name;
};

// Members from a list, in its order; nothing of it comes from central
// headers as far as its callers know.  It reads ahead from the list too.
class ListedSource final : public corvix::MemberSource {
public:
    ListedSource(corvix::ArchiveReader &reader, std::vector<Listed> records)
        : corvix::MemberSource(reader, corvix::SourceFacts{false}), records_(std::move(records)) {}

    Step next(corvix::MemberRecord &record, bool lowercase_option, corvix::NameDecoder &) override {
        if (next_ >= records_.size()) return Step::done;
        const Listed &listed = records_[next_++];
        record.header = listed.header;
        record.info = corvix::entry_of(listed.header, lowercase_option);
        std::memcpy(record.name, listed.name.c_str(), listed.name.size() + 1);
        record.stored_name.clear();
        record.name_has_nul = false;
        record.extra.release();
        record.field_result = corvix::RC_OK;
        return Step::entry;
    }
    bool more() const override { return next_ < records_.size(); }
    void stop() override { next_ = records_.size(); }
    void mark() override {}
    void resume() override {}
    corvix::Result check_end() override { return corvix::RC_OK; }

    size_t given_ahead = 0;  // the records handed to the look-ahead

private:
    void read_ahead(void *context, AheadCall call) override {
        for (size_t k = next_; k < records_.size(); ++k) {
            const corvix::CentralHeader &h = records_[k].header;
            ++given_ahead;
            const corvix::AheadEntry entry{h.local_header_offset, h.method, h.gp_flags, h.csize, h.ucsize,
                                           static_cast<uint16_t>(records_[k].name.size())};
            if (!call(context, entry)) return;
        }
    }

    std::vector<Listed> records_;
    size_t next_ = 0;
};

// The records of an archive's central headers, as `bytes` (built with
// `layout`) holds them, with their members' names.
inline std::vector<Listed> central_records(const std::string &bytes, const ZipLayout &layout,
                                           const std::vector<ZipMember> &members) {
    std::vector<Listed> records;
    for (size_t i = 0; i < members.size(); ++i) {
        const uint8_t *header = reinterpret_cast<const uint8_t *>(bytes.data()) + layout.central_offsets[i];
        records.push_back(Listed{corvix::decode_central_header(header + corvix::SIGNATURE_LEN), members[i].name});
    }
    return records;
}

}  // namespace corvix_test
