// One member's reading and checks (see member_decode.h): the local header
// found and compared with the central entry, the trial reading by the local
// header's values, the password and decryption, and the checks of what was
// decoded.
#include "extract/member_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace corvix {

namespace {

// Counts the bytes of a decoding that writes nothing and their CRC, taking
// none past the member's declared size.
class CheckingSink final : public ByteSink {
public:
    explicit CheckingSink(uint64_t expected) : expected_(expected) {}
    bool put(const uint8_t *data, size_t n) override {
        if (n > expected_ - produced_) {
            overflowed_ = true;
            return false;
        }
        crc_ = crc32_update(crc_, data, n);
        produced_ += n;
        return true;
    }
    bool complete() const { return !overflowed_ && produced_ == expected_; }
    uint32_t crc() const { return ~crc_; }

private:
    uint64_t expected_;
    uint64_t produced_ = 0;
    bool overflowed_ = false;
    uint32_t crc_ = 0xFFFFFFFFu;
};

// The general-purpose flags that change how a member's data is read:
// encryption, and those its method's decoder heeds.
uint16_t decoding_flags(uint16_t method) {
    const MethodInfo *info = find_method(method);
    return GPF_ENCRYPTED | GPF_STRONG_ENCRYPTION | (info != nullptr ? info->flags_read : 0);
}

// Whether a size field of a local header leaves the size to the central
// directory: all ones without a Zip64 field, or zero where a data
// descriptor follows the data.
bool size_deferred(const LocalHeader &l, uint64_t value) {
    return value == ZIP64_MARK32 || ((l.gp_flags & GPF_DATA_DESCRIPTOR) != 0 && value == 0);
}

}  // namespace

// Reports a bad length of a header field.  Returns true when the pass must
// stop (the field's result was above RC_WARN).
bool MemberDecode::field_failed(Result r, const char *what, const char *where, const char *name) {
    if (r == RC_OK) return false;
    raise_to(archive_result_, r);
    if (r <= RC_WARN) return false;
    if (!report_.settle()) return true;
    if (std::strcmp(what, "comment") == 0)
        report_.error_now("\n%s:  bad file comment length\n", show(name).c_str());
    else
        report_.error_now("%s:  bad %s length (%s)\n", show(name).c_str(), what, where);
    return true;
}

void MemberDecode::print_bad_offset(const char *what, int64_t offset) {
    report_.error("file #%d:  bad zipfile offset (%s):  %ld\n", member_ordinal_, what,
                 static_cast<long>(offset));
}

void MemberDecode::print_seek_before_start() {
    report_.error("error [%s]:  attempt to seek before beginning of zipfile\n%s", show(reader_.name()).c_str(),
                 transfer_hint);
}

// Reads the 4 bytes at the member's offset.  Other bytes and a short read
// are reported (a short read also sets RC_BADERR).
LocalSignature MemberDecode::read_local_signature(int64_t offset) {
    uint8_t sig[SIGNATURE_LEN];
    if (reader_.read_bytes(sig, SIGNATURE_LEN) < SIGNATURE_LEN) {
        print_bad_offset("EOF", offset);
        archive_result_ = RC_BADERR;
        return LocalSignature::file_ended;
    }
    if (!is_signature(sig, Signature::local)) {
        print_bad_offset("local header sig", offset);
        return LocalSignature::other_bytes;
    }
    return LocalSignature::found;
}

