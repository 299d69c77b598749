#pragma once

/// \file
/// The mark on adminkit's public interface. The libraries are built with hidden visibility, so
/// that a shared adminkit exports only what carries ADMINKIT_API: the classes and functions of
/// its public headers, nothing of its internals or of the templates it instantiates.

#if defined(__GNUC__) || defined(__clang__)
/// Exports a class, function or variable of the public interface from a shared adminkit.
#define ADMINKIT_API __attribute__((visibility("default")))
#else
#define ADMINKIT_API
#endif
