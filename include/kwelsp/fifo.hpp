/*
 * kwelsp/fifo.hpp - the FIFO module: the one place that makes, opens and
 * removes the named pipes of the binding, the tool and the relay.
 *
 * Publishing a name (publish) is exclusive and safe:
 *   - nothing at the name: a FIFO is made there with the mode given (0600
 *     unless said otherwise, exactly that mode whatever the umask), made
 *     under a temporary name in the same directory and linked into place,
 *     so the name never shows a FIFO with another mode and an existing file
 *     is never replaced by surprise;
 *   - a symbolic link is refused (errc::is_symlink), anything but a FIFO
 *     (errc::not_a_fifo), a FIFO of another user (errc::foreign_owner):
 *     such a FIFO could let that user read the requests and write frames of
 *     their own;
 *   - a FIFO of ours that a live process reads is refused
 *     (errc::name_in_use): two readers would split the frames between them;
 *   - a FIFO of ours that nobody reads (a killed service's) is stale: it is
 *     replaced by a fresh one (made under a temporary name and renamed over
 *     it), so a restarted service never starts in the middle of a frame
 *     left by the one before.
 * Between the test for a live reader and the rename another process may
 * publish the same name; the second one then replaces the first's FIFO.
 * Publish from one process per name.
 *
 * Removing (remove) takes the name away only when called from the process
 * that published it (a forked child's exit leaves its parent's name) and
 * only while the name still refers to the FIFO that was made (same device
 * and inode), so a name published again by someone else stays.
 *
 * Opening never follows a symbolic link (O_NOFOLLOW), never blocks, and
 * gives descriptors that close on exec.
 */
#ifndef KWELSP_FIFO_HPP
#define KWELSP_FIFO_HPP

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bytes.hpp"
#include "error.hpp"
#include "wait.hpp"

