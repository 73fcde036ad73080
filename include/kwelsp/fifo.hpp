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
 *   - a name in a directory that group or others may write is refused
 *     unless the directory is sticky (errc::unsafe_directory): without the
 *     sticky bit any user who may write there renames the live FIFO aside
 *     and puts one of their own at its name, and every client then sends
 *     to them;
 *   - temporaries left in the directory by a publish that was killed
 *     between making its FIFO and linking it (.kwelsp-new-PID-RANDOM, ours,
 *     their maker's process gone) are removed.
 * Between the test for a live reader and the rename another process may
 * publish the same name; the second one then replaces the first's FIFO.
 * Publish from one process per name.
 *
 * Removing (remove) takes the name away only when called from the process
 * that published it (a forked child's exit leaves its parent's name) and
 * only while the name still refers to the FIFO that was made (same device
 * and inode), so a name published again by someone else stays.
 *
 * Opening to send (open_writer) trusts a FIFO only when it belongs to the
 * caller, to root, or to the owner of the directory that holds it (as a
 * service user's FIFO in its own directory), or, when the caller names the
 * owner it expects, to exactly that user; any other owner is
 * errc::foreign_owner: a FIFO another user planted in a shared directory
 * would receive whatever the caller sends. owner_text() names the owner
 * for the message.
 *
 * Opening never follows a symbolic link (O_NOFOLLOW), never blocks, and
 * gives descriptors that close on exec.
 *
 * What is at a name (look) is judged once for publish, open_writer and
 * Transport's open of an existing FIFO: a link, anything but a FIFO, or a
 * FIFO and whose it is.
 */
#ifndef KWELSP_FIFO_HPP
#define KWELSP_FIFO_HPP

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "error.hpp"
#include "random.hpp"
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

// The directory part of Name: what comes before its last slash ("/" for
// "/x"), "." for a name without one.
inline std::string directory_of(const std::string &Name) {
    const std::string::size_type Slash = Name.rfind('/');
    if (Slash == std::string::npos)
        return ".";
    return Slash == 0 ? std::string("/") : Name.substr(0, Slash);
}

// What the last part of a temporary name begins with; PID-RANDOM follow.
inline constexpr char temporary_prefix[] = ".kwelsp-new-";

// A name beside Name for a FIFO being made: same directory (so a rename
// or link stays in one file system), unique to this process and moment, and
// not to be guessed by another user who can write the directory. Empty with
// Ec set when the random source failed.
inline std::string temporary_beside(const std::string &Name, std::error_code &Ec) {
    const std::string::size_type Slash = Name.rfind('/');
    const std::string Dir = Slash == std::string::npos ? std::string() : Name.substr(0, Slash + 1);
    const std::string Random = kwelsp::detail::random_hex(64, Ec);
    if (Ec)
        return std::string();
    return Dir + temporary_prefix + std::to_string(static_cast<long>(::getpid())) + "-" + Random;
}

// Whether process Pid is gone: no process has the id (kill says ESRCH).
// A process of another user answers EPERM and counts as alive.
inline bool process_is_gone(long Pid) noexcept {
    return Pid > 0 && ::kill(static_cast<pid_t>(Pid), 0) != 0 && errno == ESRCH;
}

// Whether a directory with this mode lets other users swap its entries:
// writable by group or others, and not sticky.
inline bool unsafe_mode(mode_t Mode) noexcept {
    return (Mode & (S_IWGRP | S_IWOTH)) != 0 && (Mode & S_ISVTX) == 0;
}

// Removes the FIFOs of ours in Dir whose entry names Stale(name) says were
// left by a process that is gone. Anything else, and anything of another
// user, stays.
template <class Predicate> inline void remove_own_fifos_if(const std::string &Dir, Predicate Stale) noexcept {
    DIR *D = ::opendir(Dir.c_str());
    if (D == nullptr)
        return;
    while (const dirent *E = ::readdir(D)) {
        if (!Stale(E->d_name))
            continue;
        char Path[4096];
        const int N = std::snprintf(Path, sizeof Path, "%s/%s", Dir.c_str(), E->d_name);
        if (N <= 0 || static_cast<std::size_t>(N) >= sizeof Path)
            continue;
        struct stat St;
        if (::lstat(Path, &St) == 0 && S_ISFIFO(St.st_mode) && St.st_uid == ::geteuid())
            ::unlink(Path);
    }
    ::closedir(D);
}

// Removes the temporaries in Dir that a publish left when it was killed
// between making its FIFO and putting it at its name: FIFOs of ours named
// .kwelsp-new-PID-RANDOM whose process PID is gone.
inline void remove_stale_temporaries(const std::string &Dir) noexcept {
    remove_own_fifos_if(Dir, [](const char *Leaf) {
        const std::size_t Prefix = sizeof temporary_prefix - 1;
        if (std::strncmp(Leaf, temporary_prefix, Prefix) != 0)
            return false;
        char *End = nullptr;
        const long Pid = std::strtol(Leaf + Prefix, &End, 10);
        return End != Leaf + Prefix && *End == '-' && process_is_gone(Pid);
    });
}

// Whether a FIFO owned by Owner, in a directory owned by DirOwner, may be
// sent to: Expected when the caller named an owner, else the caller, root
// or the directory's owner.
inline bool trusted_owner(uid_t Owner, uid_t DirOwner, const std::optional<uid_t> &Expected) noexcept {
    if (Expected)
        return Owner == *Expected;
    return Owner == ::geteuid() || Owner == 0 || Owner == DirOwner;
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
    const std::string Temporary = temporary_beside(Name, Ec);
    if (Ec)
        return false;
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

/* What look() found at a name: a FIFO, its device, inode and owner. */
struct seen {
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    /* Whether the FIFO belongs to this process's user. */
    bool ours() const noexcept { return uid == ::geteuid(); }
};

/* Looks at what is at Name without following a link: a FIFO (Ec clear,
 * the result says which and whose), or Ec says what is there instead:
 * errc::is_symlink for a link, errc::not_a_fifo for anything else, the
 * system's error when nothing can be looked at (ENOENT: nothing there). */
inline seen look(const std::string &Name, std::error_code &Ec) noexcept {
    Ec.clear();
    seen At;
    struct stat St;
    if (::lstat(Name.c_str(), &St) != 0) {
        Ec = detail::errno_code(errno);
        return At;
    }
    if (S_ISLNK(St.st_mode)) {
        Ec = make_error_code(errc::is_symlink);
        return At;
    }
    if (!S_ISFIFO(St.st_mode)) {
        Ec = make_error_code(errc::not_a_fifo);
        return At;
    }
    At.dev = St.st_dev;
    At.ino = St.st_ino;
    At.uid = St.st_uid;
    return At;
}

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
        const std::string Dir = detail::directory_of(Name);
        struct stat DirSt;
        if (::stat(Dir.c_str(), &DirSt) != 0) {
            Ec = detail::errno_code(errno);
            return Made;
        }
        if (detail::unsafe_mode(DirSt.st_mode)) {
            Ec = make_error_code(errc::unsafe_directory);
            return Made;
        }
        detail::remove_stale_temporaries(Dir);
        // Twice at most: a name that appears between the look and the link
        // is looked at again.
        for (int Attempt = 0; Attempt < 2; ++Attempt) {
            const seen At = look(Name, Ec);
            if (Ec == std::errc::no_such_file_or_directory) {
                Ec.clear();
                if (detail::make_at(Name, Mode, false, Made, Ec))
                    return Made;
                if (Ec != std::errc::file_exists)
                    return Made;
                Ec.clear();
                continue;
            }
            if (Ec)
                return Made;
            if (!At.ours()) {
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
 * created. The FIFO must belong to Owner when that is given, else to the
 * caller, root or the owner of its directory (errc::foreign_owner).
 * errc::no_listener when nobody reads it, errc::not_a_fifo for anything
 * else at the name, errc::is_symlink for a link, or the system's error
 * (ENOENT, EACCES, ...). -1 with Ec set on failure. */
inline int open_writer(const std::string &Name, const std::optional<uid_t> &Owner,
                       std::error_code &Ec) noexcept {
    Ec.clear();
    if (!detail::name_ok(Name, Ec))
        return -1;
    // Looked at before the open, so that nothing but a FIFO is opened
    // (opening a device can have effects of its own), and again after, in
    // case the name was replaced in between.
    const seen At = look(Name, Ec);
    if (Ec)
        return -1;
    struct stat DirSt;
    std::string Dir;
    try {
        Dir = detail::directory_of(Name);
    } catch (...) {
        Ec = std::make_error_code(std::errc::not_enough_memory);
        return -1;
    }
    if (::stat(Dir.c_str(), &DirSt) != 0) {
        Ec = detail::errno_code(errno);
        return -1;
    }
    if (!detail::trusted_owner(At.uid, DirSt.st_uid, Owner)) {
        Ec = make_error_code(errc::foreign_owner);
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
    struct stat St;
    if (::fstat(Fd, &St) != 0 || !S_ISFIFO(St.st_mode)) {
        ::close(Fd);
        Ec = make_error_code(errc::not_a_fifo);
        return -1;
    }
    // The name may have been swapped between the look and the open: the
    // FIFO opened is the one judged.
    if (!detail::trusted_owner(St.st_uid, DirSt.st_uid, Owner)) {
        ::close(Fd);
        Ec = make_error_code(errc::foreign_owner);
        return -1;
    }
    return Fd;
}
inline int open_writer(const std::string &Name, std::error_code &Ec) noexcept {
    return open_writer(Name, std::nullopt, Ec);
}

/* The user a uid stands for, as messages name it: "uid 1001 (alice)", or
 * "uid 1001" when the user database has no name for it. */
inline std::string user_text(uid_t Uid) {
    std::string Text = "uid " + std::to_string(static_cast<unsigned long>(Uid));
    passwd Entry{};
    passwd *Found = nullptr;
    char Buffer[4096];
    if (::getpwuid_r(Uid, &Entry, Buffer, sizeof Buffer, &Found) == 0 && Found != nullptr &&
        Found->pw_name != nullptr)
        Text += std::string(" (") + Found->pw_name + ")";
    return Text;
}

/* The owner of what is at Name (not following a link), as user_text gives
 * it; empty when nothing is there. */
inline std::string owner_text(const std::string &Name) {
    struct stat St;
    if (::lstat(Name.c_str(), &St) != 0)
        return std::string();
    return user_text(St.st_uid);
}

/* throw_on for an open of Name: a foreign_owner failure names the owner
 * ("kwelsp::Peer /tmp/svc: owned by uid 1001 (mallory): the name belongs to
 * another user"). */
inline void throw_on_open(const std::error_code &Ec, const char *What, const std::string &Name) {
    if (!Ec)
        return;
    if (Ec == errc::foreign_owner) {
        const std::string Owner = owner_text(Name);
        if (!Owner.empty())
            throw Error(Ec, std::string(What) + " " + Name + ": owned by " + Owner);
    }
    throw Error(Ec, std::string(What) + " " + Name);
}

/* Whether this process made it and the name still is it: what remove()
 * removes. */
inline bool owns(const std::string &Name, const made &Made) noexcept {
    struct stat St;
    return Made.valid() && Made.pid == ::getpid() && ::lstat(Name.c_str(), &St) == 0 &&
           St.st_dev == Made.dev && St.st_ino == Made.ino;
}

/* Removes Name if this process made it (Made.pid) and the name still
 * refers to that FIFO; otherwise leaves it. True when it was removed. */
inline bool remove(const std::string &Name, const made &Made) noexcept {
    return owns(Name, Made) && ::unlink(Name.c_str()) == 0;
}

} // namespace fifo
} // namespace kwelsp

#endif /* KWELSP_FIFO_HPP */
