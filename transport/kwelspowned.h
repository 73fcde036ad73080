// kwelspowned.h - which descriptors are this process's own open files: the
// ones the pipe layer's open made here since the process last forked. No
// other process can hold such a descriptor's open file (a forked child gets
// its copy only through a fork, and a fork forgets them all), so a flock(2)
// on it keeps every other process out, and a send of a large frame needs no
// record lock besides. Every other descriptor may share its open file with
// another process, whose flock is then the same lock. posix_spawn(3) and
// vfork(2) run no fork handlers: a descriptor handed to a program started
// that way shares its open file without this table knowing, and that
// program must open the name itself.
#ifndef KWELSPOWNED_H
#define KWELSPOWNED_H

#include <cstdint>

namespace kwelsp {

// Handle was just opened by the pipe layer's open in this process.
void MarkOwnHandle(int32_t Handle) noexcept;
// Handle is about to be closed by the pipe layer's close.
void ForgetOwnHandle(int32_t Handle) noexcept;

// One use of a descriptor by a send, from before its lock is taken until
// after it is given back. A fork waits until every use that found its
// descriptor its own has ended (a thread in the middle of a send could
// otherwise leave the frame half written with the child sharing its open
// file and holding, through it, the very same flock), and then forgets every
// descriptor, in the parent and in the child.
class HandleUse {
public:
    explicit HandleUse(int32_t Handle) noexcept;
    ~HandleUse();
    HandleUse(const HandleUse &) = delete;
    HandleUse &operator=(const HandleUse &) = delete;

    // Whether the descriptor is this process's own open file, for the
    // whole of this use.
    [[nodiscard]] bool own() const noexcept { return Own_; }

private:
    bool Own_ = false;
};

} // namespace kwelsp

#endif // KWELSPOWNED_H