// Finds the member's local header and reads it with its name and extra
// field.
Located MemberDecode::locate_local_header(Result *end_result, const std::string &central_name,
                                        const std::string &stored_name) {
    const EntryInfo &e = member_.entry;
    // An offset no file reaches stays past the end of this one, without
    // wrapping when the bytes in front of the archive are added.
    const int64_t local_offset = static_cast<int64_t>(std::min<uint64_t>(e.local_offset, INT64_MAX / 2));
    int64_t offset = reader_.extra_bytes + local_offset;
    if (offset < 0) {
        print_seek_before_start();
        if (member_ordinal_ == 0 && reader_.extra_bytes != 0) {
            report_.error("  (attempting to re-compensate)\n");
            saved_extra_bytes_ = reader_.extra_bytes;
            reader_.extra_bytes = 0;
            offset = local_offset;
            archive_result_ = RC_ERR;
        } else {
            archive_result_ = RC_BADERR;
            return Located::skip_member;
        }
    }
    if (reader_.seek_file_position(offset) != RC_OK) {
        print_bad_offset("lseek", offset - offset % INPUT_BLOCK);
        archive_result_ = RC_BADERR;
        return Located::skip_member;
    }
    const LocalSignature sig = read_local_signature(offset);
    if (sig == LocalSignature::file_ended) return Located::skip_member;
    if (sig == LocalSignature::other_bytes) {
        archive_result_ = RC_ERR;
        if (!((member_ordinal_ == 0 && reader_.extra_bytes != 0) ||
              (reader_.extra_bytes == 0 && saved_extra_bytes_ != 0)))
            return Located::skip_member;
        report_.error("  (attempting to re-compensate)\n");
        if (reader_.extra_bytes != 0) {
            saved_extra_bytes_ = reader_.extra_bytes;
            reader_.extra_bytes = 0;
        } else {
            reader_.extra_bytes = saved_extra_bytes_;
        }
        offset = reader_.extra_bytes + local_offset;
        if (offset < 0) {
            print_seek_before_start();
            *end_result = RC_BADERR;
            return Located::end_run;
        }
        if (reader_.seek_file_position(offset) != RC_OK) {
            *end_result = RC_EOF;
            return Located::end_run;
        }
        if (read_local_signature(offset) != LocalSignature::found) {
            archive_result_ = RC_BADERR;
            return Located::skip_member;
        }
    }
    LocalHeader &h = member_.local;
    Result r = read_local_header(reader_, &h);
    if (r != RC_OK) {
        report_.error("\nfile #%d:  bad local header\n", member_ordinal_);
        archive_result_ = r;
        return Located::skip_member;
    }
    StoredName stored;
    if (field_failed(reader_.read_name(h.name_length, member_.name, &stored), "filename", "local",
                     member_.name))
        return Located::skip_member;
    member_.extra.release();
    if (field_failed(reader_.read_extra(h.extra_length, member_.extra), "extra field", "local", member_.name))
        return Located::skip_member;
    apply_zip64(h, member_.extra.summary());
    member_.own_local = h;
    member_.time = e.time;
    member_.time.dos_date = h.mod_date;
    member_.time.dos_time = h.mod_time;
    if (!member_.time.utc) apply_utc_time(member_.time, member_.extra.summary());
    // What is listed is what is tested and written: the member is read as
    // its central entry says.  The local header only places the data.
    std::string differences;
    if (!names_agree(central_name, stored_name, stored)) {
        differences = "name ";
        differences += show(member_.name);
    }
    member_.local_reading_differs = compare_local_header(&differences);
    std::memcpy(member_.name, central_name.c_str(), central_name.size() + 1);
    h.method = e.method;
    h.gp_flags = e.gp_flags;
    h.crc = e.crc32;
    h.csize = e.compressed_size;
    h.ucsize = e.uncompressed_size;
    // No member's data runs past the end of the file: a larger size
    // stands for "to the end", and offsets computed from it cannot wrap.
    if (h.csize > static_cast<uint64_t>(INT64_MAX)) h.csize = INT64_MAX;
    if (!differences.empty()) {
        report_.error("warning:  file #%d:  local header of %s disagrees with the central directory (%s)\n",
                     member_ordinal_, show(central_name.c_str()).c_str(), differences.c_str());
        raise_to(archive_result_, RC_WARN);
    }
    return Located::found;
}