namespace kwelsp {
namespace fifo {

/* The mode of a FIFO made here unless the caller gives another. */
inline constexpr mode_t default_mode = S_IRUSR | S_IWUSR; // 0600

/* What publish made: the FIFO's device and inode, and the process that
 * made it, the only one that may remove it. */
struct made {
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = -1;
    bool valid() const noexcept { return pid > 0; }
};

namespace detail {

using kwelsp::detail::errno_code;

inline bool name_ok(const std::string &Name, std::error_code &Ec) noexcept {
    if (kwelsp::detail::has_zero(Name)) {
        Ec = make_error_code(errc::name_has_zero);
        return false;
    }
    if (Name.empty()) {
        Ec = errno_code(ENOENT);
        return false;
    }
    if (Name.size() > max_name_length) {
        Ec = library_error(LSP_ERROR_NAME_TOO_LONG);
        return false;
    }
    return true;
}

// A name beside Name for a FIFO being made: same directory (so a rename
// or link stays in one file system), unique to this process and moment, and
// not to be guessed by another user who can write the directory.
inline std::string temporary_beside(const std::string &Name) {
    const std::string::size_type Slash = Name.rfind('/');
    const std::string Dir = Slash == std::string::npos ? std::string() : Name.substr(0, Slash + 1);
    unsigned long Random = 0;
    if (::getentropy(&Random, sizeof Random) != 0) {
        timespec Now{};
        ::clock_gettime(CLOCK_MONOTONIC, &Now);
        Random = static_cast<unsigned long>(Now.tv_nsec) ^ (static_cast<unsigned long>(Now.tv_sec) << 20);
    }
    char Tail[64];
    std::snprintf(Tail, sizeof Tail, ".kwelsp-new-%ld-%lx", static_cast<long>(::getpid()), Random);
    return Dir + Tail;
}

// Whether someone has the FIFO at Name open for reading: an open for
// writing without blocking fails with ENXIO while nobody does. -1 on any
// other failure (Ec set).
inline int has_reader(const std::string &Name, std::error_code &Ec) noexcept {
    const int Fd = ::open(Name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (Fd >= 0) {
        ::close(Fd);
        return 1;
    }
    if (errno == ENXIO)
        return 0;
    Ec = errno_code(errno);
    return -1;
}

// Makes a FIFO with exactly Mode under a temporary name beside Name and
// puts it at Name: linked when nothing may be replaced, renamed over a
// stale FIFO otherwise.
inline bool make_at(const std::string &Name, mode_t Mode, bool Replace, made &Made, std::error_code &Ec) {
    const std::string Temporary = temporary_beside(Name);
    if (::mkfifo(Temporary.c_str(), Mode) != 0) {
        Ec = errno_code(errno);
        return false;
    }
    // mkfifo leaves out what the umask says; the mode asked for is the
    // mode wanted (a group's bit included). Set through a descriptor of
    // the FIFO itself (opening it to read does not block), so that a name
    // swapped for a link meanwhile changes nothing else.
    struct stat St;
    const int Fd = ::open(Temporary.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    const bool Ours = Fd >= 0 && ::fstat(Fd, &St) == 0 && S_ISFIFO(St.st_mode) && St.st_uid == ::geteuid() &&
                      ::fchmod(Fd, Mode) == 0;
    const int OpenErrno = errno;
    if (Fd >= 0)
        ::close(Fd);
    if (!Ours) {
        Ec = Fd < 0 ? errno_code(OpenErrno) : make_error_code(errc::not_a_fifo);
        ::unlink(Temporary.c_str()); // a link put there is removed, not followed
        return false;
    }
    const int Rc =
        Replace ? ::rename(Temporary.c_str(), Name.c_str()) : ::link(Temporary.c_str(), Name.c_str());
    const int Errno = errno;
    if (!Replace || Rc != 0)
        ::unlink(Temporary.c_str());
    if (Rc != 0) {
        Ec = errno_code(Errno);
        return false;
    }
    Made.dev = St.st_dev;
    Made.ino = St.st_ino;
    Made.pid = ::getpid();
    return true;
}

} // namespace detail

/* Publishes Name as a FIFO for this process to read, by the rules at the
 * top of this file. Returns what was made (valid() false on failure, Ec
 * set). The caller then opens it with open_reader(Name, Made) and removes
 * it with remove(Name, Made). */
inline made publish(const std::string &Name, mode_t Mode, std::error_code &Ec) noexcept {
    Ec.clear();
    made Made;
    if (!detail::name_ok(Name, Ec))
        return Made;
    if ((Mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)) {
        Ec = library_error(NP_ERROR_MODE_NOT_READ_WRITE);
        return Made;
    }
    try {
        // Twice at most: a name that appears between the look and the link
        // is looked at again.
        for (int Attempt = 0; Attempt < 2; ++Attempt) {
            struct stat St;
            if (::lstat(Name.c_str(), &St) != 0) {
                if (errno != ENOENT) {
                    Ec = detail::errno_code(errno);
                    return Made;
                }
                if (detail::make_at(Name, Mode, false, Made, Ec))
                    return Made;
                if (Ec != std::errc::file_exists)
                    return Made;
                Ec.clear();
                continue;
            }
            if (S_ISLNK(St.st_mode)) {
                Ec = make_error_code(errc::is_symlink);
                return Made;
            }
            if (!S_ISFIFO(St.st_mode)) {
                Ec = make_error_code(errc::not_a_fifo);
                return Made;
            }
            if (St.st_uid != ::geteuid()) {
                Ec = make_error_code(errc::foreign_owner);
                return Made;
            }
            const int Reader = detail::has_reader(Name, Ec);
            if (Reader < 0)
                return Made;
            if (Reader > 0) {
                Ec = make_error_code(errc::name_in_use);
                return Made;
            }
            detail::make_at(Name, Mode, true, Made, Ec);
            return Made;
        }
        Ec = detail::errno_code(EEXIST);
    } catch (...) {
        Ec = std::make_error_code(std::errc::not_enough_memory);
    }
    return Made;
}

/* Opens the FIFO at Name for reading, and for writing as well so that it
 * never reports the end of data when the last sender closes: without
 * blocking, without following a link, closed on exec. With Expected valid,
 * the descriptor must be that very FIFO (errc::not_a_fifo otherwise: the
 * name was replaced). -1 with Ec set on failure. */
inline int open_reader(const std::string &Name, const made &Expected, std::error_code &Ec) noexcept {
    Ec.clear();
    if (!detail::name_ok(Name, Ec))
        return -1;
    const int Fd = ::open(Name.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) {
        Ec = errno == ELOOP ? make_error_code(errc::is_symlink) : detail::errno_code(errno);
        return -1;
    }
    struct stat St;
    if (::fstat(Fd, &St) != 0 || !S_ISFIFO(St.st_mode) ||
        (Expected.valid() && (St.st_dev != Expected.dev || St.st_ino != Expected.ino))) {
        ::close(Fd);
        Ec = make_error_code(errc::not_a_fifo);
        return -1;
    }
    return Fd;
}

/* Opens the FIFO at Name, which another process reads, for writing only:
 * without blocking, without following a link, closed on exec. Nothing is
 * created. errc::no_listener when nobody reads it, errc::not_a_fifo for
 * anything else at the name, errc::is_symlink for a link, or the system's
 * error (ENOENT, EACCES, ...). -1 with Ec set on failure. */
inline int open_writer(const std::string &Name, std::error_code &Ec) noexcept {
    Ec.clear();
    if (!detail::name_ok(Name, Ec))
        return -1;
    // Looked at before the open, so that nothing but a FIFO is opened
    // (opening a device can have effects of its own), and again after, in
    // case the name was replaced in between.
    struct stat St;
    if (::lstat(Name.c_str(), &St) != 0) {
        Ec = detail::errno_code(errno);
        return -1;
    }
    if (S_ISLNK(St.st_mode)) {
        Ec = make_error_code(errc::is_symlink);
        return -1;
    }
    if (!S_ISFIFO(St.st_mode)) {
        Ec = make_error_code(errc::not_a_fifo);
        return -1;
    }
    const int Fd = ::open(Name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) {
        if (errno == ENXIO)
            Ec = make_error_code(errc::no_listener);
        else if (errno == ELOOP)
            Ec = make_error_code(errc::is_symlink);
        else
            Ec = detail::errno_code(errno);
        return -1;
    }
    if (::fstat(Fd, &St) != 0 || !S_ISFIFO(St.st_mode)) {
        ::close(Fd);
        Ec = make_error_code(errc::not_a_fifo);
        return -1;
    }
    return Fd;
}

/* Removes Name if this process made it (Made.pid) and the name still
 * refers to that FIFO; otherwise leaves it. True when it was removed. */
inline bool remove(const std::string &Name, const made &Made) noexcept {
    if (!Made.valid() || Made.pid != ::getpid())
        return false;
    struct stat St;
    if (::lstat(Name.c_str(), &St) != 0 || St.st_dev != Made.dev || St.st_ino != Made.ino)
        return false;
    return ::unlink(Name.c_str()) == 0;
}

/* Whether this process made it and the name still is it: what remove()
 * would remove. */
inline bool owns(const std::string &Name, const made &Made) noexcept {
    struct stat St;
    return Made.valid() && Made.pid == ::getpid() && ::lstat(Name.c_str(), &St) == 0 &&
           St.st_dev == Made.dev && St.st_ino == Made.ino;
}

} // namespace fifo
} // namespace kwelsp

#endif /* KWELSP_FIFO_HPP */
