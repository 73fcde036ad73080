/*
 * kwelsp/config.hpp - what every part of the C++ binding needs first: a
 * C++17 compiler, said once and clearly rather than as pages of template
 * errors further down.
 */
#ifndef KWELSP_CONFIG_HPP
#define KWELSP_CONFIG_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error                                                                                                       \
    "the kwelsp C++ binding needs C++17 or later: compile with -std=c++17 (C programs include kwelsptransport.h)"
#endif

#endif /* KWELSP_CONFIG_HPP */
