// relay_keys.h - the relay's CURVE key files: making a key pair, reading a
// secret key, a public key, and the list of public keys allowed in. Keys
// are kept in their Z85 text form (40 characters); a secret key is never
// printed, and error messages name the file, never its contents.
#ifndef KWELSP_RELAY_KEYS_H
#define KWELSP_RELAY_KEYS_H

#include <map>
#include <set>
#include <string>

namespace kwelsp_relay {

constexpr std::size_t kZ85KeyLength = 40;

// Writes PREFIX.key (the secret key, mode 0600) and PREFIX.pub, each opened
// by a comment line saying which it is; refuses to replace either.
bool MakeKeyPair(const std::string &Prefix, std::string &Error);

// The secret key in FILE and the public key that belongs to it. The file
// must not be readable by group or others, and must not be a public key
// (named .pub, or marked so by keygen).
bool ReadSecretKey(const std::string &File, std::string &Secret, std::string &Public, std::string &Error);
// One public key (the first key line of FILE); a secret key (named .key,
// or marked so by keygen) is refused.
bool ReadPublicKey(const std::string &File, std::string &Public, std::string &Error);
// The allow file: one public key per line, optionally followed by the
// names that key may deliver ("KEY name1 name2") and the destinations it
// may deliver into ("deliver=DEST", DEST as given to --deliver); blank
// lines and lines starting with '#' are skipped. A key on several lines
// gets the names and destinations of all of them; Destinations has an
// entry only for keys with at least one. A secret key file is refused.
bool ReadAllowList(const std::string &File, std::map<std::string, std::set<std::string>> &Keys,
                   std::map<std::string, std::set<std::string>> &Destinations, std::string &Error);

// Overwrites a string holding a secret before it is released.
void Wipe(std::string &Secret);

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_KEYS_H
