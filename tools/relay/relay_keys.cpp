// relay_keys.cpp - CURVE key files for the relay.
#include "relay_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kwelsp_relay {

namespace {

bool IsZ85Key(const std::string &Text) {
    if (Text.size() != kZ85KeyLength)
        return false;
    uint8_t Raw[32];
    return zmq_z85_decode(Raw, Text.c_str()) != nullptr;
}

std::string Trim(const std::string &Line) {
    const char *Space = " \t\r\n";
    const std::size_t From = Line.find_first_not_of(Space);
    if (From == std::string::npos)
        return "";
    return Line.substr(From, Line.find_last_not_of(Space) - From + 1);
}

bool WriteNew(const std::string &Path, const std::string &Text, mode_t Mode,
              std::string &Error) {
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (Fd < 0) {
        Error = "cannot create " + Path + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open is cut by the umask; a secret key must end up
    // 0600 whatever the umask, and a public one readable.
    const bool Ok = ::fchmod(Fd, Mode) == 0 &&
                    ::write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    const int Saved = errno;
    if (::close(Fd) != 0 || !Ok) {
        Error = "cannot write " + Path + ": " + std::strerror(Ok ? errno : Saved);
        ::unlink(Path.c_str());
        return false;
    }
    return true;
}

// The first line of File that is neither blank nor a comment.
bool FirstKeyLine(const std::string &File, std::string &Key, std::string &Error) {
    std::ifstream In(File);
    if (!In) {
        Error = "cannot read " + File + ": " + std::strerror(errno);
        return false;
    }
    std::string Line;
    while (std::getline(In, Line)) {
        Line = Trim(Line);
        if (Line.empty() || Line[0] == '#')
            continue;
        Key = Line;
        Wipe(Line);
        return true;
    }
    Error = File + ": no key in it";
    return false;
}

} // namespace

void Wipe(std::string &Secret) {
    volatile char *P = Secret.empty() ? nullptr : &Secret[0];
    for (std::size_t I = 0; I < Secret.size(); ++I)
        P[I] = 0;
    Secret.clear();
}

bool MakeKeyPair(const std::string &Prefix, std::string &Error) {
    char Public[kZ85KeyLength + 1], Secret[kZ85KeyLength + 1];
    if (zmq_curve_keypair(Public, Secret) != 0) {
        Error = std::string("cannot make a key pair: ") + zmq_strerror(zmq_errno());
        return false;
    }
    std::string SecretText = std::string(Secret) + "\n";
    volatile char *P = Secret;
    for (std::size_t I = 0; I < sizeof Secret; ++I)
        P[I] = 0;
    const std::string KeyPath = Prefix + ".key", PubPath = Prefix + ".pub";
    struct stat St;
    if (::lstat(PubPath.c_str(), &St) == 0) {
        Wipe(SecretText);
        Error = PubPath + " exists: not replaced";
        return false;
    }
    const bool Ok = WriteNew(KeyPath, SecretText, 0600, Error);
    Wipe(SecretText);
    if (!Ok)
        return false;
    if (!WriteNew(PubPath, std::string(Public) + "\n", 0644, Error)) {
        ::unlink(KeyPath.c_str());
        return false;
    }
    return true;
}

bool ReadSecretKey(const std::string &File, std::string &Secret, std::string &Public,
                   std::string &Error) {
    struct stat St;
    if (::stat(File.c_str(), &St) != 0) {
        Error = "cannot read " + File + ": " + std::strerror(errno);
        return false;
    }
    if ((St.st_mode & 077) != 0) {
        Error = File + ": a secret key must be readable by its owner only (chmod 600)";
        return false;
    }
    if (!FirstKeyLine(File, Secret, Error))
        return false;
    char Pub[kZ85KeyLength + 1];
    if (!IsZ85Key(Secret) || zmq_curve_public(Pub, Secret.c_str()) != 0) {
        Wipe(Secret);
        Error = File + ": not a secret key (40 Z85 characters, as 'kwelsp relay keygen' writes)";
        return false;
    }
    Public = Pub;
    return true;
}

bool ReadPublicKey(const std::string &File, std::string &Public, std::string &Error) {
    if (!FirstKeyLine(File, Public, Error))
        return false;
    if (!IsZ85Key(Public)) {
        Error = File + ": not a public key (40 Z85 characters, as 'kwelsp relay keygen' writes)";
        return false;
    }
    return true;
}

bool ReadAllowList(const std::string &File, std::set<std::string> &Keys, std::string &Error) {
    std::ifstream In(File);
    if (!In) {
        Error = "cannot read " + File + ": " + std::strerror(errno);
        return false;
    }
    std::string Line;
    for (long Number = 1; std::getline(In, Line); ++Number) {
        Line = Trim(Line);
        if (Line.empty() || Line[0] == '#')
            continue;
        if (!IsZ85Key(Line)) {
            Error = File + ": line " + std::to_string(Number) + " is not a public key";
            return false;
        }
        Keys.insert(Line);
    }
    return true;
}

} // namespace kwelsp_relay
