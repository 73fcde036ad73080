// relay_trust.cpp - the directories the relay trusts.
#include "relay_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kwelsp_relay {

// Judges a directory from one stat call, which follows links, and leaves the reason for a refusal
// in Why, while DirectoryOf cuts a file name down to its directory. Existence, type, owner and
// mode are tested in that order, and the first test that fails decides.
bool TrustedDirectory(const std::string &Dir, std::string &Why) {
    struct stat St;
    if (::stat(Dir.c_str(), &St) != 0) {
        Why = "cannot use the directory " + Dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(St.st_mode)) {
        Why = "cannot use " + Dir + ": not a directory";
        return false;
    }
    if (St.st_uid != ::geteuid() && St.st_uid != 0) {
        Why = "refusing the directory " + Dir + ": it belongs to uid " + std::to_string(St.st_uid) +
              ", not to this relay's user (uid " + std::to_string(::geteuid()) +
              ") or root, so its owner could plant or read files there";
        return false;
    }
    // Mode 1777 passes because of its sticky bit; 0775 is refused.
    if ((St.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (St.st_mode & S_ISVTX) == 0) {
        Why = "refusing the directory " + Dir +
              ": it is writable by group or others and not sticky, so another user could "
              "replace a file in it (chmod go-w, or chmod +t)";
        return false;
    }
    return true;
}

std::string DirectoryOf(const std::string &Name) {
    // "/a/b" gives "/a"; for "/a" the slash is at 0, where substr would return an empty string.
    const std::string::size_type Slash = Name.rfind('/');
    return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Name.substr(0, Slash);
}

} // namespace kwelsp_relay
