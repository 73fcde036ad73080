// relay_keys.h - the relay's CURVE key files: making a key pair, reading a
// secret key, a public key, and the list of public keys allowed in. Keys
// are kept in their Z85 text form (40 characters); a secret key is never
// printed, and error messages name the file, never its contents.
#ifndef KWELSP_RELAY_KEYS_H
#define KWELSP_RELAY_KEYS_H

#include <set>
#include <string>

namespace kwelsp_relay {

constexpr std::size_t kZ85KeyLength = 40;

// Writes PREFIX.key (the secret key, mode 0600) and PREFIX.pub; refuses to
// replace either if it exists.
bool MakeKeyPair(const std::string &Prefix, std::string &Error);

// The secret key in FILE and the public key that belongs to it. The file
// must not be readable by group or others.
bool ReadSecretKey(const std::string &File, std::string &Secret, std::string &Public,
                   std::string &Error);
// One public key (the first key line of FILE).
bool ReadPublicKey(const std::string &File, std::string &Public, std::string &Error);
// Every public key in FILE, one per line; blank lines and lines starting
// with '#' are skipped.
bool ReadAllowList(const std::string &File, std::set<std::string> &Keys, std::string &Error);

// Overwrites a string holding a secret before it is released.
void Wipe(std::string &Secret);

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_KEYS_H
