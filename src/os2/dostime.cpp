// MS-DOS time stamps and attribute words on Linux files: the stored local
// time becomes the modification time, the read-only bit (or a Unix member's
// own permission bits) the permissions, and an existing file's time is
// compared with a member's in the DOS form.
#include "os2/os2.h"

namespace corvix {

namespace {

// MS-DOS attribute word: the read-only bit.
constexpr int DOS_READ_ONLY = 0x01;

}  // namespace

int set_times_and_mode(FileSystemRun &fs, int fd, const MemberTime &time, const MemberMode &mode) {
    return apply_times_and_mode(fs, fd, plan_times_and_mode(fs, fd, time, mode));
}

// The status is needed only for the read-only case.
bool plan_reads_status(const MemberMode &mode) {
    return mode.unix_mode < 0 && mode.attributes != -1 && (mode.attributes & DOS_READ_ONLY) != 0;
}

TimesAndMode plan_times_and_mode(FileSystemRun &fs, int fd, const MemberTime &time, const MemberMode &mode) {
    TimesAndMode plan;
    FileStatus status{};
    const bool read_only = plan_reads_status(mode);
    if (read_only && !descriptor_status(fd, &status)) {
        plan.result = -1;
        return plan;
    }
    if (member_seconds(fs, time, &plan.seconds)) {
        plan.set_time = true;
        plan.nanoseconds = time.utc ? time.nanoseconds : 0;
    } else {
        plan.result = -1;
    }
    if (mode.unix_mode >= 0) {
        const uint32_t mask = fs.creation_mask();
        const uint32_t bits = static_cast<uint32_t>(mode.unix_mode) & 0777 & ~mask;
        // A file just made already has the usual bits: most members want those.
        if (!mode.created || bits != (0666 & ~mask)) plan.permissions = static_cast<int>(bits);
    } else if (read_only) {
        plan.permissions = static_cast<int>(status.mode & ~0222u & 07777);
    }
    return plan;
}

int apply_times_and_mode(FileSystemRun &fs, int fd, const TimesAndMode &plan) {
    int result = plan.result;
    if (plan.set_time) result = fs.set_modification_time(fd, plan.seconds, plan.nanoseconds);
    if (plan.permissions >= 0) {
        const int r = fs.set_permissions(fd, static_cast<uint32_t>(plan.permissions));
        if (result == 0) result = r;
    }
    return result;
}

FileAge existing_file_age(FileSystemRun &fs, int dir_fd, const char *name, const MemberTime &time,
                          FileStatus *status) {
    // What stands at the path, a symbolic link included, is what would be
    // replaced.
    if (!fs.status_at(dir_fd, name, status)) return FileAge::missing;
    if (time.utc) return status->mtime >= time.seconds ? FileAge::as_new : FileAge::older;
    LocalTime t;
    if (!local_time_of(status->mtime, &t)) return FileAge::as_new;
    return dos_stamp(t) >= dos_stamp(time) ? FileAge::as_new : FileAge::older;
}

}  // namespace corvix
