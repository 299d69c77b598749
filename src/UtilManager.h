#pragma once

#include <string>

#include "AdminkitExport.h"

/// \file
/// The file, path and text helpers and the calendar-quarter arithmetic.

/// File, path and text helpers and calendar-quarter arithmetic for the administration tool.
///
/// Quarter indices count calendar quarters from January to March 2019 (quarter 1); every date in
/// 2018 or earlier maps to 0, and an index of 0 or less names no quarter ("N/A").
///
/// Dates are read and written, and text upper-cased, as in the C locale whatever locale the
/// process or the calling thread has set (setlocale(), uselocale()): month names are the English
/// abbreviations and only the letters a to z have an upper case. The caller's locale is left as it
/// is, for the process and for every thread.
///
/// The class holds no state: callers keep an instance and call through it.
class ADMINKIT_API UtilManager {
  public:
    /// True when stat() succeeds on `path`, whatever kind of file it names. Symbolic links are
    /// followed, so a dangling link counts as absent.
    bool isFileExists(const char* path);

    /// Reads the whole file at `path` into a new block from malloc, followed by one zero byte, and
    /// stores it in `*buffer`; the caller releases it with free(). Returns the number of bytes
    /// read, or -1 on failure. Files whose size is not known in advance (pipes, files under /proc
    /// and /sys) are read to their end; files of 2 GiB or more, which an int cannot measure, are
    /// refused.
    /// Failures write one of these to standard error:
    ///   "Failed to open file: <strerror>\n"  (`*buffer` is null)
    ///   "Failed to allocate memory\n"        (`*buffer` is null)
    ///   "Error reading file\n"               (`*buffer` is null or holds what was read so far,
    ///                                        followed by a zero byte; free() it either way)
    int readFile(char* path, unsigned char** buffer);

    /// Replaces the contents of `path` with the NUL-terminated `content`, creating the file's
    /// directory (one level, mode 0750 less the umask) when it is missing. Reports nothing: a path
    /// that cannot be written is left as it was.
    ///
    /// A regular file is replaced whole: readers and other writers see the old text or the new,
    /// never a mix, and a failed or interrupted write leaves the old contents (a lack of space,
    /// inodes, descriptors or memory included). The file keeps its permission bits, extended
    /// attributes and, where the process may set them, its owner and group; a new file gets 0666
    /// less the umask. Symbolic links are followed as the kernel follows them, and the file they
    /// lead to receives the contents; nothing is made in a directory the path does not lead to,
    /// even while another user swaps what its names lead to. The new contents and their
    /// directory entry are on disk when the call returns, or the write has failed; a flush that
    /// fails leaves the new contents in place, not known to be on disk.
    /// Devices, FIFOs, hard-linked, bind-mounted and kernel files, files reached through a
    /// descriptor's link (/dev/stdout, /proc/PID/fd/N) and files beside which nothing can be made
    /// or renamed are written in place instead, keeping their old contents until the new ones
    /// are sure to fit; a write past the file-size limit is refused before anything is written.
    /// Which files take which road, and what a failure, a kill or a power cut can leave behind on
    /// each, is told in one table, at the top of the source's src/internal/FileReplacement.h: in
    /// short, only SIGKILL or a power cut at the wrong moment may leave the new contents beside
    /// the file under a name starting with "." and the file's name, or a file written in place
    /// with part of the new contents over the old.
    void writeFile(const char* content, const char* path);

    /// A copy of `text` with every byte passed through the C locale's toupper(): the letters a to
    /// z become A to Z and every other byte, those above 127 included, stays as it is, in any
    /// locale.
    std::string toUpperCase(std::string text);

    /// Whether the start of `text` is a date as "%Y%m%d" (20220315) or "%d-%b-%Y" (15-Mar-2022).
    /// Month names are the C locale's, Jan to Dec (or January to December), in any case of
    /// letters and in any locale: "15-Mai-2022" is no date even where the locale calls May "Mai".
    bool isValidStr(const char* text);

    /// The quarter index of the date at the start of `text` (0 for 2018 and earlier), or -1 when
    /// it is not a date. Both forms take a year of at most four digits.
    int convertDateToQuarter(const char* text);

    /// The quarter index of today's local date (-1 in the unlikely case that the clock cannot be
    /// read as a local date). Safe to call beside other users of localtime().
    int CalCurrentSmaQuarter();

    /// The last day of `quarter` as year, two-digit month and two-digit day run together
    /// ("20220331"), or "N/A" for 0 and below. Every positive int is a quarter: years past 9999
    /// are written in full ("100000331").
    std::string getLastDateOfQuarterUnformatted(int quarter);

    /// The last day of `quarter` as "2022/3/31", or "N/A" for 0 and below.
    std::string getLastDateOfQuarter(int quarter);

    /// The last day of `quarter` as "31-MAR-2022", or "N/A" for 0 and below: the C locale's month
    /// abbreviation in upper case, in any locale.
    std::string getLastDateOfQuarterformatted(int quarter);

    /// The number of days of `month` (1 to 12) in `year`; 30 for months outside 1 to 12.
    int getNumberOfDays(int month, int year);
};
