// MS-DOS time stamps and attribute words on Linux files: the stored local
// time becomes the modification time, the read-only bit (or a Unix member's
// own permission bits) the permissions, and an existing file's time is
// compared with a member's in the DOS form.
#include "os2/os2.h"

namespace corvix {

namespace {

// MS-DOS attribute word: the read-only bit.
constexpr int DOS_READ_ONLY = 0x01;

constexpr int DOS_EPOCH_YEAR = 1980;
constexpr int DOS_LAST_YEAR = DOS_EPOCH_YEAR + 127;

uint32_t dos_stamp(const LocalTime &t) {
    const uint32_t date = static_cast<uint32_t>(((t.year - DOS_EPOCH_YEAR) << 9) | (t.month << 5) | t.day);
    const uint32_t time = static_cast<uint32_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    return (date << 16) | time;
}

}  // namespace

LocalTime dos_local_time(uint16_t date, uint16_t time) {
    const int year = DOS_EPOCH_YEAR + (date >> 9), month = (date >> 5) & 0x0F, day = date & 0x1F;
    static constexpr int days[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (month < 1 || month > 12 || day < 1 || day > days[month] || (month == 2 && day == 29 && !leap))
        return LocalTime{DOS_EPOCH_YEAR, 1, 1, 0, 0, 0};
    return LocalTime{year, month, day, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2};
}

bool dos_seconds(FileSystemRun &fs, uint16_t date, uint16_t time, int64_t *seconds) {
    return fs.seconds_of_local_time(dos_local_time(date, time), seconds);
}

bool member_seconds(FileSystemRun &fs, const MemberTime &time, int64_t *seconds) {
    if (!time.utc) return dos_seconds(fs, time.dos_date, time.dos_time, seconds);
    *seconds = time.seconds;
    return true;
}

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
    if (t.year < DOS_EPOCH_YEAR) t = LocalTime{DOS_EPOCH_YEAR, 1, 1, 0, 0, 0};
    if (t.year > DOS_LAST_YEAR) t = LocalTime{DOS_LAST_YEAR, 12, 31, 23, 59, 58};
    const uint32_t member = (static_cast<uint32_t>(time.dos_date) << 16) | time.dos_time;
    return dos_stamp(t) >= member ? FileAge::as_new : FileAge::older;
}

}  // namespace corvix
