// relay_keys.cpp - CURVE key files for the relay.
#include "relay_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "relay_wire.h"

namespace kwelsp_relay {

namespace {

// Creates and reads the text files that hold CURVE keys, telling secret files from public ones by
// their name and by a marker line before the key. The single-key readers go through FirstKeyLine,
// which trims lines and reports the marker, and check its result before they return true; the
// allow list is read line by line instead, with names after each key. The exported functions that
// can fail return false with a message in Error, and a secret that is rejected is wiped first.
bool IsZ85Key(const std::string &Text) {
    // The length is checked first because decoding writes 4 bytes for every 5 characters: 40
    // characters fill the 32 bytes of Raw exactly, and a longer text would run past it.
    if (Text.size() != kZ85KeyLength)
        return false;
    uint8_t Raw[32];
    return zmq_z85_decode(Raw, Text.c_str()) != nullptr;
}

std::string Trim(const std::string &Line) {
    const char *Space = " \t\r\n";
    const std::size_t From = Line.find_first_not_of(Space);
    // A blank line has no character to start from, and npos must not reach substr, which would
    // throw.
    if (From == std::string::npos)
        return "";
    return Line.substr(From, Line.find_last_not_of(Space) - From + 1);
}

bool WriteNew(const std::string &Path, const std::string &Text, mode_t Mode, std::string &Error) {
    // O_EXCL makes the open fail when the name is taken, even by a dangling link, so an existing
    // key file is not overwritten.
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (Fd < 0) {
        Error = "cannot create " + Path + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open is cut by the umask; a secret key must end up
    // 0600 whatever the umask, and a public one readable.
    const bool Ok =
        ::fchmod(Fd, Mode) == 0 && ::write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    // close may change errno, so the error of a failed fchmod or write is kept for the message.
    const int Saved = errno;
    if (::close(Fd) != 0 || !Ok) {
        Error = "cannot write " + Path + ": " + std::strerror(Ok ? errno : Saved);
        ::unlink(Path.c_str());
        return false;
    }
    return true;
}

// The first line keygen writes into each file: what it is, so a file given
// to the wrong option is refused rather than taken as the other kind (both
// hold 40 Z85 characters).
constexpr const char kSecretMark[] = "# kwelsp relay secret key: keep it on this machine";
constexpr const char kPublicMark[] = "# kwelsp relay public key";

bool EndsWith(const std::string &S, const char *Tail) {
    const std::size_t N = std::strlen(Tail);
    return S.size() >= N && S.compare(S.size() - N, N, Tail) == 0;
}

// The first line of File that is neither blank nor a comment; Marked says
// whether a line starting with Mark came before it.
bool FirstKeyLine(const std::string &File, std::string &Key, std::string &Error, const char *Mark = nullptr,
                  bool *Marked = nullptr) {
    std::ifstream In(File);
    if (!In) {
        Error = "cannot read " + File + ": " + std::strerror(errno);
        return false;
    }
    std::string Line;
    if (Marked != nullptr)
        *Marked = false;
    while (std::getline(In, Line)) {
        Line = Trim(Line);
        // Marker lines count only before the key, since the loop returns at the key.
        if (Mark != nullptr && Marked != nullptr && Line.compare(0, std::strlen(Mark), Mark) == 0)
            *Marked = true;
        // '#' is the last Z85 digit, 84; at the start of a group of five it would stand for at
        // least 84 * 85^4 = 4384852500, more than four bytes hold. So no 32-byte key begins with
        // it and gets skipped as a comment.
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
    // volatile keeps the compiler from dropping writes to memory that is cleared right afterwards.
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
    std::string SecretText = std::string(kSecretMark) + "\n" + Secret + "\n";
    volatile char *P = Secret;
    for (std::size_t I = 0; I < sizeof Secret; ++I)
        P[I] = 0;
    const std::string KeyPath = Prefix + ".key", PubPath = Prefix + ".pub";
    struct stat St;
    // A .pub already there is found before the secret key is written; lstat also sees a dangling
    // link. A taken .key needs no check here, as WriteNew refuses it.
    if (::lstat(PubPath.c_str(), &St) == 0) {
        Wipe(SecretText);
        Error = PubPath + " exists: not replaced";
        return false;
    }
    const bool Ok = WriteNew(KeyPath, SecretText, 0600, Error);
    Wipe(SecretText);
    if (!Ok)
        return false;
    // If the public file fails, the .key just made is removed, so no half pair is left to block
    // the next run with this prefix.
    if (!WriteNew(PubPath, std::string(kPublicMark) + "\n" + Public + "\n", 0644, Error)) {
        ::unlink(KeyPath.c_str());
        return false;
    }
    return true;
}

bool ReadSecretKey(const std::string &File, std::string &Secret, std::string &Public, std::string &Error) {
    const std::string PublicFile = File + ": this is a public key file (PREFIX.pub); --key takes "
                                          "the secret key, PREFIX.key";
    if (EndsWith(File, ".pub")) {
        Error = PublicFile;
        return false;
    }
    struct stat St;
    if (::stat(File.c_str(), &St) != 0) {
        Error = "cannot read " + File + ": " + std::strerror(errno);
        return false;
    }
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if ((St.st_mode & 077) != 0) {
        Error = File + ": a secret key must be readable by its owner only (chmod 600)";
        return false;
    }
    bool Marked = false;
    if (!FirstKeyLine(File, Secret, Error, kPublicMark, &Marked))
        return false;
    // This catches a public key file saved under another name.
    if (Marked) {
        Wipe(Secret);
        Error = PublicFile;
        return false;
    }
    char Pub[kZ85KeyLength + 1];
    // The form is checked before zmq_curve_public, which expects 40 characters. It computes the
    // public key from the secret one, so the .pub file is not needed here.
    if (!IsZ85Key(Secret) || zmq_curve_public(Pub, Secret.c_str()) != 0) {
        Wipe(Secret);
        Error = File + ": not a secret key (40 Z85 characters, as 'kwelsp relay keygen' writes)";
        return false;
    }
    Public = Pub;
    return true;
}

namespace {

// A secret key given where public keys belong: said plainly, and said
// before anything of the file is read into a message.
bool RefuseSecret(const std::string &File, const char *Option, std::string &Error) {
    std::string Ignored;
    bool Marked = false;
    if (!EndsWith(File, ".key")) {
        // True means stop: a file that cannot be read or has no key also returns true, with the
        // message FirstKeyLine set.
        if (!FirstKeyLine(File, Ignored, Error, kSecretMark, &Marked))
            return true;
        Wipe(Ignored);
        if (!Marked)
            return false;
    }
    Error = File + ": this is a secret key file (PREFIX.key); " + Option +
            " takes public keys (PREFIX.pub); keep the secret key on its own machine";
    return true;
}

} // namespace

bool ReadPublicKey(const std::string &File, std::string &Public, std::string &Error) {
    if (RefuseSecret(File, "--server-key", Error))
        return false;
    if (!FirstKeyLine(File, Public, Error))
        return false;
    if (!IsZ85Key(Public)) {
        Error = File + ": not a public key (40 Z85 characters, as 'kwelsp relay keygen' writes)";
        return false;
    }
    return true;
}

// The maps are filled line by line, so after a false return they still hold the entries of earlier
// lines.
bool ReadAllowList(const std::string &File, std::map<std::string, std::set<std::string>> &Keys,
                   std::map<std::string, std::set<std::string>> &Destinations, std::string &Error) {
    if (RefuseSecret(File, "--allow", Error))
        return false;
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
        std::istringstream Words(Line);
        std::string Key, Name;
        Words >> Key;
        if (!IsZ85Key(Key)) {
            Error = File + ": line " + std::to_string(Number) + " does not start with a public key";
            return false;
        }
        // The entry is made even when no name follows, so such a key is listed with an empty set;
        // a repeated key gets the same set again.
        std::set<std::string> &Names = Keys[Key];
        static const std::string kDeliver = "deliver=";
        while (Words >> Name) {
            // "KEY a deliver=b" puts a into Keys[KEY] and b into Destinations[KEY].
            if (Name.compare(0, kDeliver.size(), kDeliver) == 0) {
                const std::string Dest = Name.substr(kDeliver.size());
                if (!ValidName(Dest)) {
                    Error = File + ": line " + std::to_string(Number) +
                            ": a destination after deliver= is 1 to " + std::to_string(kMaxNameLength) +
                            " bytes";
                    return false;
                }
                Destinations[Key].insert(Dest);
                continue;
            }
            if (!ValidName(Name)) {
                Error = File + ": line " + std::to_string(Number) + ": a name is 1 to " +
                        std::to_string(kMaxNameLength) + " bytes";
                return false;
            }
            Names.insert(Name);
        }
    }
    return true;
}

} // namespace kwelsp_relay
