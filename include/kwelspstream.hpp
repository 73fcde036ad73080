/*
 * kwelspstream.hpp - kwelsp::Writer and kwelsp::Reader, streams of frames.
 * Kept for programs that include it by this name; the binding's umbrella
 * kwelsp.hpp brings them too.
 */
#ifndef KWELSPSTREAM_HPP
#define KWELSPSTREAM_HPP

#include "kwelsp/stream.hpp"

#endif /* KWELSPSTREAM_HPP */
