#pragma once

// The C locale for the library's calendar and text work, whatever locale the caller has chosen
// with setlocale() or uselocale(). Nothing here changes the caller's locale, for the process or
// for the thread. Not installed: it is no part of the library's interface.

#include <locale.h>

namespace adminkit_internal {

// The C locale as an object for the C library's _l functions (strptime_l, strftime_l), made
// once for the process and never released. glibc hands out its built-in C locale here without
// allocating, so this is not expected to be null; callers treat null as a failure all the same.
inline locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Makes the C locale the calling thread's own while it lives, for code that reads or writes
// numbers and texts through the C library without taking a locale (the JSON library's number
// texts, strtol), and then gives the thread back the locale it had, its own or the process's.
// uselocale() acts on the calling thread alone, so other threads keep theirs meanwhile.
class CLocaleScope {
  public:
    CLocaleScope() {
        const locale_t c = cLocale();
        saved_ =
            c != static_cast<locale_t>(nullptr) ? uselocale(c) : static_cast<locale_t>(nullptr);
    }
    ~CLocaleScope() {
        if (saved_ != static_cast<locale_t>(nullptr)) {
            uselocale(saved_);
        }
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t saved_;
};

// toupper() as the C locale defines it, which POSIX fixes: the letters a to z become A to Z and
// every other byte stays as it is. UtilManager::toUpperCase and the JSON member lookup both fold
// with this one function, so that they agree on every byte.
constexpr unsigned char upperCaseInC(unsigned char byte) {
    return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}

}  // namespace adminkit_internal