// Whether the local header, whose name was just read into member_.name
// (`stored` says what was read), names the member the central entry names
// (`central_name` as used, `central_stored` as stored where that differs):
// by the same bytes, by the same name once decoded, or by a Unicode Path
// field of either that gives the other's name.
bool MemberDecode::names_agree(const std::string &central_name, const std::string &central_stored,
                             const StoredName &stored) {
    const std::string &central_bytes = central_stored.empty() ? central_name : central_stored;
    // (The central name as used is a central Unicode Path field's, where
    // the central header has one.)
    if (central_bytes == member_.name || central_name == member_.name) return true;
    const ExtraSummary &extra = member_.extra.summary();
    std::string text;
    if (unicode_path_name(extra, &text) && (text == central_bytes || text == central_name)) return true;
    MemberName decoded;
    std::memcpy(decoded, member_.name, sizeof decoded);
    names_.decode(decoded, NameOrigin{member_.own_local.gp_flags, member_.entry.made_by_host, extra.unicode_path.data,
                                      extra.unicode_path.size, &stored, member_.entry.lowercase_name,
                                      member_.entry.is_volume_label});
    return central_name == decoded;
}

// Adds to `differences` each field of the local header (its own values,
// member_.own_local) that disagrees with the central entry, with the local
// value; a field that leaves its value to the central directory agrees.
// Returns whether the local header would have the data read otherwise: by
// another method, length or flags the decoder heeds.
bool MemberDecode::compare_local_header(std::string *differences) const {
    const LocalHeader &l = member_.own_local;
    const EntryInfo &e = member_.entry;
    char text[64];
    const auto add = [&](const char *field) {
        if (!differences->empty()) *differences += ", ";
        *differences += field;
    };
    const bool method = l.method != e.method;
    const bool length = l.csize != e.compressed_size && !size_deferred(l, l.csize);
    const bool flags = ((l.gp_flags ^ e.gp_flags) & decoding_flags(e.method)) != 0;
    if (method) {
        std::snprintf(text, sizeof text, "method %u", static_cast<unsigned>(l.method));
        add(text);
    }
    if (length) {
        std::snprintf(text, sizeof text, "compressed size %llu", static_cast<unsigned long long>(l.csize));
        add(text);
    }
    if (l.ucsize != e.uncompressed_size && !size_deferred(l, l.ucsize)) {
        std::snprintf(text, sizeof text, "size %llu", static_cast<unsigned long long>(l.ucsize));
        add(text);
    }
    if (l.crc != e.crc32 && !((l.gp_flags & GPF_DATA_DESCRIPTOR) != 0 && l.crc == 0)) {
        std::snprintf(text, sizeof text, "CRC %08lx", static_cast<unsigned long>(l.crc));
        add(text);
    }
    if (flags) {
        std::snprintf(text, sizeof text, "flags %04x", static_cast<unsigned>(l.gp_flags));
        add(text);
    }
    return method || length || flags;
}

void MemberDecode::report_decoder_failure(DecodeResult r, const MethodInfo &method,
                                        const DecodeStream &stream) {
    if (r == DecodeResult::wrong_size) {
        // The compressed-size report of explode.
        // The member's compressed data, less an encryption header and code.
        const bool warning = static_cast<int64_t>(stream.compressed_size) >= stream.bytes_used;
        const char *kind = warning ? "warning" : "error";
        const char *fmt =
            "%s  %s:  %lld bytes required to uncompress to %llu bytes;\n    %s      supposed to require %llu "
            "bytes%s%s%s\n";
        const auto used = static_cast<long long>(stream.bytes_used);
        const auto ucsize = static_cast<unsigned long long>(member_.local.ucsize);
        const auto csize = static_cast<unsigned long long>(stream.compressed_size);
        if (o_.quiet)
            report_.error_now(fmt, "", kind, used, ucsize, warning ? "  " : "", csize, " [",
                              show(member_.name).c_str(), "]");
        else
            report_.error_now(fmt, "\n", kind, used, ucsize, warning ? "  " : "", csize, "", "", ".");
        member_result_ = warning ? RC_WARN : RC_ERR;
        return;
    }
    const char *what = failure_words(r);
    if (o_.quiet)
        report_.error_now("  error:  %s%s %s\n", what, method.decoder_name, show(member_.name).c_str());
    else
        report_.error_now("\n  error:  %s%s\n", what, method.decoder_name);
    member_result_ = failure_code(r);
}

