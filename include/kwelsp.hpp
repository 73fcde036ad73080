/*
 * kwelsp.hpp - the C++17 binding of libkwelsptransport: owned transports and
 * peers, receiving with std::optional and std::chrono timeouts, error codes
 * with an exception beside every failing call, and a field codec whose types
 * the compiler checks.
 *
 * Header-only, over the C operations of kwelsptransport.h: a C++ client links
 * the same libkwelsptransport.so.0 as a C client, and nothing here adds to
 * the library's exported names.
 *
 * A request and its reply, one process per side:
 *
 *     // service: publishes its name (makes the FIFO) and answers
 *     kwelsp::Transport in = kwelsp::Transport::publish("/run/svc/requests");
 *     std::optional<kwelsp::Message> m = in.receive_for(std::chrono::seconds(5));
 *     if (m) {
 *         auto [n, text] = kwelsp::decode<std::int32_t, std::string>(m->payload);
 *         kwelsp::Peer back("/run/client/replies");
 *         kwelsp::Header h{};
 *         h.opCode = m->header.opCode;
 *         back.send(h, kwelsp::encode(n + 1, text));
 *     }
 *
 *     // client: owns its reply name, sends to the service's
 *     kwelsp::Transport replies = kwelsp::Transport::publish("/run/client/replies");
 *     kwelsp::Peer svc("/run/svc/requests");      // kwelsp::Error "no listener"
 *     kwelsp::Header h{};                          // when nobody reads there
 *     h.opCode = 7;
 *     svc.send(h, kwelsp::encode(KWELSP_FORMAT("%L%S"), 41, "hello"));
 *     if (auto r = replies.receive_for(std::chrono::seconds(5)))
 *         use(r->payload.data(), r->payload.size());
 *
 * What is here (each has its own comment in its part):
 *   Header            the 32-byte record (LSP_HEADER_PACKET)
 *   Message           a header and its payload (std::string: data(), size())
 *   bytes_view        what payload parameters take: anything contiguous
 *   Transport         a FIFO this program reads: publish() (owns the name),
 *                     receive(), try_receive(), receive_for(),
 *                     receive_until(), native_handle(),
 *                     release(); each receive also into a kept Message or a
 *                     buffer of the caller's
 *   try_receive_from  the same receive on a descriptor owned elsewhere
 *   Peer              a FIFO another process reads: open_for(), send(),
 *                     send_for(), send_until(), reader_gone(),
 *                     native_handle(), release()
 *   encode, decode    the field codec, typed or under KWELSP_FORMAT;
 *   Decoder           reading a payload field by field
 *   Error, errc, category(), library_error(), code_name()   errors
 *   Writer, Reader    streams of frames (kwelsp/stream.hpp)
 *   Client, Service   a request and its reply as one call, and the service
 *                     that answers it (kwelsp/client.hpp, kwelsp/service.hpp)
 *
 * The parts live in include/kwelsp/, one concern each, and include one
 * another one way only (none includes this file):
 *   config.hpp   the C++17 check          error.hpp   errc, category, Error
 *   bytes.hpp    sizes, Header, bytes_view, Message
 *   wait.hpp     deadlines, poll, SIGPIPE frame.hpp   the frame module
 *   fifo.hpp     the FIFO module          transport.hpp, peer.hpp
 *   fields.hpp, format.hpp, codec.hpp     the field codec (needs no
 *                                         transport: include codec.hpp alone)
 *   stream.hpp   Writer and Reader
 *   request.hpp  the request convention: reply names, numbers, directory
 *   client.hpp   Client
 *   service.hpp  Service
 * and one add-on this file does not include, as it needs Asio:
 *   asio.hpp     AsyncClient and AsyncService on an Asio executor
 *
 * Errors. Every call that can fail comes twice: one form throws
 * kwelsp::Error (a std::system_error), the other takes a std::error_code&
 * and throws nothing but std::bad_alloc. Codes are in kwelsp::category(),
 * which names every result code of the library and the binding's own
 * (kwelsp::errc), or in std::system_category() for a failed system call.
 *
 * Threads. Safe:
 *   - several threads each using their own Transport or Peer objects,
 *     opening and closing them at the same time (the library guards its
 *     registry with a lock of its own; sends and receives share no state);
 *   - moving a Transport or Peer to another thread and using it there;
 *   - encode and decode from any number of threads.
 * One object used by two threads at the same time is not safe, as with any
 * standard container; put a mutex around it.
 *
 * SIGPIPE. Writing to a FIFO whose reader went away raises SIGPIPE, which
 * ends a program that did not arrange otherwise. The first send through a
 * Peer in a thread therefore blocks SIGPIPE in that thread's signal mask
 * (pthread_sigmask) and leaves it blocked; after a send that found the reader
 * gone, the SIGPIPE that became pending is taken with sigtimedwait, and the
 * send reports errc::reader_gone. The process's signal dispositions are never
 * changed, and other threads are not touched. A thread that sends through a
 * Peer must not unblock SIGPIPE again. Masking once per thread, rather than
 * around every write, keeps the guard off the send's cost.
 *
 * Waiting. Timeouts are std::chrono durations; deadlines are time points of
 * std::chrono::steady_clock, so a change of the wall clock moves no
 * deadline. Waits use poll(2) and retry EINTR with the time that is left.
 */
#ifndef KWELSP_HPP
#define KWELSP_HPP

#include "kwelsp/config.hpp"

#include "kwelsp/bytes.hpp"
#include "kwelsp/client.hpp"
#include "kwelsp/codec.hpp"
#include "kwelsp/error.hpp"
#include "kwelsp/fifo.hpp"
#include "kwelsp/frame.hpp"
#include "kwelsp/peer.hpp"
#include "kwelsp/service.hpp"
#include "kwelsp/stream.hpp"
#include "kwelsp/transport.hpp"
#include "kwelsp/wait.hpp"

#endif /* KWELSP_HPP */
