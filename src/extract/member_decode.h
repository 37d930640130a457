// One member's reading and checks, for the extraction driver: its local
// header found and compared with its central entry, its password found and
// its decryption set up, its decoder's failures reported, and its length,
// CRC and authentication code checked.  The driver decides what is done
// with the member; this says what the archive holds.
#pragma once

#include <cstdint>
#include <string>

#include "extract/extract.h"

namespace corvix {

// How finding a member's local header went.
enum class Located { found, skip_member, end_run };

// What stands at a member's offset.
enum class LocalSignature { found, other_bytes, file_ended };

// Whether a member's data can be read: plain, opened by a password, or
// skipped (with its message given).
enum class Unlocked { plain, opened, skipped };

// The decryption of the member being processed.
struct MemberCipher {
    bool aes = false;
    bool check_crc = true;    // AE-2 members store no CRC: their authentication code is the check
    int64_t data_length = 0;  // the encrypted data, without the header in front and the code after it
    TraditionalCipher traditional;
    AesCipher aes_cipher;
    Cipher &active() { return aes ? static_cast<Cipher &>(aes_cipher) : traditional; }
};

// What the run lends the reading of its members: the counts and results a
// member's reading changes, each the run's own field.
struct MemberDecodeCounts {
    Result &archive_result;        // raised by what is found wrong
    Result &member_result;         // the member's, set by its checks
    const int &member_ordinal;     // the member's number in the archive, for messages
    unsigned long &skipped_count;  // members skipped
    unsigned long &locked_count;   // those skipped for want of a password
    int &locked_in_pass2;          // those of them that pass 2 reached
};

// The reading of the member of pass 2.  Its messages go through the run's
// report: those about where it lies and about its headers once the held
// output is settled, those from its password on as they come.
class MemberDecode {
public:
    MemberDecode(const Settings &settings, ArchiveReader &reader, NameDecoder &names, DecodeWorkspace &work,
                 Passwords &passwords, RunReport &report, Member &member, const AesField &central_aes,
                 const OutputSink &sink, const MemberDecodeCounts &counts)
        : report_(report),
          member_(member),
          central_aes_(central_aes),
          sink_(sink),
          reader_(reader),
          names_(names),
          work_(work),
          passwords_(passwords),
          o_(settings.options),
          archive_result_(counts.archive_result),
          member_result_(counts.member_result),
          member_ordinal_(counts.member_ordinal),
          skipped_count_(counts.skipped_count),
          locked_count_(counts.locked_count),
          locked_in_pass2_(counts.locked_in_pass2) {}
    MemberDecode(const MemberDecode &) = delete;
    MemberDecode &operator=(const MemberDecode &) = delete;

    // Reports a bad length of a header field.  Returns true when the pass
    // must stop (the field's result was above RC_WARN, or settling the held
    // output ended the run).
    bool field_failed(Result r, const char *what, const char *where, const char *name);
    // Finds the member's local header and reads it with its name and extra
    // field, the member read as its central entry says; a disagreeing local
    // header is reported.  end_run sets *end_result.
    Located locate_local_header(Result *end_result, const std::string &central_name,
                                const std::string &stored_name);
    void print_bad_offset(const char *what, int64_t offset);
    // Whether the member's data at `data_start`, read by `reading`, decodes
    // without a fault to the central size and CRC (nothing written or
    // printed; the reader is left anywhere).
    bool reading_checks_out(const LocalHeader &reading, int64_t data_start);
    // Takes the local header's own reading for the member when its data so
    // read checks out; whether it took it.
    bool choose_local_reading(int64_t data_start);
    // Finds the member's password and sets up its decryption; a member that
    // cannot be opened is skipped with its message.
    Unlocked unlock_member(MemberCipher &cipher, const std::string &central_name);
    // Checks an AES member's authentication code once its data is decoded
    // (a failure is reported, RC_ERR).
    bool authenticate(DecodeStream &stream, MemberCipher &cipher);
    void report_decoder_failure(DecodeResult r, const MethodInfo &method, const DecodeStream &stream);
    // The member's checks once it is decoded: its length, then its CRC.
    // True when the member's progress line is left for the caller to end.
    bool check_member(uint64_t expected_size, bool check_crc);
    // The member's checks, as check_member makes them: its length, its CRC.
    bool length_right(uint64_t expected_size) const {
        return !sink_.overflowed() && sink_.produced() == expected_size;
    }
    bool crc_right(bool check_crc) const { return !check_crc || sink_.crc() == member_.local.crc; }

private:
    bool names_agree(const std::string &central_name, const std::string &central_stored, const StoredName &stored);
    bool compare_local_header(std::string *differences) const;
    LocalSignature read_local_signature(int64_t offset);
    void print_seek_before_start();
    std::string show(const char *text) const { return report_.show(text); }

    // The reading's state.  The run's: its report_, the member of pass 2
    // (member_, its central AES field central_aes_) and the output sink_
    // its bytes went to.  The call's: the archive's reader_, the name
    // decoder names_, the work space work_ (for trial readings),
    // passwords_, and the options o_.  The run's counts and results, from
    // archive_result_ on.  Its own: saved_extra_bytes_, the bytes in front
    // of the archive that the offsets were found not to count (restored
    // when they turn out to count after all).
    RunReport &report_;
    Member &member_;
    const AesField &central_aes_;
    const OutputSink &sink_;
    ArchiveReader &reader_;
    NameDecoder &names_;
    DecodeWorkspace &work_;
    Passwords &passwords_;
    const Options &o_;
    Result &archive_result_;
    Result &member_result_;
    const int &member_ordinal_;
    unsigned long &skipped_count_;
    unsigned long &locked_count_;
    int &locked_in_pass2_;
    int64_t saved_extra_bytes_ = 0;
};

}  // namespace corvix
