// A member's time record and the arithmetic of MS-DOS dates: what a stored
// date and time name, as a local time and as a moment, and the stamp a
// local time has in the DOS form, for comparing with a member's.
#include "archive/archive.h"

namespace corvix {

namespace {

constexpr int DOS_EPOCH_YEAR = 1980;
constexpr int DOS_LAST_YEAR = DOS_EPOCH_YEAR + 127;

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

uint32_t dos_stamp(LocalTime t) {
    if (t.year < DOS_EPOCH_YEAR) t = LocalTime{DOS_EPOCH_YEAR, 1, 1, 0, 0, 0};
    if (t.year > DOS_LAST_YEAR) t = LocalTime{DOS_LAST_YEAR, 12, 31, 23, 59, 58};
    const uint32_t date = static_cast<uint32_t>(((t.year - DOS_EPOCH_YEAR) << 9) | (t.month << 5) | t.day);
    const uint32_t time = static_cast<uint32_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    return (date << 16) | time;
}

uint32_t dos_stamp(const MemberTime &time) { return (static_cast<uint32_t>(time.dos_date) << 16) | time.dos_time; }

}  // namespace corvix
