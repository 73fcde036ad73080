// relay_trust.h - which directories the relay trusts with its files (the
// journal) and its stand-ins: one that nobody but its owner can put a file
// into or take one out of.
#ifndef KWELSP_RELAY_TRUST_H
#define KWELSP_RELAY_TRUST_H

#include <string>

namespace kwelsp_relay {

// Dir (followed if a link) is a directory owned by this process's user or
// root, and not writable by group or others unless it is sticky (then
// nobody can rename or remove another's file in it, though a file may be
// planted at a name not yet taken: check each file opened there). False
// with Why saying what was found (naming Dir) otherwise.
bool TrustedDirectory(const std::string &Dir, std::string &Why);

// The directory that holds Name ("." for a name without a slash).
std::string DirectoryOf(const std::string &Name);

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_TRUST_H
