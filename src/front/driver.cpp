// The archive driver: every archive that the archive word names is opened,
// its end-of-central-directory record is found by searching backwards from
// the end of the file, its offsets are checked against where the record
// really stands, and the archive's central directory, as the source of its
// members, goes to the listing or the extraction driver.  Results are
// combined and summarised here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "front/front.h"
#include "listing/listing.h"
#include "port/port.h"

namespace corvix {

namespace {

// How far back from the end the end record is searched for.
constexpr int64_t END_SEARCH_LIMIT = 66000;

// What became of one archive name.
struct ArchiveOutcome {
    // For a directory this stays RC_OK, so callers look at is_directory before they read a meaning
    // into it.
    Result result = RC_OK;
    bool is_directory = false;  // the name is a directory: no result of its own
};

// A positive comment_mode prints the comment even when quiet, zero prints it only when not quiet,
// and a negative one suppresses it. A comment cut short costs a warning and does not stop the
// archive from being processed.
Result show_archive_comment(Call &call, const EndCentralRecord &end) {
    const Options &o = call.settings.options;
    if (end.comment_length != 0 && (o.comment_mode > 0 || (o.comment_mode == 0 && o.quiet == 0))) {
        if (call.reader.show_comment(end.comment_length, call.settings.io.out) != RC_OK) {
            std::fprintf(call.settings.io.err, "\ncaution:  zipfile comment truncated\n");
            return RC_WARN;
        }
    }
    return RC_OK;
}

// Seeks to the central directory; on failure closes the archive.
Result seek_central_directory(ArchiveReader &reader, const EndCentralRecord &end) {
    // Uses the recorded offset together with the reader's state, so extra_bytes has to be set
    // before the call. Since a failure closes the reader here, callers just return the result.
    const Result r = reader.seek_archive(end.cd_offset);
    if (r != RC_OK) reader.close();
    return r;
}

// Opens one archive, finds its central directory and hands it to the
// listing or the extraction driver.  *no_directory is set when no end
// record was found.
ArchiveOutcome process_archive(Call &call, const char *archive_name, bool *no_directory) {
    const Options &o = call.settings.options;
    FILE *const err = call.settings.io.err;
    ArchiveReader &reader = call.reader;
    const std::string shown = visible(archive_name, call.settings.charset);
    const char *const name_shown = shown.c_str();
    ArchiveOutcome outcome;
    FileStatus status;
    if (!file_status(archive_name, &status)) {
        // No message here: process_archives may still retry the name with ".zip" and reports the
        // failure of both names itself.
        outcome.result = RC_NOZIP;
        return outcome;
    }
    if (status.is_directory) {
        outcome.is_directory = true;
        return outcome;
    }
    const bool executable = status.executable;

    const int fd = open_read(archive_name);
    if (fd < 0) {
        std::fprintf(err, "error:  can't open zipfile [ %s ]\n", name_shown);
        outcome.result = RC_NOZIP;
        return outcome;
    }
    // From here on the reader holds the archive, and each return below has to leave it closed,
    // either directly or through seek_central_directory's failure path.
    reader.open(archive_name, fd, status.size);
    Result level = RC_OK;

    if (o.quiet == 0) std::fprintf(call.settings.io.out, "Archive:  %s\n", name_shown);

    EndRecordSearch found;
    // A file of 1000 bytes is searched whole; one of 1000000 bytes only in its last 66000.
    const int64_t limit = status.size < END_SEARCH_LIMIT ? status.size : END_SEARCH_LIMIT;
    if (find_end_record(reader, limit, o.quiet != 0, &found) != RC_OK) {
        reader.close();
        if (executable)
            std::fprintf(err, "note:  %s may be a plain executable, not an archive\n", name_shown);
        *no_directory = true;
        // RC_NOZIP makes this name eligible for the caller's ".zip" retry, while the flag set
        // above only changes the wording of the message if that retry finds nothing.
        outcome.result = RC_NOZIP;
        return outcome;
    }
    // A reference, because cd_offset may be corrected below and the later seeks and the member
    // source must see the corrected value.
    EndCentralRecord &e = found.record;

    if (show_archive_comment(call, e) != RC_OK) level = RC_WARN;
    // With a positive comment_mode the comment is the whole job: the offsets are not checked and
    // no member is visited.
    if (o.comment_mode > 0) {
        reader.close();
        outcome.result = level;
        return outcome;
    }

    if (e.this_disk != 0) {
        std::fprintf(err,
                     "warning [%s]:  zipfile claims to be last disk of a multi-part archive;\n"
                     "  attempting to process anyway, assuming all parts have been concatenated\n"
                     "  together in order.  Expect \"errors\" and warnings...true multi-part support\n"
                     "  doesn't exist yet (coming soon).\n",
                     name_shown);
        raise_to(level, RC_WARN);
    }

    const bool empty = e.cd_offset == 0 && e.cd_size == 0;
    // Where the directory ends says how many bytes stand in front of the
    // archive.
    const int64_t expected_end_offset = static_cast<int64_t>(e.cd_offset + e.cd_size);
    // With cd_offset 1000 and cd_size 200 the directory should end at 1200. If it ends at 1700,
    // 500 bytes stand in front; if it ends at 1100, the result is -100 and 100 bytes are reported
    // missing.
    int64_t extra_bytes = e.directory_end - expected_end_offset;
    if (extra_bytes < 0) {
        std::fprintf(err, "error [%s]:  missing %ld bytes in zipfile\n  (attempting to process anyway)\n",
                     name_shown, static_cast<long>(-extra_bytes));
        raise_to(level, RC_ERR);
    } else if (extra_bytes > 0) {
        // A zero offset with a nonempty directory is taken as an offset never filled in, not as
        // data in front. With cd_size 200 and the directory ending at 1200, extra_bytes is 1000;
        // that becomes the offset and the correction drops to 0, so it is not applied twice.
        if (e.cd_offset == 0 && e.cd_size != 0) {
            std::fprintf(err,
                         "error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n",
                         name_shown);
            raise_to(level, RC_ERR);
            e.cd_offset = static_cast<uint64_t>(extra_bytes);
            extra_bytes = 0;
        } else {
            std::fprintf(err,
                         "warning [%s]:  extra %ld bytes at beginning or within zipfile\n"
                         "  (attempting to process anyway)\n",
                         name_shown, static_cast<long>(extra_bytes));
            raise_to(level, RC_WARN);
        }
    }
    // Must be stored before the first seek to the directory, which depends on it.
    reader.extra_bytes = extra_bytes;

    // Checked before the signature probe, since an empty archive has no central header to find and
    // would be reported as corrupt.
    if (empty) {
        std::fprintf(err, "warning [%s]:  zipfile is empty\n", name_shown);
        reader.close();
        raise_to(level, RC_WARN);
        outcome.result = level;
        return outcome;
    }

    Result r = seek_central_directory(reader, e);
    if (r != RC_OK) {
        outcome.result = r;
        return outcome;
    }
    // The computed position counts only if a central header signature stands there. Otherwise the
    // recorded offset is tried without the correction, which helps when the offset is right and
    // the size is not: with offset 1000, recorded size 250 and a directory ending at 1200,
    // extra_bytes is -50, and the retry at 1000 finds the header.
    uint8_t sig[SIGNATURE_LEN];
    if (reader.read_bytes(sig, SIGNATURE_LEN) != SIGNATURE_LEN || !is_signature(sig, Signature::central)) {
        const int64_t remembered = reader.extra_bytes;
        reader.extra_bytes = 0;
        r = seek_central_directory(reader, e);
        if (r != RC_OK) {
            outcome.result = r;
            return outcome;
        }
        if (reader.read_bytes(sig, SIGNATURE_LEN) != SIGNATURE_LEN ||
            !is_signature(sig, Signature::central)) {
            // Puts the first correction back, so that the encryption check sees the reader as it
            // was before the retry.
            reader.extra_bytes = remembered;
            // PKWARE's central-directory encryption is refused as what it is.
            if (directory_is_encrypted(reader, e))
                std::fprintf(err, "error [%s]:  central directory is encrypted (not supported)\n",
                             name_shown);
            else
                std::fprintf(err,
                             "error [%s]:  start of central directory not found;\n  zipfile corrupt.\n%s",
                             name_shown, transfer_hint);
            reader.close();
            outcome.result = RC_BADERR;
            return outcome;
        }
        std::fprintf(err,
                     "error [%s]:  reported length of central directory is\n"
                     "  %d bytes too long (Atari STZip zipfile?  T.R.Vannet PARCELER 1.1\n"
                     "  zipfile?).  Compensating...\n",
                     name_shown, static_cast<int>(-remembered));
        raise_to(level, RC_ERR);
    }
    // The probe has read past the first signature, so the reader goes back to the directory's
    // start. The extra_bytes value that found the signature stays in force, 0 if the retry was
    // needed.
    r = seek_central_directory(reader, e);
    if (r != RC_OK) {
        outcome.result = r;
        return outcome;
    }

    NameDecoder names(call.settings.case_tables, o.oem_charset);
    CentralDirectorySource source(reader, e);
    // Testing and writing to standard output take precedence over a listing level: with either
    // set, the members go to extraction.
    if (o.list_level != 0 && !o.test_only && !o.to_stdout) {
        r = list_members(call.settings, source, names);
    } else {
        ExtractContext context{call.settings, call.overwrite, reader,        call.work,
                               call.paths,    names,          call.passwords};
        r = extract_members(context, source);
    }
    // Merges the members' result with the warnings and errors already raised by the comment and
    // offset checks.
    raise_to(level, r);
    reader.close();
    outcome.result = level;
    return outcome;
}

// The counts of the summary.
struct Tally {
    int ok = 0, warning = 0, error = 0, nozip = 0, directory = 0;

