/*
 * kwelsp/random.hpp - bits from the system's random source, for the names
 * and numbers another user must not be able to guess (reply FIFO names,
 * first request numbers, temporary names beside a published FIFO).
 *
 * getrandom(2) first; where the kernel lacks it (ENOSYS) or a seccomp
 * filter forbids it (EPERM), /dev/urandom. There is no fallback to the
 * clock or the process id: a value that must be secret is not made up when
 * no random source answers, the caller gets the error instead.
 */
#ifndef KWELSP_RANDOM_HPP
#define KWELSP_RANDOM_HPP

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace kwelsp {
namespace detail {

// Fills Size bytes at Out from /dev/urandom. 0, or the errno that stopped it.
inline int random_from_device(unsigned char *Out, std::size_t Size) noexcept {
    const int Fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0)
        return errno;
    std::size_t Got = 0;
    int Errno = 0;
    while (Got < Size) {
        const ssize_t N = ::read(Fd, Out + Got, Size - Got);
        if (N > 0) {
            Got += static_cast<std::size_t>(N);
            continue;
        }
        if (N < 0 && errno == EINTR)
            continue;
        Errno = N == 0 ? EIO : errno;
        break;
    }
    ::close(Fd);
    return Errno;
}

/* Fills Size bytes at Out with bits from the system's random source.
 * False with Ec set (the system's error) when none answered. */
inline bool random_bytes(void *Out, std::size_t Size, std::error_code &Ec) noexcept {
    unsigned char *At = static_cast<unsigned char *>(Out);
    std::size_t Got = 0;
    while (Got < Size) {
        const ssize_t N = ::getrandom(At + Got, Size - Got, 0);
        if (N > 0) {
            Got += static_cast<std::size_t>(N);
            continue;
        }
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0 && (errno == ENOSYS || errno == EPERM)) {
            const int Errno = random_from_device(At + Got, Size - Got);
            if (Errno == 0)
                return true;
            Ec = std::error_code(Errno, std::system_category());
            return false;
        }
        Ec = std::error_code(N < 0 ? errno : EIO, std::system_category());
        return false;
    }
    return true;
}

/* Bits random bits (a multiple of 8) as lower-case hexadecimal text, two
 * characters a byte: 128 bits give 32 characters. Empty with Ec set when
 * the random source failed. */
inline std::string random_hex(std::size_t Bits, std::error_code &Ec) {
    unsigned char Raw[64];
    const std::size_t Bytes = Bits / 8;
    if (Bytes == 0 || Bytes > sizeof Raw) {
        Ec = std::make_error_code(std::errc::invalid_argument);
        return std::string();
    }
    if (!random_bytes(Raw, Bytes, Ec))
        return std::string();
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Text(Bytes * 2, '0');
    for (std::size_t I = 0; I < Bytes; ++I) {
        Text[2 * I] = Digits[Raw[I] >> 4];
        Text[2 * I + 1] = Digits[Raw[I] & 0xF];
    }
    return Text;
}

} // namespace detail
} // namespace kwelsp

#endif /* KWELSP_RANDOM_HPP */