// Finds the password of an encrypted member and sets up its decryption:
// reads the header in front of its data (traditional encryption's 12
// bytes, or AES's salt and verifier) and tries passwords on it.  An AES
// member's method becomes the real one its AES field names.  A member that
// cannot be opened is skipped with its message.  The prompt and the
// messages name the member as the archive does.
Unlocked MemberDecode::unlock_member(MemberCipher &cipher, const std::string &central_name) {
    if (!member_.entry.encrypted) return Unlocked::plain;
    const std::string name = show(central_name.c_str());
    LocalHeader &h = member_.local;
    AesField aes{};
    cipher.aes = h.method == METHOD_AES;
    if (cipher.aes) {
        // The central field, which let it in, else the local header's.
        aes = central_aes_;
        if (aes.strength == 0) aes = member_.extra.summary().aes;
        if (aes.strength == 0) {
            report_.error_now("%s:  unknown compression method\n", name.c_str());
            raise_to(archive_result_, RC_WARN);
            return Unlocked::skipped;
        }
        h.method = aes.method;
        cipher.check_crc = aes.vendor_version == 1;
    }
    const size_t salt_length = cipher.aes ? aes_salt_length(aes.strength) : 0;
    const size_t header = cipher.aes ? salt_length + AES_VERIFIER_LEN : TRADITIONAL_HEADER_LEN;
    const size_t code = cipher.aes ? AES_CODE_LEN : 0;
    uint8_t head[AES_MAX_SALT_LEN + AES_VERIFIER_LEN];
    static_assert(sizeof head >= TRADITIONAL_HEADER_LEN, "either header fits");
    if (h.csize < header + code ||
        reader_.read_bytes(head, static_cast<int64_t>(header)) != static_cast<int64_t>(header)) {
        report_.error_now("file #%d:  %s is too short for its encryption; skipped\n", member_ordinal_,
                          name.c_str());
        raise_to(archive_result_, RC_ERR);
        return Unlocked::skipped;
    }
    cipher.data_length = static_cast<int64_t>(h.csize - header - code);
    // The check byte: the CRC's high byte, or, when the local header says a
    // data descriptor follows (the CRC was not known when it was written),
    // the time's.
    const uint8_t check = static_cast<uint8_t>(
        (member_.own_local.gp_flags & GPF_DATA_DESCRIPTOR) ? h.mod_time >> 8 : h.crc >> 24);
    auto attempt = [&](const Secret &password) {
        if (!cipher.aes)
            return cipher.traditional.start(password, head, check) ? Passwords::Attempt::opens
                                                                   : Passwords::Attempt::wrong;
        switch (cipher.aes_cipher.start(password, aes.strength, head, head + salt_length)) {
            case AesCipher::Start::ok: return Passwords::Attempt::opens;
            case AesCipher::Start::wrong_password: return Passwords::Attempt::wrong;
            default: return Passwords::Attempt::failed;
        }
    };
    const Passwords::Outcome outcome = passwords_.unlock(show(reader_.name()).c_str(), name.c_str(), attempt);
    switch (outcome) {
        case Passwords::Outcome::opened: return Unlocked::opened;
        case Passwords::Outcome::incorrect:
            report_.error_now("   skipping: %-22s  incorrect password\n", name.c_str());
            raise_to(archive_result_, RC_ERR);
            break;
        case Passwords::Outcome::none:
            // As when no password could be had at all.
            if (!o_.quiet)
                report_.error_now("   skipping: %-22s  encrypted (no password given)\n", name.c_str());
            ++skipped_count_;
            ++locked_count_;
            ++locked_in_pass2_;
            break;
        case Passwords::Outcome::failed:
            report_.error_now("   skipping: %-22s  decryption could not be set up\n", name.c_str());
            raise_to(archive_result_, RC_ERR);
            break;
    }
    return Unlocked::skipped;
}