    // The directory test comes first because a directory's result is RC_OK and would otherwise
    // count as a success. Results other than RC_OK, RC_WARN and RC_NOZIP count as errors. With
    // count_nozip false an RC_NOZIP outcome leaves the counts unchanged.
    void add(const ArchiveOutcome &outcome, bool count_nozip) {
        if (outcome.is_directory)
            ++directory;
        else if (outcome.result == RC_WARN)
            ++warning;
        else if (outcome.result == RC_NOZIP) {
            if (count_nozip) ++nozip;
        } else if (outcome.result == RC_OK)
            ++ok;
        else
            ++error;
    }
    bool any() const { return ok || warning || error || nozip || directory; }
};

}  // namespace

Result process_archives(Call &call) {
    const Options &o = call.settings.options;
    FILE *const out = call.settings.io.out;
    FILE *const err = call.settings.io.err;
    const char *const archive_spec = call.settings.lists.archive_spec;
    Tally tally;
    Result worst = RC_OK;
    bool previous_counted = true;  // the previous name was an archive, not a missing one or a directory
    // Points into the buffer owned by names, which keeps the last name after next() has returned
    // null; names must therefore outlive the retry below.
    char *last_name = nullptr;
    bool no_directory_seen = false;

    ArchiveNames names(archive_spec, call.settings.case_tables);
    while (char *name = names.next()) {
        last_name = name;
        if (o.quiet == 0 && tally.any() && previous_counted) std::fprintf(out, "\n");
        // Pushes out earlier standard output first, so that messages on the error stream do not
        // appear ahead of it.
        std::fflush(out);
        const ArchiveOutcome outcome = process_archive(call, name, &no_directory_seen);
        tally.add(outcome, true);
        if (!outcome.is_directory) raise_to(worst, outcome.result);
        previous_counted = !outcome.is_directory && outcome.result != RC_NOZIP;
        // Standard output that takes nothing more ends the call.
        if (o.to_stdout && outcome.result == RC_DISK) break;
    }

    // Retries with ".zip" only when exactly one name was tried and it was a directory or gave
    // RC_NOZIP. Two such names make the sum 2 and rule the retry out.
    if (tally.ok == 0 && tally.warning == 0 && tally.error == 0 && tally.nozip + tally.directory == 1 &&
        last_name != nullptr) {
        // The retry decides the call's result, so the first name's failure and its counts are
        // withdrawn.
        if (worst == RC_NOZIP) worst = RC_OK;
        tally.nozip = 0;
        tally.directory = 0;
        // ArchiveNames::give leaves room for these four characters and the terminator behind the
        // name.
        std::strcat(last_name, ".zip");
        FileStatus status;
        ArchiveOutcome outcome;
        if (!file_status(last_name, &status) || status.is_directory) {
            const std::string spec_shown = visible(archive_spec, call.settings.charset);
            const std::string last_shown = visible(last_name, call.settings.charset);
            if (no_directory_seen)
                std::fprintf(
                    err, "%s:  can't find zipfile directory in %s,\n        %sand can't find %s, period.\n",
                    "corvix", spec_shown.c_str(), "", last_shown.c_str());
            else
                std::fprintf(err, "%s:  can't find either %s or %s, so there.\n", "corvix", spec_shown.c_str(),
                             last_shown.c_str());
            // Asks again because the condition above joins two cases: nothing under the ".zip"
            // name, or a directory there, which is tallied as such.
            if (file_status(last_name, &status) && status.is_directory) {
                outcome.is_directory = true;
                // Nothing usable was found under either name: the call fails.
                raise_to(worst, RC_NOZIP);
            } else {
                outcome.result = RC_NOZIP;
            }
        } else {
            outcome = process_archive(call, last_name, &no_directory_seen);
        }
        // A failed retry is not tallied as a file without a directory, but the next line still
        // raises the call's result for it.
        tally.add(outcome, false);
        if (!outcome.is_directory) raise_to(worst, outcome.result);
    }

    std::fflush(out);
    std::fflush(err);

    // Only a wildcard word gets a summary. A single success with no other outcome prints nothing,
    // not even the blank line.
    if (has_wildcards(archive_spec)) {
        const Tally &t = tally;
        if (!(t.warning == 0 && t.error == 0 && t.nozip == 0 && t.directory == 0 && t.ok == 1))
            std::fprintf(err, "\n");
        // One success is mentioned only beside other outcomes, as "1 archive was"; three read "3
        // archives were".
        if (t.ok > 1 || (t.ok == 1 && (t.warning || t.error || t.nozip || t.directory)))
            std::fprintf(err, "%d archive%s successfully processed.\n", t.ok, t.ok == 1 ? " was" : "s were");
        if (t.warning)
            std::fprintf(err, "%d archive%s had warnings but no fatal errors.\n", t.warning,
                         t.warning == 1 ? "" : "s");
        if (t.error) std::fprintf(err, "%d archive%s had fatal errors.\n", t.error, t.error == 1 ? "" : "s");
        if (t.nozip)
            std::fprintf(err, "%d file%s had no zipfile directory.\n", t.nozip, t.nozip == 1 ? "" : "s");
        if (t.directory == 1)
            std::fprintf(err, "1 \"zipfile\" was a directory.\n");
        else if (t.directory > 1)
            std::fprintf(err, "%d \"zipfiles\" were directories.\n", t.directory);
        // Can follow the lines above: two matches without an end record print their count and then
        // this.
        if (t.ok == 0 && t.warning == 0 && t.error == 0) std::fprintf(err, "No zipfiles found.\n");
    }
    return worst;
}

}  // namespace corvix