// Checks an AES member's authentication code once its data is decoded: the
// data the decoder left is run through the code too, then the code that
// follows the data is compared.  A failure is reported (RC_ERR).
bool MemberDecode::authenticate(DecodeStream &stream, MemberCipher &cipher) {
    stream.skip_rest();
    // Below 0: the decoder asked past the data (which it may do at its end);
    // above: the file ended first.
    uint8_t code[AES_CODE_LEN] = {};
    const bool have_code = stream.unfetched <= 0 && reader_.read_bytes(code, AES_CODE_LEN) == AES_CODE_LEN;
    if (cipher.aes_cipher.authentic(code) && have_code) return true;
    if (o_.quiet) report_.error_now("%-22s ", show(member_.name).c_str());
    report_.error_now(" bad authentication code (altered data or wrong password)\n");
    report_.flush_err();
    member_result_ = RC_ERR;
    return false;
}

// The member's checks once it is decoded: its length, then its CRC.  True
// when the member's progress line is left for the caller to end.
bool MemberDecode::check_member(uint64_t expected_size, bool check_crc) {
    if (!length_right(expected_size)) {
        // However its CRC comes out, a member of another length is not the
        // member the archive declares.
        if (o_.quiet) report_.error_now("%-22s ", show(member_.name).c_str());
        report_.error_now(" bad length %llu  (should be %llu)\n", static_cast<unsigned long long>(sink_.produced()),
                          static_cast<unsigned long long>(expected_size));
        report_.flush_err();
        member_result_ = RC_ERR;
        return false;
    }
    const uint32_t crc = sink_.crc();
    if (crc_right(check_crc)) {
        if (o_.test_only && !o_.quiet) report_.say(" OK\n");
        return !o_.test_only && o_.quiet == 0 && member_result_ == RC_OK;
    }
    if (o_.quiet) report_.error_now("%-22s ", show(member_.name).c_str());
    report_.error_now(" bad CRC %08lx  (should be %08lx)\n", static_cast<unsigned long>(crc),
                      static_cast<unsigned long>(member_.local.crc));
    report_.flush_err();
    member_result_ = RC_ERR;
    return false;
}

// Takes the local header's own method, flags and compressed size for the
// member when its data, so read, has the central size and CRC (the
// central entry's reading failed); whether it took them.
bool MemberDecode::choose_local_reading(int64_t data_start) {
    LocalHeader reading = member_.local;
    const LocalHeader &own = member_.own_local;
    reading.method = own.method;
    reading.gp_flags = own.gp_flags;
    if (!size_deferred(own, own.csize)) reading.csize = std::min<uint64_t>(own.csize, INT64_MAX);
    if (!reading_checks_out(reading, data_start)) return false;
    report_.error("warning:  file #%d:  %s read as its local header describes it\n", member_ordinal_,
                 show(member_.name).c_str());
    member_.local = reading;
    return true;
}

// Whether the member's data at `data_start`, read by `reading` (its
// method, flags and compressed size), decodes without a fault to the
// central size and CRC.  Nothing is written or printed; the reader is
// left anywhere.
bool MemberDecode::reading_checks_out(const LocalHeader &reading, int64_t data_start) {
    const MethodInfo *method = find_method(reading.method);
    if (method == nullptr || method->decode == nullptr || reader_.seek_file_position(data_start) != RC_OK)
        return false;
    CheckingSink sink(member_.entry.uncompressed_size);
    DecodeStream stream;
    stream.source = &reader_;
    stream.unfetched = static_cast<int64_t>(reading.csize);
    stream.method = reading.method;
    stream.flags = reading.gp_flags;
    stream.expected_size = member_.entry.uncompressed_size;
    stream.compressed_size = reading.csize;
    stream.sink = &sink;
    stream.work = &work_;
    const DecodeResult r = decode_with(*method, stream);
    const bool decoded = r == DecodeResult::ok ||
                         (r == DecodeResult::wrong_size && static_cast<int64_t>(reading.csize) >= stream.bytes_used);
    return decoded && sink.complete() && sink.crc() == member_.entry.crc32;
}

}  // namespace corvix
